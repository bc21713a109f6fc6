// The patterns of expectations. A pattern written =TEXT or ="TEXT" is the
// text itself, compared byte for byte and with case. Any other pattern is a
// shell-style pattern matched without regard to case: '*' stands for any
// text, '?' for one character, '[...]' for one character of a set, and a
// backslash makes the next character stand for itself. A pattern enclosed
// whole in "..." or '...' is the text between the quotes. In both kinds \r,
// \n and \t stand for the bytes the transcript shows that way; in =TEXT also
// \xNN for any byte and \\ for a backslash.
#ifndef TOOLS_DRIVE_PATTERN_H
#define TOOLS_DRIVE_PATTERN_H

#include <string>
#include <string_view>

namespace drive {

class Pattern {
  public:
    enum class Kind { any, glob, literal };

    Pattern() = default;
    // From the script's text; an empty text matches anything.
    static Pattern parse(std::string_view written);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool empty() const { return kind_ == Kind::any; }
    [[nodiscard]] bool matches(std::string_view text) const;
    // The pattern as the transcript shows it: quoted, escaped, with its '='
    // when it is literal.
    [[nodiscard]] std::string shown() const;
    // For a text it does not match: where the two first differ, with the
    // bytes around that place, escaped.
    [[nodiscard]] std::string difference(std::string_view text) const;

  private:
    Kind kind_ = Kind::any;
    std::string text_;
};

}  // namespace drive

#endif
