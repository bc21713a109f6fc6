/*
 * Redirects va_log's lines into one process-wide list: the constructor empties it and installs the
 * sink, the destructor only removes the sink, so two instances must not overlap.
 */
#include "log_capture.h"

#include <mutex>

#include "internal/log.h"

namespace vt {
namespace {
std::mutex mu;
std::vector<std::pair<int, std::string>> captured;

void sink(int priority, const char *line) {
    std::lock_guard lock(mu);
    captured.emplace_back(priority, line);
}
}  // namespace

LogCapture::LogCapture() {
    std::lock_guard lock(mu);
    captured.clear();
    va_log_set_sink(sink);
}

LogCapture::~LogCapture() {
    va_log_set_sink(nullptr);
}

std::vector<std::pair<int, std::string>> LogCapture::lines() const {
    std::lock_guard lock(mu);
    return captured;
}

}  // namespace vt
