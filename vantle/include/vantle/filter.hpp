// filter.hpp - writing a mail filter in C++20, on top of <vantle/vantle.h>.
//
// A filter is a default-constructible class. The library makes one object per
// conversation on a connection: it is constructed just before the first step
// of the conversation reaches the filter, and destroyed exactly once when the
// conversation ends (after a quit, a dropped connection, or a "quit, new
// connection" command, after which a fresh object serves the next
// conversation). An abort ends the message, not the object: define on_abort
// to reset per-message members.
//
// The class defines only the steps it cares about; each returns a verdict:
//
//   verdict on_connect(session &, std::string_view host, const sockaddr *addr);  // addr may be null
//   verdict on_helo(session &, std::string_view greeting);
//   verdict on_mail(session &, std::string_view sender, std::span<const std::string_view> esmtp_args);
//   verdict on_rcpt(session &, std::string_view recipient, std::span<const std::string_view> esmtp_args);
//   verdict on_data(session &);
//   verdict on_header(session &, std::string_view name, std::string_view value);
//   verdict on_eoh(session &);
//   verdict on_body(session &, std::span<const std::byte> chunk);
//   verdict on_eom(session &);
//   void    on_abort(session &);
//   verdict on_unknown(session &, std::string_view command);
//
// A step the class does not define is asked to be left out when the mail
// server offers that, and otherwise answered "continue" by the library. All
// views passed to a step are valid only during the call.
//
// The message modifications the filter makes are declared once:
//
//   static constexpr vantle::action actions = vantle::action::add_headers | vantle::action::change_headers;
//
// The mail server must offer every declared action, or it is refused at
// negotiation (and the library logs why).
//
// Errors. Both C++ headers of this toolkit report failures by throwing: here
// vantle::error, in <qldb/map.hpp> qldb::error. Each carries a status (here
// an errc value) and a text saying what failed and why. A step that lets an
// exception escape is answered with a temporary failure, and the exception's
// what() is logged, so a modification that cannot be made never lets a
// message through silently unless the filter catches it on purpose.
//
// Threads. Every connection runs on a thread of its own; the steps of one
// object are called from that one thread. Objects of different connections
// run in parallel, so anything they share needs its own locking.
#ifndef VANTLE_FILTER_HPP
#define VANTLE_FILTER_HPP

#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <vantle/vantle.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace vantle {

// What the mail server is told after a step.
enum class verdict : int {
    continue_ = R_CONTINUE,  // go on
    reject = R_REJECT,       // reject the message (or this recipient)
    discard = R_DISCARD,     // accept, then throw the message away
    accept = R_ACCEPT,       // accept without further filtering
    tempfail = R_TEMPFAIL,   // temporary failure
    skip = R_SKIP,           // skip the rest of this kind of step (body chunks)
};

// Message modifications a filter may declare.
enum class action : unsigned long {
    none = 0,
    add_headers = QLFI_ADDHDRS,  // add_header, insert_header
    change_body = QLFI_CHGBODY,
    add_rcpt = QLFI_ADDRCPT,
    delete_rcpt = QLFI_DELRCPT,
    change_headers = QLFI_CHGHDRS,
    quarantine = QLFI_QUARANTINE,
    change_from = QLFI_CHGFROM,
    add_rcpt_with_args = QLFI_ADDRCPT_PAR,
};

constexpr action operator|(action a, action b) noexcept {
    return static_cast<action>(static_cast<unsigned long>(a) | static_cast<unsigned long>(b));
}

constexpr bool contains(action set, action a) noexcept {
    return (static_cast<unsigned long>(set) & static_cast<unsigned long>(a)) == static_cast<unsigned long>(a);
}

enum class errc : int {
    action_not_declared = 1,  // a modification whose action the class did not declare
    not_in_eom,               // a modification outside on_eom
    invalid_argument,         // a text the call cannot carry (a NUL byte, an index of 0)
    refused,                  // the library refused the request or could not send it
    setup_failed,             // serve() could not register, configure or run the filter
};

class error : public std::runtime_error {
  public:
    error(errc code, const std::string &text) : std::runtime_error(text), code_(code) {}
    [[nodiscard]] errc code() const noexcept { return code_; }

  private:
    errc code_;
};

// How serve() runs a filter.
struct options {
    std::string name;                   // first word of every log line ("Unknown" when empty)
    std::string connection;             // unix:PATH, inet:PORT@HOST, inet6:... (see vantle.h)
    std::optional<int> timeout;         // seconds per read or write (default 7210)
    std::optional<int> backlog;         // listen backlog (default 128)
    std::optional<mode_t> socket_mode;  // Unix socket: permission bits (0660 when only a group is given)
    std::optional<gid_t> socket_group;  // Unix socket: group of the socket file
    bool remove_stale_socket = false;   // remove a Unix socket left by an earlier run first
    // Receives every log line (priority as for syslog) instead of the system
    // log; called from connection threads, possibly in parallel.
    std::function<void(int priority, std::string_view line)> log;
};

namespace detail {
template <class F>
struct conversation;
}

// The conversation as a step sees it: replies, macros, modifications.
class session {
  public:
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // The reply text sent with the step's next reject (code 5xx) or tempfail
    // (4xx) instead of the bare verdict: "code xcode text". xcode and text
    // may be empty.
    void reply(std::string_view code, std::string_view xcode, std::string_view text) {
        std::string c = c_text(code, "reply"), x = c_text(xcode, "reply"), t = c_text(text, "reply");
        check(qlfi_setreply(ctx_, c.c_str(), opt(x), opt(t)), "reply",
              "the code, enhanced code or text is invalid");
    }

    // A multi-line reply of 1 to 32 lines.
    void reply_lines(std::string_view code, std::string_view xcode, std::span<const std::string_view> lines) {
        constexpr size_t kMaxLines = 32;
        if (lines.empty() || lines.size() > kMaxLines)
            throw error(errc::invalid_argument, "reply_lines: 1 to 32 lines are allowed");
        std::string c = c_text(code, "reply_lines"), x = c_text(xcode, "reply_lines");
        std::vector<std::string> texts;
        texts.reserve(lines.size());
        // The C call reads lines up to the first NULL: pass every slot, the
        // unused ones NULL, so that one call serves any number of lines.
        std::array<const char *, kMaxLines + 1> ptr{};
        for (size_t i = 0; i < lines.size(); ++i)
            ptr[i] = texts.emplace_back(c_text(lines[i], "reply_lines")).c_str();
        int rc = std::apply([&](auto... p) { return qlfi_setmlreply(ctx_, c.c_str(), opt(x), p...); }, ptr);
        check(rc, "reply_lines", "the code, enhanced code or a line is invalid");
    }
    void reply_lines(std::string_view code, std::string_view xcode,
                     std::initializer_list<std::string_view> lines) {
        reply_lines(code, xcode, std::span<const std::string_view>(lines.begin(), lines.size()));
    }

    // The value of a macro the mail server sent, latest stage first ("i" and
    // "{i}" find each other). Valid until the mail server sends that stage's
    // macros again.
    [[nodiscard]] std::optional<std::string_view> macro(std::string_view name) const {
        if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
        const char *v = qlfi_getsymval(ctx_, std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string_view(v);
    }

    // Modifications: only from on_eom, each needing its declared action.
    // Header names are printable ASCII without ':' or blanks; values may be
    // folded (LF then a blank) but hold no CR.
    void add_header(std::string_view name, std::string_view value) {
        modify("add_header", action::add_headers, [&] {
            return qlfi_addheader(ctx_, c_text(name, "add_header").c_str(),
                                  c_text(value, "add_header").c_str());
        });
    }
    // Replaces the index-th header called name, counting from 1; an empty
    // value removes it.
    void change_header(std::string_view name, int index, std::string_view value) {
        if (index < 1) throw error(errc::invalid_argument, "change_header: headers are counted from 1");
        modify("change_header", action::change_headers, [&] {
            return qlfi_chgheader(ctx_, c_text(name, "change_header").c_str(), index,
                                  c_text(value, "change_header").c_str());
        });
    }
    // Inserts a header at position (0: before the first).
    void insert_header(int position, std::string_view name, std::string_view value) {
        if (position < 0) throw error(errc::invalid_argument, "insert_header: the position is 0 or more");
        modify("insert_header", action::add_headers, [&] {
            return qlfi_insheader(ctx_, position, c_text(name, "insert_header").c_str(),
                                  c_text(value, "insert_header").c_str());
        });
    }
    void add_rcpt(std::string_view rcpt) {
        modify("add_rcpt", action::add_rcpt,
               [&] { return qlfi_addrcpt(ctx_, c_text(rcpt, "add_rcpt").c_str()); });
    }
    // A recipient with ESMTP arguments (needs add_rcpt_with_args).
    void add_rcpt(std::string_view rcpt, std::string_view esmtp_args) {
        modify("add_rcpt", action::add_rcpt_with_args, [&] {
            return qlfi_addrcpt_par(ctx_, c_text(rcpt, "add_rcpt").c_str(),
                                    c_text(esmtp_args, "add_rcpt").c_str());
        });
    }
    void delete_rcpt(std::string_view rcpt) {
        modify("delete_rcpt", action::delete_rcpt,
               [&] { return qlfi_delrcpt(ctx_, c_text(rcpt, "delete_rcpt").c_str()); });
    }
    void change_from(std::string_view from, std::optional<std::string_view> esmtp_args = std::nullopt) {
        modify("change_from", action::change_from, [&] {
            std::string args = esmtp_args ? c_text(*esmtp_args, "change_from") : std::string();
            return qlfi_chgfrom(ctx_, c_text(from, "change_from").c_str(),
                                esmtp_args ? args.c_str() : nullptr);
        });
    }
    // Replaces the body; repeated calls append to the new body.
    void replace_body(std::span<const std::byte> bytes) {
        modify("replace_body", action::change_body, [&] {
            return qlfi_replacebody(ctx_, reinterpret_cast<const unsigned char *>(bytes.data()),
                                    bytes.size());
        });
    }
    void replace_body(std::string_view text) {
        replace_body(std::as_bytes(std::span(text.data(), text.size())));
    }
    void quarantine(std::string_view reason) {
        modify("quarantine", action::quarantine,
               [&] { return qlfi_quarantine(ctx_, c_text(reason, "quarantine").c_str()); });
    }
    // Keeps a long on_eom from timing out at the mail server.
    void progress() {
        modify("progress", action::none, [&] { return qlfi_progress(ctx_); });
    }

    // The C context, for calls this class does not wrap. Its private pointer
    // holds the conversation's filter object: qlfi_setpriv on it would lose
    // that object.
    [[nodiscard]] filter_ctx *native() const noexcept { return ctx_; }

  private:
    template <class F>
    friend struct detail::conversation;

    session(filter_ctx *ctx, action declared) noexcept : ctx_(ctx), declared_(declared) {}

    static std::string c_text(std::string_view s, const char *call) {
        if (s.find('\0') != std::string_view::npos)
            throw error(errc::invalid_argument, std::string(call) + ": a text holds a NUL byte");
        return std::string(s);
    }
    static const char *opt(const std::string &s) noexcept { return s.empty() ? nullptr : s.c_str(); }
    static void check(int rc, const char *call, const char *why) {
        if (rc != 0) throw error(errc::refused, std::string(call) + " refused: " + why);
    }

    template <class Call>
    void modify(const char *call, action needed, Call c) {
        if (!contains(declared_, needed))
            throw error(errc::action_not_declared,
                        std::string(call) + " refused: the filter did not declare the action it needs");
        if (!in_eom_)
            throw error(errc::not_in_eom, std::string(call) + " refused: modifications belong in on_eom");
        check(c(), call, "invalid name, address or value, or the connection failed");
    }

    filter_ctx *ctx_;
    action declared_;
    bool in_eom_ = false;
};

namespace detail {

// Where the log lines of this header go: the options' function, or syslog.
struct log_sink {
    std::string name = "Unknown";
    std::function<void(int, std::string_view)> fn;
};
inline log_sink &sink() {
    static log_sink s;
    return s;
}

inline void log(int priority, std::string_view line) noexcept {
    try {
        if (sink().fn)
            sink().fn(priority, line);
        else
            syslog(priority, "%.*s", static_cast<int>(line.size()), line.data());
    } catch (...) {
        // A log function that throws has nobody left to tell.
    }
}

inline void log_exception(const char *step, const char *what) noexcept {
    try {
        log(LOG_ERR, sink().name + ": " + step + ": exception: " + what);
    } catch (...) {
    }
}

// The library's own log lines go to the same sink as this header's.
inline void c_log_line(int priority, const char *line, void *) noexcept {
    log(priority, line == nullptr ? std::string_view() : std::string_view(line));
}

inline void apply_socket_and_log_options(const options &o) {
    constexpr mode_t kGroupDefaultMode = 0660;
    if (o.socket_mode || o.socket_group) {
        if (qlfi_setsockmode(o.socket_mode.value_or(kGroupDefaultMode),
                             o.socket_group.value_or(static_cast<gid_t>(-1))) != 0)
            throw error(errc::setup_failed, "serve: the socket mode or group was refused");
    }
    if (o.log && qlfi_setlogfn(&c_log_line, nullptr) != 0)
        throw error(errc::setup_failed, "serve: the log function was refused");
}

// Which steps a class defines. A member of the right name but another
// signature is an error, not a step silently never called.
#define VANTLE_DETAIL_STEP(step, ...)                                                        \
    template <class F>                                                                       \
    concept defines_##step = requires(F & f, session & s) {                                  \
        { f.step(s __VA_OPT__(, ) __VA_ARGS__) } -> std::same_as<verdict>;                   \
    };                                                                                       \
    template <class F>                                                                       \
    constexpr void check_##step() {                                                          \
        static_assert(                                                                       \
            defines_##step<F> || !requires { &F::step; }, #step " has the wrong signature"); \
    }
VANTLE_DETAIL_STEP(on_connect, std::string_view(), static_cast<const sockaddr *>(nullptr))
VANTLE_DETAIL_STEP(on_helo, std::string_view())
VANTLE_DETAIL_STEP(on_mail, std::string_view(), std::span<const std::string_view>())
VANTLE_DETAIL_STEP(on_rcpt, std::string_view(), std::span<const std::string_view>())
VANTLE_DETAIL_STEP(on_data)
VANTLE_DETAIL_STEP(on_header, std::string_view(), std::string_view())
VANTLE_DETAIL_STEP(on_eoh)
VANTLE_DETAIL_STEP(on_body, std::span<const std::byte>())
VANTLE_DETAIL_STEP(on_eom)
VANTLE_DETAIL_STEP(on_unknown, std::string_view())
#undef VANTLE_DETAIL_STEP

template <class F>
concept defines_on_abort = requires(F &f, session &s) {
    { f.on_abort(s) } -> std::same_as<void>;
};

template <class F>
constexpr action declared_actions() {
    if constexpr (requires { F::actions; }) {
        static_assert(std::is_same_v<std::remove_cv_t<decltype(F::actions)>, action>,
                      "actions must be a static constexpr vantle::action");
        return F::actions;
    } else {
        return action::none;
    }
}

// The protocol bits asking the mail server to leave out the steps the class
// does not define.
template <class F>
constexpr unsigned long left_out_steps() {
    unsigned long bits = 0;
    if (!defines_on_connect<F>) bits |= QLFI_NO_CONNECT;
    if (!defines_on_helo<F>) bits |= QLFI_NO_HELO;
    if (!defines_on_mail<F>) bits |= QLFI_NO_SENDER;
    if (!defines_on_rcpt<F>) bits |= QLFI_NO_RCPT;
    if (!defines_on_data<F>) bits |= QLFI_NO_DATA;
    if (!defines_on_header<F>) bits |= QLFI_NO_HEADERS;
    if (!defines_on_eoh<F>) bits |= QLFI_NO_EOH;
    if (!defines_on_body<F>) bits |= QLFI_NO_BODY;
    if (!defines_on_unknown<F>) bits |= QLFI_NO_UNRECOGNISED;
    return bits;
}

// One conversation's filter object and its session, held in the context's
// private pointer from the first step to the close step.
template <class F>
struct conversation {
    explicit conversation(filter_ctx *ctx) : s(ctx, declared_actions<F>()) {}
    F filter;
    session s;

    static conversation *find(filter_ctx *ctx) noexcept {
        return static_cast<conversation *>(qlfi_getpriv(ctx));
    }

    static conversation &get(filter_ctx *ctx) {
        if (conversation *c = find(ctx)) return *c;
        auto owned = std::make_unique<conversation>(ctx);
        if (qlfi_setpriv(ctx, owned.get()) != 0)
            throw error(errc::refused, "the conversation cannot be kept");
        return *owned.release();
    }

    // Runs one step; whatever it throws becomes a logged temporary failure.
    template <class Call>
    static int run(filter_ctx *ctx, const char *step, bool eom, Call call) noexcept {
        try {
            conversation &c = get(ctx);
            c.s.in_eom_ = eom;
            verdict v = call(c.filter, c.s);
            c.s.in_eom_ = false;
            return static_cast<int>(v);
        } catch (const std::exception &e) {
            log_exception(step, e.what());
        } catch (...) {
            log_exception(step, "not a std::exception");
        }
        if (conversation *c = find(ctx)) c->s.in_eom_ = false;
        return R_TEMPFAIL;
    }

    static std::string_view view(const char *s) noexcept { return s == nullptr ? std::string_view() : s; }

    // argv[0] is the address; the ESMTP arguments follow up to NULL.
    template <class Step>
    static int envelope(filter_ctx *ctx, const char *step, char **argv, Step st) noexcept {
        return run(ctx, step, false, [&](F &f, session &s) {
            std::vector<std::string_view> args;
            if (argv != nullptr && argv[0] != nullptr)
                for (char **a = argv + 1; *a != nullptr; ++a) args.emplace_back(*a);
            return st(f, s, argv != nullptr ? view(argv[0]) : std::string_view(),
                      std::span<const std::string_view>(args));
        });
    }

    static int c_connect(filter_ctx *ctx, char *host, struct sockaddr *addr) noexcept {
        return run(ctx, "on_connect", false, [&](F &f, session &s) {
            return f.on_connect(s, view(host), static_cast<const sockaddr *>(addr));
        });
    }
    static int c_helo(filter_ctx *ctx, char *helo) noexcept {
        return run(ctx, "on_helo", false, [&](F &f, session &s) { return f.on_helo(s, view(helo)); });
    }
    static int c_mail(filter_ctx *ctx, char **argv) noexcept {
        return envelope(ctx, "on_mail", argv,
                        [](F &f, session &s, auto a, auto r) { return f.on_mail(s, a, r); });
    }
    static int c_rcpt(filter_ctx *ctx, char **argv) noexcept {
        return envelope(ctx, "on_rcpt", argv,
                        [](F &f, session &s, auto a, auto r) { return f.on_rcpt(s, a, r); });
    }
    static int c_data(filter_ctx *ctx) noexcept {
        return run(ctx, "on_data", false, [](F &f, session &s) { return f.on_data(s); });
    }
    static int c_header(filter_ctx *ctx, char *name, char *value) noexcept {
        return run(ctx, "on_header", false,
                   [&](F &f, session &s) { return f.on_header(s, view(name), view(value)); });
    }
    static int c_eoh(filter_ctx *ctx) noexcept {
        return run(ctx, "on_eoh", false, [](F &f, session &s) { return f.on_eoh(s); });
    }
    static int c_body(filter_ctx *ctx, unsigned char *chunk, size_t len) noexcept {
        return run(ctx, "on_body", false, [&](F &f, session &s) {
            return f.on_body(s, std::span<const std::byte>(reinterpret_cast<const std::byte *>(chunk), len));
        });
    }
    static int c_eom(filter_ctx *ctx) noexcept {
        return run(ctx, "on_eom", true, [](F &f, session &s) { return f.on_eom(s); });
    }
    static int c_unknown(filter_ctx *ctx, const char *cmd) noexcept {
        return run(ctx, "on_unknown", false, [&](F &f, session &s) { return f.on_unknown(s, view(cmd)); });
    }

    // An abort before any step has nothing to reset: no object is made for it.
    static int c_abort(filter_ctx *ctx) noexcept {
        conversation *c = find(ctx);
        if (c == nullptr) return R_CONTINUE;
        try {
            c->filter.on_abort(c->s);
        } catch (const std::exception &e) {
            log_exception("on_abort", e.what());
        } catch (...) {
            log_exception("on_abort", "not a std::exception");
        }
        return R_CONTINUE;
    }

    // The library may report the end of one conversation twice (a "quit, new
    // connection" followed by a dropped connection); the object goes once.
    static int c_close(filter_ctx *ctx) noexcept {
        conversation *c = find(ctx);
        if (c != nullptr) {
            (void)qlfi_setpriv(ctx, nullptr);
            delete c;
        }
        return R_CONTINUE;
    }

    static int c_negotiate(filter_ctx *, unsigned long, unsigned long offered, unsigned long, unsigned long,
                           unsigned long *actions, unsigned long *flags, unsigned long *,
                           unsigned long *) noexcept {
        *actions = static_cast<unsigned long>(declared_actions<F>());
        *flags |= left_out_steps<F>() & offered;
        return R_CONTINUE;
    }

    static filter_desc descriptor() noexcept {
        filter_desc d{};
        d.xxfi_version = QLFI_VERSION;
        d.xxfi_flags = static_cast<unsigned long>(declared_actions<F>());
        if constexpr (defines_on_connect<F>) d.xxfi_connect = c_connect;
        if constexpr (defines_on_helo<F>) d.xxfi_helo = c_helo;
        if constexpr (defines_on_mail<F>) d.xxfi_sender = c_mail;
        if constexpr (defines_on_rcpt<F>) d.xxfi_rcpt = c_rcpt;
        if constexpr (defines_on_header<F>) d.xxfi_header = c_header;
        if constexpr (defines_on_eoh<F>) d.xxfi_eoh = c_eoh;
        if constexpr (defines_on_body<F>) d.xxfi_body = c_body;
        if constexpr (defines_on_eom<F>) d.xxfi_eom = c_eom;
        if constexpr (defines_on_abort<F>) d.xxfi_abort = c_abort;
        d.xxfi_close = c_close;
        if constexpr (defines_on_unknown<F>) d.xxfi_unrecognised = c_unknown;
        if constexpr (defines_on_data<F>) d.xxfi_data = c_data;
        d.xxfi_negotiate = c_negotiate;
        return d;
    }
};

template <class F>
constexpr void check_filter() {
    static_assert(std::is_default_constructible_v<F>, "a filter class is default-constructible");
    check_on_connect<F>();
    check_on_helo<F>();
    check_on_mail<F>();
    check_on_rcpt<F>();
    check_on_data<F>();
    check_on_header<F>();
    check_on_eoh<F>();
    check_on_body<F>();
    check_on_eom<F>();
    check_on_unknown<F>();
    static_assert(
        defines_on_abort<F> || !requires { &F::on_abort; }, "on_abort has the wrong signature");
}

inline void require(int rc, const char *what) {
    if (rc != 0) throw error(errc::setup_failed, std::string("serve: ") + what);
}

}  // namespace detail

// Serves F on o.connection until stop() (or SIGTERM, SIGINT, SIGHUP); returns
// then. Throws vantle::error when the filter cannot be set up or served. Once
// per process: the library's registration and run state are process-wide.
template <class F>
void serve(const options &o) {
    detail::check_filter<F>();
    detail::sink().name = o.name.empty() ? "Unknown" : o.name;
    detail::sink().fn = o.log;
    filter_desc desc = detail::conversation<F>::descriptor();
    desc.xxfi_name = o.name.empty() ? nullptr : o.name.c_str();
    detail::require(qlfi_register(&desc), "the filter could not be registered");
    detail::require(qlfi_setconn(o.connection.c_str()), "the connection specification is empty");
    if (o.timeout) detail::require(qlfi_settimeout(*o.timeout), "the time-out was refused");
    if (o.backlog) detail::require(qlfi_setbacklog(*o.backlog), "the backlog must be 1 or more");
    detail::apply_socket_and_log_options(o);
    if (o.remove_stale_socket) detail::require(qlfi_opensocket(1), "the socket could not be opened");
    detail::require(qlfi_main(), "the filter could not be served (see the log)");
}

// Asks a running serve() to stop: no new connections; live ones finish.
inline void stop() noexcept {
    (void)qlfi_stop();
}

}  // namespace vantle

#endif
