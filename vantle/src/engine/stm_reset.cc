// Test and fuzz builds only: puts next_states back to its first masks, so
// that one process can run scenarios that negotiate different NO_ bits. The
// shipped library compiles this file to nothing; test targets compile it a
// second time with VANTLE_TESTING defined. Skip marks are never cleared in a
// running filter: later connections rely on them.
#ifdef VANTLE_TESTING
#include "engine/tables.h"

void va_test_reset_next_states() {
    for (int s = 0; s < STATE_COUNT; ++s)
        next_states[s].store(next_states_init[s], std::memory_order_relaxed);
}
#endif
