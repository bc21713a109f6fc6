/*
 * Prepares the benchmark's records and three random access orders up front, and supplies the clock
 * and the sink that the timed loops share.
 */
#include "maps/dataset.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <random>

namespace bench {

volatile uint64_t g_sink = 0;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

dataset make_dataset(size_t records) {
    dataset d;
    d.keys.reserve(records);
    d.values.reserve(records);
    d.values2.reserve(records);
    char buf[96];
    // The multiplier shares no factor with 100000000, so with a 64-bit size_t the first 100000000
    // keys are distinct; i = 1 gives host-54435761.example.net.
    for (size_t i = 0; i < records; ++i) {
        // Keys and values shaped like an access map's: a host or address,
        // and a verdict with a little text.
        std::snprintf(buf, sizeof buf, "host-%08zu.example.net", i * 2654435761u % 100000000u);
        d.keys.emplace_back(buf);
        std::snprintf(buf, sizeof buf, "RELAY rule %08zu from the access list", i);
        d.values.emplace_back(buf);
        std::snprintf(buf, sizeof buf, "REJECT rule %07zu from the block list", i);
        d.values2.emplace_back(buf);
    }
    // The fixed seed repeats the same orders from run to run. The three calls below draw from one
    // generator, so reordering them changes the orders.
    std::mt19937 rng(20250603);
    auto shuffled = [&] {
        std::vector<uint32_t> v(records);
        std::iota(v.begin(), v.end(), 0u);
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    };
    d.fill_order = shuffled();
    d.get_order = shuffled();
    d.put_order = shuffled();
    return d;
}

}  // namespace bench
