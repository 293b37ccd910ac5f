// Counting the threads of the test process, for tests that check that an operation leaves none behind.
#pragma once

#include <cstddef>

namespace halvane::testing {

// The threads of this process now (the entries of /proc/self/task). Before its first count it starts and joins
// one thread: ThreadSanitizer starts a thread of its own with the process's first one, so a baseline taken
// before any thread existed would be one short of every later count.
std::size_t threads_of_process();

// The threads of a process that does no work of its own: the main thread, and the sanitizer's thread under
// ThreadSanitizer.
std::size_t threads_when_idle();

// The threads of this process once those already joined have left /proc too (a joined thread may be listed
// for a moment after its join returned): the count as soon as it is at most `expected`, else after 2 s.
std::size_t threads_settled_at(std::size_t expected);

}  // namespace halvane::testing
