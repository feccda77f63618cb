#pragma once
// Waiting for another process to change a 32-bit word that both map (the
// shared-memory form of a futex): the writer stores the word and wakes, the
// reader sleeps until woken or out of time instead of polling at fixed
// intervals.
#include <cstdint>

namespace qk {

// Sleeps at most `timeout_ms` while the word at `word` holds `expected`;
// returns at once when it does not. It may also return early for no reason
// (a signal, a wake for another value): callers check their own condition
// and deadline again. `word` must be 4-byte aligned.
void WaitSharedWord(const uint32_t* word, uint32_t expected, int64_t timeout_ms);

// Wakes every thread, of any process, waiting on the word at `word`.
void WakeSharedWord(const uint32_t* word);

}  // namespace qk
