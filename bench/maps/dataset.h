// The records and the access orders of the map benchmark. Both sides (the
// map layer and Berkeley DB used directly) get the very same keys, values
// and random orders, prepared before anything is timed.
#ifndef BENCH_MAPS_DATASET_H
#define BENCH_MAPS_DATASET_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

enum class map_type { hash, btree };

struct dataset {
    std::vector<std::string> keys;
    std::vector<std::string> values;   // stored by the fill
    std::vector<std::string> values2;  // stored by the overwrites, same sizes
    std::vector<uint32_t> fill_order;
    std::vector<uint32_t> get_order;
    std::vector<uint32_t> put_order;
};

[[nodiscard]] dataset make_dataset(size_t records);

// One side of the comparison. Each timing call runs its whole loop against
// the side's own interface and returns the seconds it took, or a negative
// value on any failure (with a message in error()).
class map_side {
  public:
    virtual ~map_side() = default;
    [[nodiscard]] virtual const char *name() const = 0;
    // Creates an empty map at `path` (without extension).
    [[nodiscard]] virtual bool open(map_type type, const std::string &path, size_t records,
                                    uint32_t cache_bytes) = 0;
    // Stores every record, new keys in random order.
    [[nodiscard]] virtual double fill(const dataset &d) = 0;
    // Fetches the keys get_order[from, to); each must be found.
    [[nodiscard]] virtual double gets(const dataset &d, size_t from, size_t to) = 0;
    // Replaces the values of put_order[from, to) (with values2 when second).
    [[nodiscard]] virtual double puts(const dataset &d, size_t from, size_t to, bool second) = 0;
    // Walks the whole map with a cursor; the walk must see every record.
    [[nodiscard]] virtual double walk(const dataset &d) = 0;
    virtual void close() = 0;
    [[nodiscard]] const std::string &error() const { return error_; }

  protected:
    std::string error_;
};

[[nodiscard]] std::unique_ptr<map_side> make_raw_side();
[[nodiscard]] std::unique_ptr<map_side> make_qldb_side();

// Seconds since an arbitrary start, for the timing loops.
[[nodiscard]] double now_s();

// Keeps results alive so that no timed loop can be optimised away.
extern volatile uint64_t g_sink;

}  // namespace bench

#endif
