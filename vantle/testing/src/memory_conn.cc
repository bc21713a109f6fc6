#include "memory_conn.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "internal/alloc.h"
#include "internal/transport.h"

namespace va_testing {

namespace {
constexpr int kDefaultTimeout = 7210;
}

memory_conn::memory_conn(filter_desc *desc) {
    // As the listener makes one: zeroed, so that every pointer starts NULL,
    // and released by va_clr_ctx with free().
    auto *ctx = static_cast<filter_ctx *>(va_calloc(1, sizeof(filter_ctx)));
    if (ctx == nullptr) throw std::bad_alloc();
    ctx->conn_id = 1;
    ctx->sd = -1;
    ctx->timeout = kDefaultTimeout;
    ctx->desc = desc;
    ctx->io = this;
    try {
        thread_ = std::thread(&memory_conn::run, this, ctx);
    } catch (...) {
        free(ctx);
        throw;
    }
}

memory_conn::~memory_conn() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        hang_up_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void memory_conn::run(filter_ctx *ctx) {
    (void)va_engine(ctx);
    va_clr_ctx(ctx);
    {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
    }
    cv_.notify_all();
}

bool memory_conn::exchange(char letter, std::string payload, std::vector<wire_frame> &answer, bool &ended) {
    std::unique_lock<std::mutex> lock(mu_);
    if (ended_) return false;
    written_.clear();
    pending_ = wire_frame{letter, std::move(payload)};
    cv_.notify_all();
    // Not done while the command is still pending: the engine may be
    // blocked in the read it began before this command was sent.
    cv_.wait(lock, [&] { return ended_ || (reading_ && !pending_); });
    answer = std::move(written_);
    written_.clear();
    ended = ended_;
    return true;
}

char *memory_conn::read_cmd(int, struct timeval *, char *cmd, size_t *len, const char *) {
    std::unique_lock<std::mutex> lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.has_value() || hang_up_; });
    reading_ = false;
    if (!pending_) {
        *cmd = VA_RD_EOF;
        *len = 0;
        return nullptr;
    }
    *cmd = pending_->letter;
    lent_ = std::move(pending_->payload);
    pending_.reset();
    *len = lent_.size();
    // As the socket transport lends it: NULL for no payload, else the bytes
    // with a NUL after the last one.
    return lent_.empty() ? nullptr : lent_.data();
}

int memory_conn::write_cmd(int, struct timeval *, int cmd, const char *buf, size_t len) {
    try {
        std::lock_guard<std::mutex> lock(mu_);
        written_.push_back({static_cast<char>(cmd), buf == nullptr ? std::string() : std::string(buf, len)});
        return 0;
    } catch (...) {
        return -1;
    }
}

bool memory_conn::stop_requested() {
    return false;
}

void memory_conn::release(int) {
    std::lock_guard<std::mutex> lock(mu_);
    lent_.clear();
}

}  // namespace va_testing
