// Berkeley DB through its own C interface, with the same tuning the map
// layer applies (cache size, expected number of records for hash maps).
#include <db.h>

#include <cstring>
#include <string>

#include "maps/dataset.h"

namespace bench {

namespace {

// Berkeley DB wants the fields a caller does not use to be zero, hence the memset before data and
// size are set. data points into the string, which must stay alive and unchanged while the DBT is
// in use.
DBT dbt_of(const std::string &s) {
    DBT t;
    std::memset(&t, 0, sizeof t);
    t.data = const_cast<char *>(s.data());
    t.size = static_cast<u_int32_t>(s.size());
    return t;
}

class raw_side final : public map_side {
  public:
    ~raw_side() override { close(); }
    const char *name() const override { return "raw"; }

    // The cache size and the expected record count have to be set between db_create and the
    // opening of the file. The count applies to hash maps alone, so a B-tree skips it. The cache
    // size is passed as 0 gigabytes plus cache_bytes.
    bool open(map_type type, const std::string &path, size_t records, uint32_t cache_bytes) override {
        if (int r = db_create(&db_, nullptr, 0); r != 0) return failed("db_create", r);
        if (int r = db_->set_cachesize(db_, 0, cache_bytes, 0); r != 0) return failed("set_cachesize", r);
        if (type == map_type::hash) {
            if (int r = db_->set_h_nelem(db_, static_cast<u_int32_t>(records)); r != 0)
                return failed("set_h_nelem", r);
        }
        std::string file = path + ".db";
        if (int r = db_->open(db_, nullptr, file.c_str(), nullptr,
                              type == map_type::hash ? DB_HASH : DB_BTREE, DB_CREATE | DB_TRUNCATE, 0640);
            r != 0)
            return failed("open", r);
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
            DBT k = dbt_of(d.keys[i]);
            DBT v;
            // With a zeroed DBT the library returns a pointer to memory it manages itself, so
            // nothing is freed here; a later call on the handle may overwrite that data.
            std::memset(&v, 0, sizeof v);
            if (int r = db_->get(db_, nullptr, &k, &v, 0); r != 0) return lost("get", r);
            sum += v.size;
        }
        double t = now_s() - t0;
        g_sink = g_sink + sum;
        return t;
    }

    double walk(const dataset &d) override {
        uint64_t seen = 0;
        double t0 = now_s();
        {
            DBC *c = nullptr;
            if (int r = db_->cursor(db_, nullptr, &c, 0); r != 0) return lost("cursor", r);
            DBT k, v;
            std::memset(&k, 0, sizeof k);
            std::memset(&v, 0, sizeof v);
            u_int32_t op = DB_FIRST;
            int r;
            while ((r = c->get(c, &k, &v, op)) == 0) {
                seen += 1;
                g_sink = g_sink + v.size;
                op = DB_NEXT;
            }
            c->close(c);
            // DB_NOTFOUND is how the cursor reports having passed the last record; any other
            // status means the walk broke off early.
            if (r != DB_NOTFOUND) return lost("cursor get", r);
        }
        double t = now_s() - t0;
        if (seen != d.keys.size()) {
            error_ = "a walk missed records";
            return -1;
        }
        return t;
    }

    // The library's close releases the handle whatever it returns, so db_ must not be used again.
    // Clearing it lets the destructor call this a second time without effect.
    void close() override {
        if (db_ != nullptr) db_->close(db_, 0);
        db_ = nullptr;
    }

  private:
    bool failed(const char *what, int r) {
        error_ = std::string("Berkeley DB ") + what + ": " + db_strerror(r);
        return false;
    }
    // Turns a failure into the negative time that map_side promises, so a timing method can return
    // it directly from inside its loop.
    double lost(const char *what, int r) {
        (void)failed(what, r);
        return -1;
    }

    double store(const dataset &d, const std::vector<uint32_t> &order, size_t from, size_t to,
                 const std::vector<std::string> &values) {
        double t0 = now_s();
        for (size_t n = from; n < to; ++n) {
            uint32_t i = order[n];
            DBT k = dbt_of(d.keys[i]);
            DBT v = dbt_of(values[i]);
            // No transaction and no flags: putting a key that is already present replaces its
            // value, which puts relies on after fill.
            if (int r = db_->put(db_, nullptr, &k, &v, 0); r != 0) return lost("put", r);
        }
        return now_s() - t0;
    }

    DB *db_ = nullptr;
};

}  // namespace

std::unique_ptr<map_side> make_raw_side() {
    return std::make_unique<raw_side>();
}

}  // namespace bench
