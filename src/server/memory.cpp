// The heap settings of the server process (see the header for why).
#include "server/memory.h"

#include <malloc.h>

namespace halvane::server {

namespace {
// Arenas in all: the workers handle a few dozen requests at once, and the lock of an arena is held only for
// the allocation itself.
constexpr int MAX_ARENAS = 4;
// Blocks from this size on are mapped on their own. Setting it also stops glibc from raising the threshold
// after each large free, which is what let freed bodies stay in the arenas.
constexpr int MMAP_THRESHOLD_BYTES = 256 * 1024;
}  // namespace

void limit_heap_growth() {
    mallopt(M_ARENA_MAX, MAX_ARENAS);
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace halvane::server
