// The filter that the engine fuzz target registers: every callback can be
// left out, returns what the action byte of the command in hand asks for,
// makes the filter-side calls (reply texts, macro values, symbol lists,
// private data, message modifications) the action byte selects, and checks
// what the engine hands it.
#ifndef FUZZ_ENGINE_FILTER_H
#define FUZZ_ENGINE_FILTER_H

#include <cstdint>

#include <vantle/vantle.h>

namespace fuzz {

struct filter_config {
    int version = QLFI_VERSION;      // xxfi_version
    unsigned callbacks = 0xffff;     // bit i set: callback i of kCallbackOrder present
    unsigned long actions = 0;       // xxfi_flags
    unsigned long want_actions = 0;  // what xxfi_negotiate asks for (pf0)
    unsigned long want_flags = 0;    // what xxfi_negotiate asks for (pf1)
    bool clip_actions = false;       // ask only for offered actions
};

// Fills desc for config; the descriptor stays valid until the next call.
void make_filter(const filter_config &config, filter_desc *desc);

}  // namespace fuzz

#endif
