// vantle-tag: tags the Subject of mail from senders listed in a map, and
// adds a header counting the message's recipients.
//
//   vantle-tag unix:/run/tag.sock /etc/mail/tagged
//
// The map (made with qldb-tool) holds sender addresses and the tag to put in
// front of their Subject:  alice@example.org  [partner]
//
// Built against an installed tree with CMake (tag_filter/CMakeLists.txt) or
//   c++ -std=c++20 tag_filter.cc $(pkg-config --cflags --libs vantle qldb)
#include <qldb/map.hpp>
#include <vantle/filter.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

namespace {

std::string map_name;
std::mutex map_lock;  // a map is used by one thread at a time

// The tag for a sender, read from a map opened afresh so that a rebuilt
// list takes effect at once.
std::string tag_for(std::string_view sender) {
    if (sender.starts_with('<') && sender.ends_with('>')) sender = sender.substr(1, sender.size() - 2);
    std::lock_guard<std::mutex> g(map_lock);
    qldb::map m(map_name, qldb::access::read);
    return std::string(m.get(sender).value_or(""));
}

// Header names compare without regard to case.
bool same_letters(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// One object per conversation; a sender's lookup failing (an unreadable map)
// throws, which the library answers with a temporary failure.
class Tagger {
  public:
    static constexpr vantle::action actions = vantle::action::add_headers | vantle::action::change_headers;

    vantle::verdict on_mail(vantle::session &, std::string_view sender, std::span<const std::string_view>) {
        tag_ = tag_for(sender);
        rcpts_ = 0;
        return vantle::verdict::continue_;
    }
    vantle::verdict on_rcpt(vantle::session &, std::string_view, std::span<const std::string_view>) {
        ++rcpts_;
        return vantle::verdict::continue_;
    }
    vantle::verdict on_header(vantle::session &, std::string_view name, std::string_view value) {
        if (!subject_ && same_letters(name, "Subject")) subject_ = value;
        return vantle::verdict::continue_;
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
    map_name = argv[2];
    vantle::options o;
    o.name = "vantle-tag";
    o.connection = argv[1];
    o.remove_stale_socket = true;
    try {
        vantle::serve<Tagger>(o);
    } catch (const vantle::error &e) {
        std::fprintf(stderr, "vantle-tag: %s\n", e.what());
        return 1;
    }
    return 0;
}
