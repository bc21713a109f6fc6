// <vantle/filter.hpp>, part of: what a step answers, and the errors of the
// C++ interface. Include <vantle/filter.hpp>, not this file.
#ifndef VANTLE_FILTER_VERDICT_HPP
#define VANTLE_FILTER_VERDICT_HPP

#include <vantle/vantle.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

enum class errc : int {
    action_not_declared = 1,  // a modification whose action the class did not declare
    not_in_eom,               // a modification outside on_eom
    invalid_argument,         // a text the call cannot carry (a NUL byte, an index of 0, a wrong code)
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

// What the mail server is told after a step.
enum class verdict : int {
    continue_ = R_CONTINUE,  // go on
    reject = R_REJECT,       // reject the message (or this recipient)
    discard = R_DISCARD,     // accept, then throw the message away
    accept = R_ACCEPT,       // accept without further filtering
    tempfail = R_TEMPFAIL,   // temporary failure
    skip = R_SKIP,           // skip the rest of this kind of step (body chunks)
};

// A verdict together with the reply text that goes out with it, made by
// vantle::reject or vantle::tempfail:
//
//   return vantle::reject("550", "5.7.1", "no such user");
//   return vantle::tempfail("451", "4.3.0", {"the list is being rebuilt", "try again soon"});
//
// A step declared to return answer may also return a plain verdict. The text
// is set when the step returns, in place of any text session::reply set
// before, so a verdict and its text cannot drift apart.
class answer {
  public:
    static constexpr size_t kMaxLines = 32;

    answer(verdict v) noexcept : verdict_(v) {}  // NOLINT: a plain verdict is an answer without text

    [[nodiscard]] verdict result() const noexcept { return verdict_; }
    [[nodiscard]] bool has_text() const noexcept { return !lines_.empty(); }
    // "550", "5.7.1" (may be empty) and the text's lines (one unless the
    // text spans several); all empty without text.
    [[nodiscard]] const std::string &code() const noexcept { return code_; }
    [[nodiscard]] const std::string &xcode() const noexcept { return xcode_; }
    [[nodiscard]] std::span<const std::string> lines() const noexcept { return lines_; }

  private:
    friend struct answer_maker;
    // The code's first digit must be the verdict's (5 for reject, 4 for
    // tempfail): a text that does not fit its verdict would otherwise wait
    // in the conversation and go out with a later one.
    answer(verdict v, char digit, const char *who, std::string_view code, std::string_view xcode,
           std::span<const std::string_view> lines)
        : verdict_(v), code_(code), xcode_(xcode) {
        if (code.size() != 3 || code[0] != digit)
            throw error(errc::invalid_argument,
                        std::string(who) + ": the reply code is three digits beginning with " + digit);
        if (lines.empty() || lines.size() > kMaxLines)
            throw error(errc::invalid_argument, std::string(who) + ": 1 to 32 lines are allowed");
        lines_.assign(lines.begin(), lines.end());
    }

    verdict verdict_;
    std::string code_, xcode_;
    std::vector<std::string> lines_;
};

// vantle::reject and vantle::tempfail: an answer from a reply code, an
// enhanced code (may be empty) and one text line or 1 to 32 of them.
struct answer_maker {
    verdict result;
    char digit;
    const char *name;

    answer operator()(std::string_view code, std::string_view xcode,
                      std::span<const std::string_view> lines) const {
        return answer(result, digit, name, code, xcode, lines);
    }
    answer operator()(std::string_view code, std::string_view xcode, std::string_view text) const {
        return (*this)(code, xcode, std::span<const std::string_view>(&text, 1));
    }
    answer operator()(std::string_view code, std::string_view xcode,
                      std::initializer_list<std::string_view> lines) const {
        return (*this)(code, xcode, std::span<const std::string_view>(lines.begin(), lines.size()));
    }
};

inline constexpr answer_maker reject{verdict::reject, '5', "reject"};
inline constexpr answer_maker tempfail{verdict::tempfail, '4', "tempfail"};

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

}  // namespace vantle

#endif
