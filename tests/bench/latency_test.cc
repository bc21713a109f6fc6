#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "load/latency.h"

namespace {

using bench::latency_histogram;

// Every value lands in a bucket that holds it, and above the exact range the
// bucket is no wider than 1/128 of the value, so a quantile read as the
// bucket's middle is within that of the truth.
TEST(LatencyHistogram, BucketsHoldTheirValuesWithinAPercent) {
    for (uint64_t v : {uint64_t{0},         uint64_t{1},       uint64_t{15},
                       uint64_t{16},        uint64_t{17},      uint64_t{31},
                       uint64_t{32},        uint64_t{33},      uint64_t{63},
                       uint64_t{64},        uint64_t{127},     uint64_t{128},
                       uint64_t{129},       uint64_t{255},     uint64_t{256},
                       uint64_t{1000},      uint64_t{65535},   uint64_t{65536},
                       uint64_t{123456789}, uint64_t{1} << 40, (uint64_t{1} << 62) + 12345}) {
        size_t b = latency_histogram::bucket(v);
        ASSERT_LT(b, latency_histogram::kBuckets) << v;
        EXPECT_LE(latency_histogram::low(b), v) << v;
        EXPECT_GT(latency_histogram::low(b + 1), v) << v;
        EXPECT_LE(latency_histogram::low(b + 1) - latency_histogram::low(b),
                  v < latency_histogram::kSub ? 1 : v / latency_histogram::kSub)
            << v;
    }
}

TEST(LatencyHistogram, QuantilesOfKnownDistributions) {
    latency_histogram empty;
    EXPECT_EQ(empty.quantile_ns(0.99), 0);

    // 1..100000 ns, one each: the q-quantile is about q * 100000.
    auto uniform = std::make_unique<latency_histogram>();
    for (uint64_t v = 1; v <= 100000; ++v) uniform->record(v);
    EXPECT_EQ(uniform->count(), 100000u);
    for (double q : {0.0, 0.5, 0.99, 1.0}) {
        double want = q * 99999 + 1;
        EXPECT_NEAR(uniform->quantile_ns(q), want, want / 128 + 1) << q;
    }

    // A tail: 98 fast replies and 2 slow ones put p99 in the slow ones and
    // leave p50 with the fast.
    latency_histogram tail;
    for (int i = 0; i < 98; ++i) tail.record(50000);
    tail.record(4000000);
    tail.record(4000000);
    EXPECT_NEAR(tail.quantile_ns(0.50), 50000, 50000 / 128);
    EXPECT_NEAR(tail.quantile_ns(0.99), 4000000, 4000000 / 128);
}

}  // namespace
