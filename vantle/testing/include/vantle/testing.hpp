// testing.hpp - tests of a filter class of <vantle/filter.hpp> inside the
// test program, on top of <vantle/testing.h>: the same engine, the same
// one-step-at-a-time conversation, with results as C++ values.
//
//   vantle::testing::harness<Counter> h;          // as serve<Counter>() makes its objects
//   h.negotiate();
//   h.connect("client.example.net", AF_INET, "192.0.2.7", 4711);
//   h.mail("<alice@example.org>");
//   h.rcpt("<bob@example.com>");
//   vantle::testing::step s = h.eom();
//   // s.mods[0].name == "X-Recipients", s.mods[0].value == "1", s.reply == QLFI_REPLY_CONTINUE
//
// Each conversation's filter object is made as serve() makes it, from the
// harness's constructor arguments, at the conversation's first step, and
// destroyed when the conversation ends. A step that cannot be played (the
// conversation has ended, or an argument the protocol cannot carry) throws
// vantle::error with code refused. Process-wide rules as in <vantle/testing.h>;
// besides, one harness (or serve()) of a filter class at a time.
#ifndef VANTLE_TESTING_HPP
#define VANTLE_TESTING_HPP

#include <sys/socket.h>
#include <vantle/filter.hpp>
#include <vantle/testing.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vantle::testing {

// One message modification, copied out of the step.
struct modification {
    char kind = 0;                     // QLFI_MOD_*
    unsigned long index = 0;           // QLFI_MOD_CHGHEADER, QLFI_MOD_INSHEADER
    std::string name;                  // header name, address or quarantine reason
    std::optional<std::string> value;  // header value or ESMTP arguments
    std::string body;                  // QLFI_MOD_REPLBODY
};

// One frame the filter sent, byte for byte.
struct frame {
    char letter = 0;
    std::string payload;
    bool operator==(const frame &) const = default;
};

// What came back for one step: a copy that outlives the next step.
struct step {
    char reply = QLFI_REPLY_NONE;  // QLFI_REPLY_*
    std::string text;              // QLFI_REPLY_TEXT: "550 5.7.1 ..."
    std::vector<modification> mods;
    std::vector<frame> frames;
    bool ended = false;
    // QLFI_REPLY_OPTIONS only, as in qlfi_step.
    unsigned long version = 0, actions = 0, flags = 0;
    std::array<std::optional<std::string>, 7> symlists;

    // The verdict the mail server read (a reply text by its first digit);
    // nothing for no reply and for the negotiation reply.
    [[nodiscard]] std::optional<verdict> result() const {
        switch (reply) {
            case QLFI_REPLY_CONTINUE:
                return verdict::continue_;
            case QLFI_REPLY_REJECT:
                return verdict::reject;
            case QLFI_REPLY_TEMPFAIL:
                return verdict::tempfail;
            case QLFI_REPLY_DISCARD:
                return verdict::discard;
            case QLFI_REPLY_ACCEPT:
                return verdict::accept;
            case QLFI_REPLY_SKIP:
                return verdict::skip;
            case QLFI_REPLY_TEXT:
                return text.starts_with('4') ? verdict::tempfail : verdict::reject;
            default:
                return std::nullopt;
        }
    }
};

// A harness for any filter descriptor; harness<F> below serves a class.
class basic_harness {
  public:
    // Throws vantle::error (setup_failed) with the library's reason when
    // the descriptor is refused.
    explicit basic_harness(const filter_desc &desc) : h_(qlfi_harness_new(&desc)) {
        if (h_ == nullptr) throw error(errc::setup_failed, qlfi_lasterror());
    }
    ~basic_harness() { end(); }
    basic_harness(const basic_harness &) = delete;
    basic_harness &operator=(const basic_harness &) = delete;

    step negotiate(unsigned long version = 6, unsigned long actions = QLFI_OFFER_ACTIONS,
                   unsigned long flags = QLFI_OFFER_FLAGS) {
        return take("negotiate", qlfi_harness_negotiate(h_, version, actions, flags));
    }
    // Macros for a stage (MACRO_CONNECT ... MACRO_EOH): {name, value} pairs.
    step macros(int stage, std::initializer_list<std::pair<std::string_view, std::string_view>> name_values) {
        std::vector<std::string> texts;
        for (const auto &[name, value] : name_values) {
            texts.push_back(c_text(name, "macros"));
            texts.push_back(c_text(value, "macros"));
        }
        std::vector<const char *> list = pointers(texts);
        return take("macros", qlfi_harness_macros(h_, stage, list.data()));
    }
    // family: AF_INET, AF_INET6, AF_UNIX (address: the path) or AF_UNSPEC.
    step connect(std::string_view host, int family = AF_UNSPEC, std::string_view address = {},
                 unsigned short port = 0) {
        std::string a = c_text(address, "connect");
        return take("connect",
                    qlfi_harness_connect(h_, c_text(host, "connect").c_str(), family, a.c_str(), port));
    }
    step helo(std::string_view name) {
        return take("helo", qlfi_harness_helo(h_, c_text(name, "helo").c_str()));
    }
    step mail(std::string_view sender, std::initializer_list<std::string_view> esmtp_args = {}) {
        return envelope("mail", sender, esmtp_args, qlfi_harness_mail);
    }
    step rcpt(std::string_view recipient, std::initializer_list<std::string_view> esmtp_args = {}) {
        return envelope("rcpt", recipient, esmtp_args, qlfi_harness_rcpt);
    }
    step data() { return take("data", qlfi_harness_data(h_)); }
    step header(std::string_view name, std::string_view value) {
        return take("header",
                    qlfi_harness_header(h_, c_text(name, "header").c_str(), c_text(value, "header").c_str()));
    }
    step eoh() { return take("eoh", qlfi_harness_eoh(h_)); }
    // One body chunk of 1 to 65535 bytes.
    step body(std::string_view chunk) {
        return take("body", qlfi_harness_body(h_, chunk.data(), chunk.size()));
    }
    step eom() { return take("eom", qlfi_harness_eom(h_)); }
    step abort() { return take("abort", qlfi_harness_abort(h_)); }
    step unknown(std::string_view command) {
        return take("unknown", qlfi_harness_unknown(h_, c_text(command, "unknown").c_str()));
    }
    step quit() { return take("quit", qlfi_harness_quit(h_)); }
    step newconn() { return take("newconn", qlfi_harness_newconn(h_)); }

  protected:
    // Ends a conversation still under way (abort, close) and frees the
    // harness; the filter objects are gone afterwards.
    void end() noexcept {
        qlfi_harness_free(h_);
        h_ = nullptr;
    }

  private:
    static std::string c_text(std::string_view s, const char *call) {
        if (s.find('\0') != std::string_view::npos)
            throw error(errc::invalid_argument,
                        std::string("vantle::testing: ") + call + ": a text holds a NUL byte");
        return std::string(s);
    }
    static std::vector<const char *> pointers(const std::vector<std::string> &texts) {
        std::vector<const char *> out;
        for (const auto &t : texts) out.push_back(t.c_str());
        out.push_back(nullptr);
        return out;
    }
    template <class Call>
    step envelope(const char *call, std::string_view address,
                  std::initializer_list<std::string_view> esmtp_args, Call c) {
        std::vector<std::string> args;
        for (std::string_view a : esmtp_args) args.push_back(c_text(a, call));
        std::vector<const char *> list = pointers(args);
        return take(call, c(h_, c_text(address, call).c_str(), list.data()));
    }

    static step take(const char *call, const qlfi_step *s) {
        if (s == nullptr)
            throw error(errc::refused,
                        std::string("vantle::testing: ") + call +
                            ": not played (the conversation has ended, or an argument is invalid)");
        step out;
        out.reply = s->reply;
        if (s->text != nullptr) out.text = s->text;
        out.ended = s->ended != 0;
        out.version = s->version;
        out.actions = s->actions;
        out.flags = s->flags;
        for (size_t i = 0; i < out.symlists.size(); ++i)
            if (s->symlists[i] != nullptr) out.symlists[i] = s->symlists[i];
        for (size_t i = 0; i < s->nframes; ++i) {
            const qlfi_frame &f = s->frames[i];
            out.frames.push_back({f.letter, std::string(reinterpret_cast<const char *>(f.payload), f.len)});
        }
        for (size_t i = 0; i < s->nmods; ++i) {
            const qlfi_mod &m = s->mods[i];
            modification &c = out.mods.emplace_back();
            c.kind = m.kind;
            c.index = m.index;
            if (m.name != nullptr) c.name = m.name;
            if (m.value != nullptr) c.value = m.value;
            if (m.body != nullptr) c.body.assign(reinterpret_cast<const char *>(m.body), m.body_len);
        }
        return out;
    }

    qlfi_harness *h_;
};

namespace detail {

// filter.hpp's own adapter makes the descriptor and the objects, so the
// harness runs exactly what serve() runs.
template <class F>
filter_desc descriptor_of() {
    vantle::detail::check_filter<F>();
    return vantle::detail::conversation<F>::descriptor();
}

}  // namespace detail

// A harness for the filter class F.
template <class F>
class harness : public basic_harness {
  public:
    // Each conversation's object is F(args...), made from copies the
    // harness keeps.
    template <class... Args>
    explicit harness(Args &&...args) : basic_harness(detail::descriptor_of<F>()) {
        using conv = vantle::detail::conversation<F>;
        if constexpr (requires { conv::maker; }) {
            using stored = std::tuple<std::decay_t<Args>...>;
            auto kept = std::make_shared<stored>(std::forward<Args>(args)...);
            if (conv::maker.make != nullptr) {
                end();
                throw error(errc::setup_failed,
                            "vantle::testing: another harness or serve() of this class runs");
            }
            kept_ = kept;
            conv::maker = {kept.get(), [](const void *state) {
                               return std::apply([](const auto &...a) { return std::make_unique<F>(a...); },
                                                 *static_cast<const stored *>(state));
                           }};
        } else {
            static_assert(sizeof...(Args) == 0, "this filter.hpp makes filter objects without arguments");
        }
    }
    ~harness() {
        // The conversation ends (and its object goes) while the maker is set.
        end();
        if constexpr (requires { vantle::detail::conversation<F>::maker; })
            vantle::detail::conversation<F>::maker = {};
    }

  private:
    std::shared_ptr<void> kept_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_HPP
