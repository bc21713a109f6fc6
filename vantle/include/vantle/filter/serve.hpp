// <vantle/filter.hpp>, part of: serving a filter class, one object per
// conversation. Include <vantle/filter.hpp>, not this file.
#ifndef VANTLE_FILTER_SERVE_HPP
#define VANTLE_FILTER_SERVE_HPP

#include <sys/socket.h>
#include <sys/types.h>
#include <syslog.h>
#include <vantle/filter/address.hpp>
#include <vantle/filter/session.hpp>
#include <vantle/filter/steps.hpp>
#include <vantle/filter/verdict.hpp>
#include <vantle/vantle.h>

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vantle {

// How serve() runs a filter. The special members the compiler writes for it
// touch remove_stale_socket; only a program's own use of it should warn.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct options {
    std::string name;                   // first word of every log line ("Unknown" when empty)
    std::string connection;             // unix:PATH, inet:PORT@HOST, inet6:... (see vantle.h)
    std::optional<int> timeout;         // seconds per read or write (default 7210)
    std::optional<int> backlog;         // listen backlog (default 128)
    std::optional<mode_t> socket_mode;  // Unix socket: permission bits (0660 when only a group is given)
    std::optional<gid_t> socket_group;  // Unix socket: group of the socket file
    // Kept so that code setting it still compiles; it changes nothing. The
    // library always replaces a socket file nobody listens on, and never one
    // a live process listens on (serve then fails and says so).
    [[deprecated("a stale socket file is always replaced; remove this setting")]] bool remove_stale_socket =
        false;
    // Receives every log line (priority as for syslog) instead of the system
    // log; called from connection threads, possibly in parallel.
    std::function<void(int priority, std::string_view line)> log;
};
#pragma GCC diagnostic pop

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

inline void log_step(const char *step, const char *what) noexcept {
    try {
        log(LOG_ERR, sink().name + ": " + step + ": " + what);
    } catch (...) {
    }
}

inline void log_exception(const char *step, const char *what) noexcept {
    try {
        log_step(step, (std::string("exception: ") + what).c_str());
    } catch (...) {
    }
}

// The library's own log lines go to the same sink as this header's.
inline void c_log_line(int priority, const char *line, void *) noexcept {
    log(priority, line == nullptr ? std::string_view() : std::string_view(line));
}

// Makes one conversation's filter object; set by serve() before the first
// connection and read by every connection thread.
template <class F>
struct factory {
    const void *state = nullptr;
    std::unique_ptr<F> (*make)(const void *state) = nullptr;
};

// One conversation: its session, its filter object (made at its first step)
// and a failure that a step not answered could not report. Held in the
// context's private pointer from the first step to the close step.
template <class F>
struct conversation {
    static inline factory<F> maker{};

    explicit conversation(filter_ctx *ctx) : s(ctx, declared_actions<F>()) {}
    session s;
    bool failed = false;
    std::unique_ptr<F> filter;

    static conversation *find(filter_ctx *ctx) noexcept {
        return static_cast<conversation *>(qlfi_getpriv(ctx));
    }

    // The conversation is kept before its object is made, so that a factory
    // that throws in a step not answered still leaves the failure to report.
    static conversation &get(filter_ctx *ctx) {
        if (conversation *c = find(ctx)) return *c;
        auto owned = std::make_unique<conversation>(ctx);
        if (qlfi_setpriv(ctx, owned.get()) != 0)
            throw error(errc::refused, "the conversation cannot be kept");
        return *owned.release();
    }

    F &object() {
        if (!filter) filter = maker.make(maker.state);
        return *filter;
    }

    static void log_current_exception(const char *step) noexcept {
        try {
            throw;
        } catch (const std::exception &e) {
            log_exception(step, e.what());
        } catch (...) {
            log_exception(step, "not a std::exception");
        }
    }

    // An answered step; whatever it throws becomes a logged temporary
    // failure, and so does a failure left by a step not answered.
    template <class Call>
    static int answered(filter_ctx *ctx, const char *step, bool eom, Call &call) noexcept {
        conversation *c = nullptr;
        try {
            c = &get(ctx);
            c->s.in_eom_ = eom;
            auto result = call(c->object(), c->s);
            c->s.in_eom_ = false;
            if (c->failed) {
                c->failed = false;
                c->s.drop_reply();
                log_step(step, "answered as a temporary failure: an earlier step not answered failed");
                return R_TEMPFAIL;
            }
            if constexpr (std::is_same_v<decltype(result), answer>) {
                c->s.apply(result);
                return static_cast<int>(result.result());
            } else {
                return static_cast<int>(result);
            }
        } catch (...) {
            log_current_exception(step);
        }
        if (c != nullptr) {
            c->s.in_eom_ = false;
            c->failed = false;
        }
        // The text a failed step set was meant for a verdict it never gave.
        (void)qlfi_clearreply(ctx);
        return R_TEMPFAIL;
    }

    // A step not answered: an exception cannot be answered here, so it is
    // kept for the conversation's next answered step.
    template <class Call>
    static int unanswered(filter_ctx *ctx, const char *step, Call &call) noexcept {
        conversation *c = nullptr;
        try {
            c = &get(ctx);
            call(c->object(), c->s);
            return R_NOREPLY;
        } catch (...) {
            log_current_exception(step);
        }
        if (c != nullptr) c->failed = true;
        (void)qlfi_clearreply(ctx);
        return R_NOREPLY;
    }

    template <class Call>
    static int run(filter_ctx *ctx, const char *step, bool eom, Call call) noexcept {
        if constexpr (std::is_void_v<decltype(call(std::declval<F &>(), std::declval<session &>()))>)
            return unanswered(ctx, step, call);
        else
            return answered(ctx, step, eom, call);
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
            if constexpr (connect_takes_address<F>)
                return f.on_connect(s, view(host), address(addr));
            else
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
        if (c == nullptr || !c->filter) return R_CONTINUE;
        try {
            c->filter->on_abort(c->s);
        } catch (...) {
            log_current_exception("on_abort");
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

    // Steps not defined are left out where the mail server offers that;
    // steps returning void are asked not to be answered, and where the mail
    // server cannot do without the answer the library gives "continue".
    static int c_negotiate(filter_ctx *, unsigned long, unsigned long offered, unsigned long, unsigned long,
                           unsigned long *actions, unsigned long *flags, unsigned long *,
                           unsigned long *) noexcept {
        *actions = static_cast<unsigned long>(declared_actions<F>());
        *flags |= (left_out_steps<F>() & offered) | unanswered_steps<F>();
        return R_CONTINUE;
    }

    static filter_desc descriptor() noexcept {
        filter_desc d{};
        d.xxfi_version = QLFI_VERSION;
        d.xxfi_flags = static_cast<unsigned long>(declared_actions<F>());
        if constexpr (callable_on_connect<F>) d.xxfi_connect = c_connect;
        if constexpr (callable_on_helo<F>) d.xxfi_helo = c_helo;
        if constexpr (callable_on_mail<F>) d.xxfi_sender = c_mail;
        if constexpr (callable_on_rcpt<F>) d.xxfi_rcpt = c_rcpt;
        if constexpr (callable_on_header<F>) d.xxfi_header = c_header;
        if constexpr (callable_on_eoh<F>) d.xxfi_eoh = c_eoh;
        if constexpr (callable_on_body<F>) d.xxfi_body = c_body;
        if constexpr (callable_on_eom<F>) d.xxfi_eom = c_eom;
        if constexpr (callable_on_abort<F>) d.xxfi_abort = c_abort;
        d.xxfi_close = c_close;
        if constexpr (callable_on_unknown<F>) d.xxfi_unrecognised = c_unknown;
        if constexpr (callable_on_data<F>) d.xxfi_data = c_data;
        d.xxfi_negotiate = c_negotiate;
        return d;
    }
};

// Runs one set-up call; a failure throws with the line the library logged
// for it, which names the cause ("NAME: cannot bind PATH: Permission
// denied"), or, when it logged none, with what failed.
template <class Call>
void setup(const char *what, Call call) {
    std::string before = qlfi_lasterror();
    if (call() == 0) return;
    std::string line = qlfi_lasterror();
    if (line.empty() || line == before) line = sink().name + ": serve: " + what;
    throw error(errc::setup_failed, line);
}

template <class F>
void serve_with(const options &o, const factory<F> &make) {
    sink().name = o.name.empty() ? "Unknown" : o.name;
    sink().fn = o.log;
    conversation<F>::maker = make;
    // Every connection has ended when qlfi_main returns; nothing may call
    // the factory after serve's caller has destroyed its state.
    struct forget {
        ~forget() { conversation<F>::maker = {}; }
    } forget_maker;
    filter_desc desc = conversation<F>::descriptor();
    desc.xxfi_name = o.name.empty() ? nullptr : o.name.c_str();
    setup("the filter could not be registered", [&] { return qlfi_register(&desc); });
    setup("the connection specification is empty", [&] { return qlfi_setconn(o.connection.c_str()); });
    if (o.timeout) setup("the time-out was refused", [&] { return qlfi_settimeout(*o.timeout); });
    if (o.backlog) setup("the backlog must be 1 or more", [&] { return qlfi_setbacklog(*o.backlog); });
    constexpr mode_t kGroupDefaultMode = 0660;
    if (o.socket_mode || o.socket_group)
        setup("the socket mode or group was refused", [&] {
            return qlfi_setsockmode(o.socket_mode.value_or(kGroupDefaultMode),
                                    o.socket_group.value_or(static_cast<gid_t>(-1)));
        });
    if (o.log) setup("the log function was refused", [] { return qlfi_setlogfn(&c_log_line, nullptr); });
    setup("the filter could not be served", [] { return qlfi_main(); });
}

template <class Factory>
concept filter_factory =
    std::invocable<const Factory &> && std::is_class_v<std::invoke_result_t<const Factory &>>;

}  // namespace detail

// Serves F on o.connection until stop() (or SIGTERM, SIGINT, SIGHUP); returns
// then. Each conversation's object is made as F(args...) from copies of args
// that serve keeps; they are passed as const lvalues, from several
// connection threads at once. Throws vantle::error when the filter cannot be
// set up or served; its what() is the line the library logged for the cause.
// Once at a time per process: the library's registration and run state are
// process-wide.
template <class F, class... Args>
void serve(const options &o, Args &&...args) {
    detail::check_filter<F>();
    static_assert(
        std::is_constructible_v<F, const std::decay_t<Args> &...>,
        "the filter class cannot be made from serve's arguments: F(args...) must name a constructor "
        "(without arguments, F is default-constructible; a factory is passed as serve(o, make))");
    using stored = std::tuple<std::decay_t<Args>...>;
    stored kept(std::forward<Args>(args)...);
    detail::factory<F> make{&kept, [](const void *state) {
                                return std::apply([](const auto &...a) { return std::make_unique<F>(a...); },
                                                  *static_cast<const stored *>(state));
                            }};
    detail::serve_with<F>(o, make);
}

// Serves the class that make() returns: each conversation's object is
// make(), called from the conversation's thread, so from several threads at
// once (a lambda that only reads what it captured is fine). An exception
// from make() is that step's failure.
template <class Factory>
requires detail::filter_factory<Factory>
void serve(const options &o, Factory make) {
    using F = std::invoke_result_t<const Factory &>;
    detail::check_filter<F>();
    detail::factory<F> f{&make, [](const void *state) {
                             return std::unique_ptr<F>(new F((*static_cast<const Factory *>(state))()));
                         }};
    detail::serve_with<F>(o, f);
}

// Asks a running serve() to stop: no new connections; live ones finish.
inline void stop() noexcept {
    (void)qlfi_stop();
}

}  // namespace vantle

#endif
