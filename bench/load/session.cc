/*
 * Keeps the state of a measured run: where each connection stands in the repeated message, and
 * whether the run goes on. The io_uring loop calls start once, then whole_reply, check_reply and
 * advance for the bytes it receives, and drop_replies when the frames are handled. advance lowers
 * active_ as connections finish, and that loop ends at zero.
 */
#include "load/session.h"

#include <cstring>

#include "common/wire.h"

namespace bench {

void load_session::start(clock_type::time_point now) {
    start_ = now;
    until_ =
        now + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(opt_.seconds));
    active_ = conns_.size();
    for (connection &cn : conns_) cn.sent = now;
}

bool load_session::check_reply(const unsigned char *frame, const step &due, std::string &err) const {
    auto letter = static_cast<char>(frame[kFrameHead - 1]);
    if (letter == due.expect) return true;
    err = "reply '";
    err += letter;
    err += "' where '";
    err += due.expect;
    err += "' was due";
    return false;
}

bool load_session::advance(size_t i, clock_type::time_point now) {
    connection &cn = conns_[i];
    latencies_.record(static_cast<uint64_t>(std::chrono::nanoseconds(now - cn.sent).count()));
    cn.sent = now;
    cn.written = 0;
    if (++cn.step < c_.message.size()) return true;

    cn.step = 0;
    ++cn.messages;
    ++messages_;
    // A message limit above 0 replaces the clock; otherwise until_ is tested only between
    // messages, so a started message is not cut short.
    bool more = opt_.messages > 0 ? cn.messages < opt_.messages : now < until_;
    if (more) return true;
    cn.done = true;
    --active_;
    return false;
}

bool whole_reply(const connection &cn, size_t pos, size_t &size, std::string &err) {
    size = 0;
    if (cn.got - pos < kFrameHead) return true;
    size_t total = frame_size(cn.reply + pos);
    if (total < kFrameHead || total > kReplyMax) {
        err = "reply frame of impossible length";
        return false;
    }
    if (cn.got - pos >= total) size = total;
    return true;
}

void drop_replies(connection &cn, size_t n) {
    if (n == 0) return;
    // The kept bytes can overlap their new place, as when 3 of 10 go and 7 move down, so this must
    // be memmove.
    std::memmove(cn.reply, cn.reply + n, cn.got - n);
    cn.got -= n;
}

}  // namespace bench
