// How the server process keeps its memory bounded. glibc gives threads that allocate at the same time arenas
// of their own (up to eight per core) and keeps what is freed in them: after commits of large catalogues on
// many request threads the process held tens of megabytes per arena and never gave them back.
#pragma once

namespace halvane::server {

// Few arenas, and large blocks (request and answer bodies) always mapped on their own so that freeing them
// returns them to the system. Called once at start, before the threads.
void limit_heap_growth();
// Gives the free memory at the top of every arena back to the system (after a burst of requests).
void release_free_memory();

}  // namespace halvane::server
