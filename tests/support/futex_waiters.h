// Watching the threads that wait on a word of a shared region, in any process, without
// waking them: the tests use it to know that a waiter is asleep in the kernel before they
// change the word or wake it.
#pragma once

#include <cstdint>

namespace zorvan_test {

// How many threads wait on the shared futex at `word`. FUTEX_CMP_REQUEUE from the word to
// itself with nothing to wake puts every waiter back on the same word and returns how many it
// moved. -1 with errno on failure.
int futex_waiters(const std::uint32_t* word);

// Polls futex_waiters() until it is `count`; false after a generous limit (a hang guard only).
bool wait_for_futex_waiters(const std::uint32_t* word, int count);

}  // namespace zorvan_test
