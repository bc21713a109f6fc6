/*
 * Routes the library's log lines into one mutex-guarded buffer that all instances share.
 */
#include "log_capture.h"

#include <mutex>

#include "internal/log.h"

namespace vt {
namespace {

std::mutex mu;
std::vector<LogLine> captured;

void sink(int priority, const char *line) {
    std::lock_guard lock(mu);
    captured.emplace_back(priority, line);
}

}  // namespace

LogCapture::LogCapture() {
    // Emptied before the sink goes in, so lines from an earlier capture do not show up.
    clear();
    va_log_set_sink(sink);
}

LogCapture::~LogCapture() {
    va_log_set_sink(nullptr);
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard lock(mu);
    return captured;
}

void LogCapture::clear() {
    std::lock_guard lock(mu);
    captured.clear();
}

bool LogCapture::contains(std::string_view text) const {
    // Searches a copy, so the lock is not held meanwhile.
    for (const auto &l : lines())
        if (l.second.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace vt
