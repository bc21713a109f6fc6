// An open map: owns the libqldb handle and closes it on every path.
#ifndef TOOLS_QLDB_TOOL_MAP_FILE_H
#define TOOLS_QLDB_TOOL_MAP_FILE_H

#include <qldb/qldb.h>

#include <cstdint>
#include <string>

namespace qldb_tool {

// The file of map `map` (a name without extension), as the layer names it.
std::string map_file_name(const std::string &map);

// A readable text for a libqldb status.
std::string status_text(int status);
// The same for the status of opening map (name without extension), where
// the safety checks' refusal codes mean what the checks found, and a map
// that is missing is told from a file that is no map. A map owned by another
// user is refused with the layout that works.
std::string open_status_text(const std::string &map, int status);

class MapFile {
  public:
    MapFile() = default;
    MapFile(const MapFile &) = delete;
    MapFile &operator=(const MapFile &) = delete;
    ~MapFile() { (void)close(); }

    // Opens map name (without extension) for the current user, holding
    // lock (LOCK_SH or LOCK_EX) from before the first read to the close;
    // type null means "implicit". Returns the libqldb status.
    [[nodiscard]] int open(const std::string &name, int mode, int mode_mask, uint64_t sff, const char *type,
                           qldb_open_params *params, int lock);
    // Closes the database, writing what is cached; the status of the close.
    [[nodiscard]] int close();

    qldb_handle *operator->() const { return h_; }
    qldb_handle *get() const { return h_; }

  private:
    qldb_handle *h_ = nullptr;
};

// A cursor over an open map; closed with the object.
class MapCursor {
  public:
    explicit MapCursor(const MapFile &map) { status_ = map->cursor(map.get(), &c_, 0); }
    MapCursor(const MapCursor &) = delete;
    MapCursor &operator=(const MapCursor &) = delete;
    ~MapCursor() {
        if (c_) c_->close(c_);
    }
    int status() const { return status_; }
    // QLDB_ST_END_OF_DATA after the last record.
    [[nodiscard]] int get(qldb_datum &key, qldb_datum &value, uint32_t position) {
        return c_->get(c_, &key, &value, position);
    }

  private:
    qldb_cursor *c_ = nullptr;
    int status_ = 0;
};

}  // namespace qldb_tool

#endif
