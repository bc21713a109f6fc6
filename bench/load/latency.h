// Round-trip latencies of a run, kept in fixed buckets instead of one entry
// per reply: recording costs no allocation and no memory traffic beyond one
// counter, however long the run. Buckets are log-linear, 128 to a power of
// two, so a percentile is read to within 1/128 of its value: fine enough for
// a ratio of two p99 figures to be read to a percent.
#ifndef BENCH_LOAD_LATENCY_H
#define BENCH_LOAD_LATENCY_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace bench {

class latency_histogram {
  public:
    void record(uint64_t ns) {
        ++counts_[bucket(ns)];
        ++total_;
    }

    [[nodiscard]] uint64_t count() const { return total_; }

    // The q-quantile (0..1) in nanoseconds: the middle of the bucket that
    // holds it; 0 when nothing was recorded.
    [[nodiscard]] double quantile_ns(double q) const {
        if (total_ == 0) return 0;
        auto rank = static_cast<uint64_t>(q * static_cast<double>(total_ - 1));
        uint64_t seen = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            seen += counts_[b];
            if (seen > rank) return (static_cast<double>(low(b)) + static_cast<double>(low(b + 1))) / 2;
        }
        return static_cast<double>(low(kBuckets));
    }

    static constexpr unsigned kSubBits = 7;
    static constexpr size_t kSub = size_t{1} << kSubBits;       // buckets per power of two
    static constexpr size_t kBuckets = kSub * (64 - kSubBits);  // values below 2^63 ns

    // The bucket that holds ns. Below kSub every value has its own bucket;
    // above, the top kSubBits + 1 significant bits pick it.
    [[nodiscard]] static constexpr size_t bucket(uint64_t ns) {
        if (ns < kSub) return static_cast<size_t>(ns);
        unsigned shift = static_cast<unsigned>(std::bit_width(ns)) - (kSubBits + 1);
        size_t b = kSub * (shift + 1) + static_cast<size_t>((ns >> shift) - kSub);
        return b < kBuckets ? b : kBuckets - 1;
    }
    // Smallest value in bucket b.
    [[nodiscard]] static constexpr uint64_t low(size_t b) {
        if (b < kSub) return b;
        size_t shift = b / kSub - 1;
        return (uint64_t{kSub} + b % kSub) << shift;
    }

  private:
    std::array<uint64_t, kBuckets> counts_{};
    uint64_t total_ = 0;
};

}  // namespace bench

#endif
