// Captures the library's log lines (priority and text) for a test's scope.
#ifndef TESTS_VANTLE_TRANSPORT_LOG_CAPTURE_H
#define TESTS_VANTLE_TRANSPORT_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/log.h"

namespace vt {

// Lines reach a static function that has no object to write to, so the store and its mutex are
// shared by all instances. Captures must not overlap: a second one empties the first one's lines,
// and whichever ends first removes the sink for both.
class LogCapture {
  public:
    LogCapture() {
        // The destructor leaves its lines in the shared store, so they are dropped here.
        clear();
        va_log_set_sink(&LogCapture::sink);
    }
    ~LogCapture() { va_log_set_sink(nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Returns a copy made under the lock, so callers can walk it while other threads log.
    std::vector<std::pair<int, std::string>> lines() const {
        std::lock_guard<std::mutex> lock(mu());
        return store();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu());
        store().clear();
    }
    bool contains(const std::string &text) const {
        for (const auto &l : lines())
            if (l.second.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>> &store() {
        static std::vector<std::pair<int, std::string>> s;
        return s;
    }
    static void sink(int priority, const char *line) {
        std::lock_guard<std::mutex> lock(mu());
        // Copies the text, so line need only last for this call.
        store().emplace_back(priority, line);
    }
};

}  // namespace vt

#endif
