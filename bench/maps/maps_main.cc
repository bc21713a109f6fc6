// bench_maps: map look-ups through the map layer against Berkeley DB's own C
// interface, in one process. For each map type a map of --records records
// is built on each side; then each round fetches every key and replaces
// every value in random order, and walks the whole map with a cursor
// --walks times. The two sides take turns in slices of a few thousand
// operations (and walk by walk), the side going first alternating, so that
// whatever else the machine does at the time falls on both alike. Each
// slice gives one ratio; a slice hit by a preemption gives an outlier, which
// the median over all slices of all rounds leaves out. Prints per operation
// that median of layer/raw in operations per second:
//
//   bench: qldb_get_hash ratio=R
//
// followed by indented lines with the absolute figures.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "common/args.h"
#include "maps/dataset.h"

namespace {

constexpr const char *kUsage =
    "usage: bench_maps [--records N] [--rounds R] [--walks W] [--cache-mib M] [--dir DIR]\n";
constexpr double kTarget = 0.95;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Seconds each side took, slice by slice.
struct op_times {
    std::vector<double> raw, layer;
};

struct run_config {
    size_t records;
    int rounds;
    int walks;
    uint32_t cache_bytes;
    std::string dir;
};

class failure {
  public:
    explicit failure(std::string what) : what_(std::move(what)) {}
    [[nodiscard]] const std::string &what() const { return what_; }

  private:
    std::string what_;
};

constexpr size_t kSlice = 5000;

double checked(double seconds, const bench::map_side &side, const char *op) {
    if (seconds < 0) throw failure(std::string(side.name()) + " " + op + ": " + side.error());
    return seconds;
}

// Runs one round of an operation on both sides, slice by slice, and adds
// each slice's times to t; `run` times one side over one slice [from, to).
template <class Run>
void alternate(bench::map_side &raw, bench::map_side &layer, size_t total, size_t slice, op_times &t,
               const Run &run) {
    size_t k = 0;
    for (size_t from = 0; from < total; from += slice, ++k) {
        size_t to = std::min(total, from + slice);
        if (k % 2 == 0) {
            t.raw.push_back(run(raw, from, to));
            t.layer.push_back(run(layer, from, to));
        } else {
            t.layer.push_back(run(layer, from, to));
            t.raw.push_back(run(raw, from, to));
        }
    }
}

// Returns false when any target is missed.
bool run_type(bench::map_type type, const bench::dataset &d, const run_config &cfg) {
    const char *tname = type == bench::map_type::hash ? "hash" : "btree";
    auto raw = bench::make_raw_side();
    auto layer = bench::make_qldb_side();
    if (!raw->open(type, cfg.dir + "/raw_" + tname, cfg.records, cfg.cache_bytes))
        throw failure(raw->error());
    if (!layer->open(type, cfg.dir + "/qldb_" + tname, cfg.records, cfg.cache_bytes))
        throw failure(layer->error());

    double fill_raw = checked(raw->fill(d), *raw, "fill");
    double fill_layer = checked(layer->fill(d), *layer, "fill");

    op_times get, put, walk;
    for (int r = 0; r < cfg.rounds; ++r) {
        alternate(*raw, *layer, cfg.records, kSlice, get, [&](bench::map_side &s, size_t from, size_t to) {
            return checked(s.gets(d, from, to), s, "get");
        });
        bool second = r % 2 == 0;
        alternate(*raw, *layer, cfg.records, kSlice, put, [&](bench::map_side &s, size_t from, size_t to) {
            return checked(s.puts(d, from, to, second), s, "put");
        });
        alternate(*raw, *layer, static_cast<size_t>(cfg.walks), 1, walk,
                  [&](bench::map_side &s, size_t, size_t) { return checked(s.walk(d), s, "walk"); });
    }
    raw->close();
    layer->close();
    for (const char *side : {"raw_", "qldb_"}) (void)unlink((cfg.dir + "/" + side + tname + ".db").c_str());

    bool all_met = true;
    auto report = [&](const char *op, const op_times &t, double ops) {
        std::vector<double> ratios;
        for (size_t i = 0; i < t.raw.size(); ++i) ratios.push_back(t.raw[i] / t.layer[i]);
        double ratio = median(ratios);
        all_met = all_met && ratio >= kTarget;
        double sum_raw = std::accumulate(t.raw.begin(), t.raw.end(), 0.0);
        double sum_layer = std::accumulate(t.layer.begin(), t.layer.end(), 0.0);
        std::printf("bench: qldb_%s_%s ratio=%.3f\n", op, tname, ratio);
        std::printf("  qldb_%s_%s layer %10.0f ops/s  raw %10.0f ops/s  (median of %zu slices)%s\n", op,
                    tname, ops / sum_layer, ops / sum_raw, t.raw.size(),
                    ratio >= kTarget ? "" : "  target >= 0.95 MISSED");
    };
    auto n = static_cast<double>(cfg.records);
    report("get", get, n * cfg.rounds);
    report("put", put, n * cfg.rounds);
    report("walk", walk, n * cfg.walks * cfg.rounds);
    std::printf(
        "  qldb_fill_%s layer %10.0f ops/s  raw %10.0f ops/s  (building the map once, for information)\n",
        tname, n / fill_layer, n / fill_raw);
    std::fflush(stdout);
    return all_met;
}

}  // namespace

int main(int argc, char **argv) {
    bench::args a;
    std::string err;
    double records, rounds, walks, cache_mib;
    if (!a.parse(argc, argv, err) || !a.unknown({"records", "rounds", "walks", "cache-mib", "dir"}).empty() ||
        !a.num("records", 200000, records, err) || !a.num("rounds", 3, rounds, err) ||
        !a.num("walks", 8, walks, err) || !a.num("cache-mib", 64, cache_mib, err) || records < 1 ||
        rounds < 1 || walks < 1 || cache_mib > 1024) {
        if (!err.empty()) std::fprintf(stderr, "bench_maps: %s\n", err.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    run_config cfg{static_cast<size_t>(records), static_cast<int>(rounds), static_cast<int>(walks),
                   static_cast<uint32_t>(cache_mib * 1024 * 1024), a.str("dir")};
    bool own_dir = cfg.dir.empty();
    if (own_dir) {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vbench-maps.XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            std::perror("bench_maps: mkdtemp");
            return 1;
        }
        cfg.dir = templ;
    }

    int status = 0;
    try {
        bench::dataset d = bench::make_dataset(cfg.records);
        bool met = true;
        for (bench::map_type t : {bench::map_type::hash, bench::map_type::btree})
            met = run_type(t, d, cfg) && met;
        std::printf("  map targets: every ratio >= %.2f %s\n", kTarget, met ? "met" : "MISSED");
    } catch (const failure &f) {
        std::fprintf(stderr, "bench_maps: %s\n", f.what().c_str());
        status = 1;
    }
    if (own_dir) {
        for (const char *t : {"hash", "btree"})
            for (const char *side : {"raw_", "qldb_"})
                (void)unlink((cfg.dir + "/" + side + t + ".db").c_str());
        (void)rmdir(cfg.dir.c_str());
    }
    return status;
}
