// <vantle/filter.hpp>, part of: the conversation as a step sees it.
// Include <vantle/filter.hpp>, not this file.
#ifndef VANTLE_FILTER_SESSION_HPP
#define VANTLE_FILTER_SESSION_HPP

#include <vantle/filter/verdict.hpp>
#include <vantle/vantle.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vantle {

namespace detail {
template <class F>
struct conversation;
}

// The conversation as a step sees it: replies, macros, modifications.
class session {
  public:
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    // The reply text sent with the step's reject (code 5xx) or tempfail
    // (4xx) instead of the bare verdict: "code xcode text". xcode and text
    // may be empty. Returning vantle::reject(...) or vantle::tempfail(...)
    // says the same in one place; a text that no verdict of this step used
    // waits for a later one, unless the step throws.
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

    // Sets the text an answer carries; a plain verdict leaves any text set
    // with reply() in place.
    void apply(const answer &a) {
        if (!a.has_text()) return;
        std::vector<std::string_view> lines(a.lines().begin(), a.lines().end());
        if (lines.size() == 1)
            reply(a.code(), a.xcode(), lines.front());
        else
            reply_lines(a.code(), a.xcode(), std::span<const std::string_view>(lines));
    }

    // A text left by a step that did not get the verdict it was meant for
    // must not go out with a later one.
    void drop_reply() noexcept { (void)qlfi_clearreply(ctx_); }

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

}  // namespace vantle

#endif
