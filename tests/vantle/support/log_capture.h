// Collects the library's log lines (priority and text) while an instance
// lives. One capture at a time; lines from every thread are kept in order.
#ifndef TESTS_VANTLE_SUPPORT_LOG_CAPTURE_H
#define TESTS_VANTLE_SUPPORT_LOG_CAPTURE_H

#include <syslog.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

// (priority, line); priorities are syslog levels (LOG_ERR, ...).
using LogLine = std::pair<int, std::string>;

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // In the order logged.
    [[nodiscard]] std::vector<LogLine> lines() const;
    void clear();
    // True when some line holds `text`.
    [[nodiscard]] bool contains(std::string_view text) const;
};

}  // namespace vt

#endif
