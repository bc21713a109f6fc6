// Collects the library's log lines while an instance lives.
#ifndef TESTS_VANTLE_API_LOG_CAPTURE_H
#define TESTS_VANTLE_API_LOG_CAPTURE_H

#include <string>
#include <utility>
#include <vector>

namespace vt {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // (priority, line) in the order logged.
    std::vector<std::pair<int, std::string>> lines() const;
};

}  // namespace vt

#endif
