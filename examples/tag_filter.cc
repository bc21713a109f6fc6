// vantle-tag: tags the Subject of mail from senders listed in a map, and
// adds a header counting the message's recipients. Mail from a loopback
// client (submitted on this host) is counted but never tagged.
//
//   vantle-tag unix:/run/tag.sock /etc/mail/tagged
//
// The map (made with qldb-tool) holds sender addresses and the tag to put in
// front of their Subject:  alice@example.org  [partner]
// A rebuilt map is in force from the next message on.
//
// Built against an installed tree with CMake (tag_filter/CMakeLists.txt) or
//   c++ -std=c++20 tag_filter.cc $(pkg-config --cflags --libs vantle qldb)
#include <qldb/map.hpp>
#include <vantle/filter.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace {

// Header names compare without regard to case.
bool same_letters(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// One object per conversation, all sharing the one map reader. A sender's
// lookup failing (an unreadable map) throws, which the library answers with
// a temporary failure. Counting recipients and collecting the Subject need
// no answer: those steps return void, so the mail server does not wait for
// them.
class Tagger {
  public:
    static constexpr vantle::action actions = vantle::action::add_headers | vantle::action::change_headers;

    explicit Tagger(qldb::reader &tags) : tags_(tags) {}

    vantle::verdict on_connect(vantle::session &, std::string_view, const vantle::address &client) {
        local_ = client.is_loopback();
        return vantle::verdict::continue_;
    }
    vantle::verdict on_mail(vantle::session &, std::string_view sender, std::span<const std::string_view>) {
        reset();
        if (sender.starts_with('<') && sender.ends_with('>')) sender = sender.substr(1, sender.size() - 2);
        if (!local_) tag_ = tags_.get(sender).value_or("");
        return vantle::verdict::continue_;
    }
    void on_rcpt(vantle::session &, std::string_view, std::span<const std::string_view>) { ++rcpts_; }
    void on_header(vantle::session &, std::string_view name, std::string_view value) {
        if (!subject_ && same_letters(name, "Subject")) subject_ = value;
    }
    vantle::verdict on_eom(vantle::session &s) {
        if (!tag_.empty() && subject_) s.change_header("Subject", 1, tag_ + " " + *subject_);
        s.add_header("X-Recipients", std::to_string(rcpts_));
        reset();
        return vantle::verdict::continue_;
    }
    void on_abort(vantle::session &) { reset(); }

  private:
    void reset() {
        tag_.clear();
        subject_.reset();
        rcpts_ = 0;
    }
    qldb::reader &tags_;
    bool local_ = false;
    std::string tag_;
    std::optional<std::string> subject_;
    int rcpts_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CONNECTION-SPEC MAP\n", argv[0]);
        return 2;
    }
    vantle::options o;
    o.name = "vantle-tag";
    o.connection = argv[1];
    try {
        qldb::reader tags(argv[2]);
        vantle::serve(o, [&tags] { return Tagger(tags); });
    } catch (const qldb::error &e) {
        std::fprintf(stderr, "vantle-tag: cannot start: %s\n", e.what());
        return 1;
    } catch (const vantle::error &e) {
        std::fprintf(stderr, "%s\n", e.what());  // the library's line: "vantle-tag: cannot bind ..."
        return 1;
    }
    return 0;
}
