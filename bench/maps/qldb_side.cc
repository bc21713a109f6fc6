// The map layer: the same operations through a qldb_handle and its cursors.
#include <fcntl.h>
#include <unistd.h>

#include <ql/ql.h>
#include <qldb/qldb.h>

#include <cstring>
#include <string>

#include "maps/dataset.h"

namespace bench {

namespace {

// The datum borrows the string's bytes rather than copying them, so the string must outlive it
// unchanged. The cast is there because the datum's pointer is not const.
qldb_datum datum_of(const std::string &s) {
    return qldb_datum{const_cast<char *>(s.data()), s.size()};
}

// Owns one handle, h_, which open fills and close gives back. The operations in between use it
// without a null check, so open must have succeeded first. A nonzero library status becomes false
// or -1, with the text left in error_.
class qldb_side final : public map_side {
  public:
    ~qldb_side() override { close(); }
    const char *name() const override { return "qldb"; }

    bool open(map_type type, const std::string &path, size_t records, uint32_t cache_bytes) override {
        qldb_user_ident who{getuid(), getgid(), "bench"};
        qldb_open_params params{static_cast<uint32_t>(records), cache_bytes, 0};
        int st = qldb_open_database(&h_, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR,
                                    QL_SAFE_CREATE, type == map_type::hash ? "hash" : "btree", &who, &params);
        if (st != 0) return failed("qldb_open_database", st);
        return true;
    }

    double fill(const dataset &d) override { return store(d, d.fill_order, 0, d.keys.size(), d.values); }
    double puts(const dataset &d, size_t from, size_t to, bool second) override {
        return store(d, d.put_order, from, to, second ? d.values2 : d.values);
    }

    double gets(const dataset &d, size_t from, size_t to) override {
        uint64_t sum = 0;
        double t0 = now_s();
        for (size_t n = from; n < to; ++n) {
            uint32_t i = d.get_order[n];
            qldb_datum k = datum_of(d.keys[i]);
            qldb_datum v{nullptr, 0};
            if (int st = h_->get(h_, &k, &v, 0); st != 0) return lost("get", st);
            sum += v.size;
        }
        // The time is taken before the volatile write, which keeps that write out of the
        // measurement; sum ties the result to the values fetched.
        double t = now_s() - t0;
        g_sink = g_sink + sum;
        return t;
    }

    double walk(const dataset &d) override {
        uint64_t seen = 0;
        double t0 = now_s();
        {
            qldb_cursor *c = nullptr;
            if (int st = h_->cursor(h_, &c, 0); st != 0) return lost("cursor", st);
            qldb_datum k{nullptr, 0};
            qldb_datum v{nullptr, 0};
            uint32_t pos = QLDB_CURSOR_FIRST;
            int st;
            // pos asks for the first record once and for the next one from then on. Any nonzero
            // status ends the loop, so the end of the data is told from a failure afterwards, once
            // the cursor is closed in both cases.
            while ((st = c->get(c, &k, &v, pos)) == 0) {
                seen += 1;
                g_sink = g_sink + v.size;
                pos = QLDB_CURSOR_NEXT;
            }
            c->close(c);
            if (st != QLDB_ST_END_OF_DATA) return lost("cursor get", st);
        }
        double t = now_s() - t0;
        if (seen != d.keys.size()) {
            error_ = "a walk missed records";
            return -1;
        }
        return t;
    }

    // Does nothing on a null handle, so the destructor can run after an explicit close. The handle
    // is closed before it is freed.
    void close() override {
        if (h_ == nullptr) return;
        (void)h_->close(h_);
        qldb_free_database(h_);
        h_ = nullptr;
    }

  private:
    bool failed(const char *what, int st) {
        error_ = std::string("qldb ") + what + ": status " + std::to_string(st);
        return false;
    }
    double lost(const char *what, int st) {
        (void)failed(what, st);
        return -1;
    }

    // order[n] picks key and value together, so record i gets values[i] whatever the order. With
    // from 5000 and to 10000 it stores the records named by order[5000] to order[9999]; fill
    // passes the whole range.
    double store(const dataset &d, const std::vector<uint32_t> &order, size_t from, size_t to,
                 const std::vector<std::string> &values) {
        double t0 = now_s();
        for (size_t n = from; n < to; ++n) {
            uint32_t i = order[n];
            qldb_datum k = datum_of(d.keys[i]);
            qldb_datum v = datum_of(values[i]);
            if (int st = h_->put(h_, &k, &v, 0); st != 0) return lost("put", st);
        }
        return now_s() - t0;
    }

    qldb_handle *h_ = nullptr;
};

}  // namespace

std::unique_ptr<map_side> make_qldb_side() {
    return std::make_unique<qldb_side>();
}

}  // namespace bench
