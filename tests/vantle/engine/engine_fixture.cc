/*
 * Plays one mail connection against va_engine and hands back what the filter saw and what it
 * answered. The connection runs either over a socket pair with the engine on a thread of its own,
 * or over ClockedIo on the calling thread with time taken from the script. The builders at the end
 * make the frames of that script. The callbacks turn each call into a line of text in the
 * Recorder, which also picks their return values and which they reach through a thread-local
 * pointer. Both runners set that pointer before va_engine and copy the context before va_clr_ctx.
 */
#include "engine_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "internal/log.h"
#include "internal/transport.h"

namespace et {

namespace {

// The callbacks get no recorder argument, so they find it here. One pointer per thread lets
// connections run side by side on one shared descriptor. Outside a run it is null, and callbacks
// then record nothing and return R_CONTINUE.
thread_local Recorder *tl_recorder = nullptr;

// Skip marks stay for the life of a process. ctest runs every test in a
// process of its own; this keeps a whole program run (all tests in one
// process) equally independent.
class FreshStateTable : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { va_test_reset_next_states(); }
};
// Initialised for its side effect: the listener is registered during static initialisation, ahead
// of the tests. GoogleTest takes ownership of it.
const bool fresh_state_table = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshStateTable);
    return true;
}();

std::string hex(unsigned long v) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", v);
    return buf;
}

// Needs a null-terminated array; an empty one gives an empty string. {"<a@x>", "SIZE=1"} becomes
// "<a@x>|SIZE=1".
std::string join_argv(char **argv) {
    std::string out;
    for (char **p = argv; *p != nullptr; ++p) {
        if (p != argv) out += '|';
        out += *p;
    }
    return out;
}

std::string addr_text(const struct sockaddr *sa) {
    if (sa == nullptr) return "null";
    if (sa->sa_family == AF_UNIX)
        return std::string("unix:") + reinterpret_cast<const sockaddr_un *>(sa)->sun_path;
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
        // The port's bytes are printed as they lie in memory, which is network order, so the text
        // is the same on any host: port 25 gives "port=0019".
        const auto *port = reinterpret_cast<const unsigned char *>(&sin->sin_port);
        char tail[32];
        snprintf(tail, sizeof tail, " port=%02x%02x", port[0], port[1]);
        return std::string("inet:") + ip + tail;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        char ip[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
        const auto *port = reinterpret_cast<const unsigned char *>(&sin6->sin6_port);
        char tail[64];
        snprintf(tail, sizeof tail, " port=%02x%02x flow=%u scope=%u", port[0], port[1],
                 static_cast<unsigned>(sin6->sin6_flowinfo), static_cast<unsigned>(sin6->sin6_scope_id));
        return std::string("inet6:") + ip + tail;
    }
    return "family " + std::to_string(sa->sa_family);
}

// The event is stored before next() runs the hook, so a hook that counts events already sees the
// one it belongs to.
int record(filter_ctx *ctx, const std::string &cb, const std::string &event) {
    Recorder *rec = tl_recorder;
    if (rec == nullptr) return R_CONTINUE;
    rec->events.push_back(event);
    return rec->next(cb, ctx);
}

int cb_connect(filter_ctx *ctx, char *host, struct sockaddr *sa) {
    return record(ctx, "connect", std::string("connect ") + host + " " + addr_text(sa));
}
int cb_helo(filter_ctx *ctx, char *arg) {
    return record(ctx, "helo", std::string("helo ") + arg);
}
int cb_sender(filter_ctx *ctx, char **argv) {
    return record(ctx, "sender", "sender " + join_argv(argv));
}
int cb_rcpt(filter_ctx *ctx, char **argv) {
    return record(ctx, "rcpt", "rcpt " + join_argv(argv));
}
int cb_header(filter_ctx *ctx, char *name, char *value) {
    return record(ctx, "header", std::string("header ") + name + "=" + value);
}
int cb_eoh(filter_ctx *ctx) {
    return record(ctx, "eoh", "eoh");
}
int cb_body(filter_ctx *ctx, unsigned char *chunk, size_t len) {
    // The bytes must all be readable: sum them so that a short block shows.
    unsigned sum = 0;
    // For 20000 bytes of 'x' (120) in one call the event reads "body 20000 sum 2400000". The
    // unsigned sum may wrap, which is well defined.
    for (size_t i = 0; i < len; ++i) sum += chunk[i];
    return record(ctx, "body", "body " + std::to_string(len) + " sum " + std::to_string(sum));
}
int cb_eom(filter_ctx *ctx) {
    return record(ctx, "eom", "eom");
}
int cb_abort(filter_ctx *ctx) {
    return record(ctx, "abort", "abort");
}
int cb_close(filter_ctx *ctx) {
    return record(ctx, "close", "close");
}
int cb_unknown(filter_ctx *ctx, const char *text) {
    return record(ctx, "unknown", std::string("unknown ") + text);
}
int cb_data(filter_ctx *ctx) {
    return record(ctx, "data", "data");
}
int cb_negotiate(filter_ctx *ctx, unsigned long f0, unsigned long f1, unsigned long f2, unsigned long f3,
                 unsigned long *pf0, unsigned long *pf1, unsigned long *pf2, unsigned long *pf3) {
    // Built before the out-values are overwritten below, so the pf fields show what the engine had
    // put there. Only *pf0 and *pf1 are ever replaced.
    std::string ev = "negotiate f0=" + hex(f0) + " f1=" + hex(f1) + " f2=" + hex(f2) + " f3=" + hex(f3) +
                     " pf0=" + hex(*pf0) + " pf1=" + hex(*pf1) + " pf2=" + hex(*pf2) + " pf3=" + hex(*pf3);
    Recorder *rec = tl_recorder;
    if (rec != nullptr && rec->neg_set) {
        *pf0 = rec->neg_actions;
        *pf1 = rec->neg_flags;
    }
    return record(ctx, "negotiate", ev);
}

}  // namespace

// The hook runs before the queue is looked at, so it can still queue the result of the very
// callback it runs in. Results are used up from the front, one for each call.
int Recorder::next(const std::string &cb, filter_ctx *ctx) {
    if (auto h = hooks.find(cb); h != hooks.end()) h->second(ctx);
    auto &q = results[cb];
    if (q.empty()) return R_CONTINUE;
    int r = q.front();
    q.pop_front();
    return r;
}

// Matches the start of the event text, so "rcpt" counts "rcpt <b@y>", "eo" would count both eoh
// and eom, and an empty prefix counts everything.
int Recorder::count(std::string_view prefix) const {
    int n = 0;
    for (const auto &e : events)
        if (std::string_view(e).substr(0, prefix.size()) == prefix) ++n;
    return n;
}

Recorder *current() {
    return tl_recorder;
}

// Holds no pointer to a recorder, so threads can share one descriptor. Fields not assigned here
// stay zero.
filter_desc recording_desc(int version, unsigned long actions) {
    filter_desc d{};
    d.xxfi_name = "rec";
    d.xxfi_version = version;
    d.xxfi_flags = actions;
    d.xxfi_connect = cb_connect;
    d.xxfi_helo = cb_helo;
    d.xxfi_sender = cb_sender;
    d.xxfi_rcpt = cb_rcpt;
    d.xxfi_header = cb_header;
    d.xxfi_eoh = cb_eoh;
    d.xxfi_body = cb_body;
    d.xxfi_eom = cb_eom;
    d.xxfi_abort = cb_abort;
    d.xxfi_close = cb_close;
    d.xxfi_unrecognised = cb_unknown;
    d.xxfi_data = cb_data;
    d.xxfi_negotiate = cb_negotiate;
    return d;
}

std::string RunResult::letters() const {
    std::string out;
    for (const auto &f : replies) out += f.letter;
    return out;
}

// With the clock at 0 s, a limit of 5 s and the next frame due at 7 s, this read times out and
// leaves the clock at 5 s. The frame stays in the script, and another read with the same limit
// delivers it at 7 s.
char *ClockedIo::read_cmd(int, struct timeval *timeout, char *cmd, size_t *len, const char *) {
    using std::chrono::milliseconds;
    // No limit at all: the read waits for whatever comes next.
    milliseconds limit =
        timeout == nullptr
            ? milliseconds::max()
            : std::chrono::duration_cast<milliseconds>(std::chrono::seconds(timeout->tv_sec) +
                                                       std::chrono::microseconds(timeout->tv_usec));
    limits.push_back(limit);
    *len = 0;
    // End of file comes at once and leaves the clock alone, however often it is read.
    if (next_ == script_.size()) {
        *cmd = VA_RD_EOF;
        return nullptr;
    }
    const Arrival &a = script_[next_];
    // The test for max() comes first because now + limit would overflow with it. A frame due
    // exactly at the deadline is still delivered.
    if (limit != milliseconds::max() && a.at > now + limit) {
        now += limit;
        *cmd = VA_RD_TIMEOUT;
        return nullptr;
    }
    // A frame that was due earlier is delivered at the present time; the clock must not run
    // backwards.
    now = std::max(now, a.at);
    ++next_;
    vwire::decoder d;
    d.feed(a.frame);
    vt::Frame f;
    if (d.next(f) != vwire::decoder::status::frame) {
        ADD_FAILURE() << "not one whole frame in the script";
        *cmd = VA_RD_BADLEN;
        return nullptr;
    }
    *cmd = f.letter;
    *len = f.payload.size();
    // A null return with length 0 is also what end of file and a timeout give; the caller tells
    // them apart by *cmd.
    if (f.payload.empty()) return nullptr;
    // As the socket transport lends it: a NUL after it, valid until the
    // next read.
    payload_ = std::move(f.payload);
    return payload_.data();
}

// The count goes up before the comparison, so 1 fails the first write and 0 never matches. A
// failed write leaves no reply, and the writes after it succeed again.
int ClockedIo::write_cmd(int, struct timeval *, int cmd, const char *buf, size_t len) {
    if (++writes == fail_write_at) return -1;
    replies.push_back(
        {static_cast<char>(cmd), std::string(buf == nullptr ? "" : buf, buf == nullptr ? 0 : len)});
    return 0;
}

// False until stop_at() has been called; the stop time itself already counts as stopped.
bool ClockedIo::stop_requested() {
    return stop_at_ && now >= *stop_at_;
}

void ClockedIo::release(int) {
    released = true;
}

void ClockedIo::cut(int) {
    ++cuts;
}

// calloc leaves every field not set here zero. There is no socket, hence sd -1; the engine's
// traffic goes through ctx->io instead.
RunResult run_on(const filter_desc &desc, Recorder &rec, ClockedIo &io, const RunOptions &opt) {
    RunResult res;
    auto *ctx = static_cast<filter_ctx *>(calloc(1, sizeof(filter_ctx)));
    ctx->conn_id = opt.conn_id;
    ctx->sd = -1;
    ctx->dbg = opt.dbg;
    ctx->timeout = opt.timeout;
    ctx->desc = const_cast<filter_desc *>(&desc);
    ctx->flags = opt.flags;
    ctx->io = &io;
    if (opt.capture_stdout) {
        // Flushing first keeps text already buffered out of the capture; the flush before the
        // capture ends brings the last of the engine's output into it.
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    tl_recorder = &rec;
    res.rc = va_engine(ctx);
    // A plain struct copy, taken while the context is still intact. Its pointers must not be
    // followed once va_clr_ctx has run.
    res.after = *ctx;
    va_clr_ctx(ctx);
    tl_recorder = nullptr;
    if (opt.capture_stdout) {
        fflush(stdout);
        res.out = testing::internal::GetCapturedStdout();
    }
    // io.replies is not cleared between runs, so a ClockedIo used twice would report the earlier
    // replies again.
    res.replies = io.replies;
    res.events = rec.events;
    return res;
}

RunResult run(const filter_desc &desc, Recorder &rec, std::string_view script, const RunOptions &opt) {
    RunResult res;
    auto [fd, peer] = vt::socket_pair();
    if (fd < 0) {
        ADD_FAILURE() << "socketpair failed";
        return res;
    }
    auto *ctx = static_cast<filter_ctx *>(calloc(1, sizeof(filter_ctx)));
    ctx->conn_id = opt.conn_id;
    ctx->sd = fd;
    ctx->dbg = opt.dbg;
    ctx->timeout = opt.timeout;
    ctx->desc = const_cast<filter_desc *>(&desc);
    ctx->flags = opt.flags;

    // Standard output belongs to the whole process and GoogleTest allows one capture at a time, so
    // runs in parallel must leave this option off.
    if (opt.capture_stdout) {
        fflush(stdout);
        testing::internal::CaptureStdout();
    }
    // Nothing reads yet, so the script has to fit into the socket's buffers.
    if (opt.hangup_first) {
        (void)peer.send_raw(script);
        peer.close();
    }
    // The recorder pointer has to be set inside the new thread, since the caller's copy is a
    // different variable. This thread writes rc and after while the caller fills replies, so they
    // share no member of res.
    std::thread engine([&] {
        tl_recorder = &rec;
        res.rc = va_engine(ctx);
        res.after = *ctx;
        va_clr_ctx(ctx);
        tl_recorder = nullptr;
    });
    if (!opt.hangup_first) {
        (void)peer.send_raw(script);  // the filter may end the connection early
        // Only the sending direction is shut: the engine meets end of file after the script, and
        // its replies can still be read.
        if (opt.close_after_script) shutdown(peer.fd(), SHUT_WR);
        // va_clr_ctx closes the filter's end: read replies up to end of file.
        while (auto f = peer.read(10000)) res.replies.push_back(*f);
    }
    // Must come before rc, after or rec.events are used, as the engine thread writes them until it
    // ends.
    engine.join();
    if (opt.capture_stdout) {
        fflush(stdout);
        res.out = testing::internal::GetCapturedStdout();
    }
    res.events = rec.events;
    return res;
}

std::string cmd(char letter, std::string_view payload) {
    return vt::frame_bytes(letter, payload);
}

std::string opt(uint32_t version, uint32_t actions, uint32_t flags) {
    return cmd('O', vt::optneg(version, actions, flags));
}

// The payload is the stage letter, then names and values in turn, each ended by a NUL: 'C' with
// {"j", "mx"} gives the 6 bytes "Cj\0mx\0". Pairing is up to the caller.
std::string macros(char stage, std::initializer_list<std::string_view> name_values) {
    std::string p(1, stage);
    for (auto s : name_values) {
        p.append(s);
        p.push_back('\0');
    }
    return cmd('D', p);
}

std::string connect4(std::string_view host, std::string_view port2, std::string_view addr) {
    return connect_inet('4', host, port2, addr);
}

// Neither the family nor the length of port2 is checked, so tests can build odd frames too. port2
// is raw bytes, high byte first.
std::string connect_inet(char family, std::string_view host, std::string_view port2, std::string_view addr) {
    std::string p(host);
    p.push_back('\0');
    p.push_back(family);
    p.append(port2);
    p.append(addr);
    p.push_back('\0');
    return cmd('C', p);
}

std::string connect_unix(std::string_view host, std::string_view path) {
    std::string p(host);
    p.push_back('\0');
    p.push_back('L');
    // Fills the two port bytes, so the path starts where an address text would.
    p.append(2, '\0');
    p.append(path);
    p.push_back('\0');
    return cmd('C', p);
}

// The payload stops at the family byte, with no port or address: "client" gives 8 bytes.
std::string connect_u(std::string_view host) {
    std::string p(host);
    p.push_back('\0');
    p.push_back('U');
    return cmd('C', p);
}

std::string helo(std::string_view arg) {
    return cmd('H', vt::strs({arg}));
}
std::string mail(std::initializer_list<std::string_view> args) {
    return cmd('M', vt::strs(args));
}
std::string rcpt(std::initializer_list<std::string_view> args) {
    return cmd('R', vt::strs(args));
}
std::string header(std::string_view name, std::string_view value) {
    return cmd('L', vt::strs({name, value}));
}

std::string opening() {
    // The length 2 is needed because the port starts with a NUL, at which a plain C string would
    // end. The bytes 00 19 are port 25.
    return opt() + connect4("mx.example", std::string("\x00\x19", 2), "192.0.2.1") + helo("client.example");
}

std::string slots_text(const filter_ctx *ctx) {
    std::string out;
    for (int i = 0; i < MAX_MACROS; ++i) {
        char **list = ctx->macro_lists[i];
        if (list == nullptr) continue;
        if (!out.empty()) out += '|';
        out += std::to_string(i) + ":";
        for (char **p = list; *p != nullptr; ++p) {
            // Odd positions hold values and even ones names, so slot 0 with {i}, 3, j, mx prints
            // as "0:{i}=3,j=mx".
            if (p != list) out += (p - list) % 2 ? '=' : ',';
            out += *p;
        }
    }
    return out;
}

}  // namespace et
