// The commands a mail server sends to a filter for one connection, built
// once and shared by every simulated connection. Each step is a run of
// frames that ends with the one command whose reply the mail server waits
// for (macros go out with the command they belong to, unanswered).
#ifndef BENCH_LOAD_CONVERSATION_H
#define BENCH_LOAD_CONVERSATION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wire.h"
#include "wire/protocol.h"

namespace bench {

struct step {
    size_t offset;  // into conversation::data
    size_t len;
    char expect;  // the reply letter due; 0 for none
};

struct conversation {
    bytes data;
    std::vector<step> opening;  // negotiation, connect, HELO
    std::vector<step> message;  // one whole transaction, repeated
    step quit;
};

// Largest body chunk a mail server puts in one 'B' command.
inline constexpr size_t kBodyChunkMax = vwire::kChunkMax;

// A realistic transaction: sender macros and 'M' with one ESMTP argument,
// two recipients each with macros, 'T', twelve headers, 'N', a body of
// body_bytes in chunks of at most kBodyChunkMax, 'E'. `unanswered` holds the
// no-reply bits (vwire::flag::nr_*) of the steps the filter under test does
// not answer: their commands travel with the next answered one, as a mail
// server that knows sends them.
[[nodiscard]] conversation build_conversation(size_t body_bytes, uint32_t unanswered = 0);

}  // namespace bench

#endif
