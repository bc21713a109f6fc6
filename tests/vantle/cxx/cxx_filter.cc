// C++ filters served by vantle::serve, for the tests: each reports on standard
// output what its objects see and do, one line at a time, so that a test in
// another process can follow the life of every object.
//
//   cxx_filter full|sparse|answers CONNECTION-SPEC
#include <vantle/filter.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

std::mutex out_lock;

// The lock spans write and flush, so lines from concurrent conversations don't mix. Without the
// flush a piped stdout would hold lines back, and a test waiting for one would time out.
void say(const std::string &line) {
    std::lock_guard<std::mutex> g(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Only ever goes up, so a number is not reused: after #1 is deleted the next object is #2.
std::atomic<int> objects{0};

// Counts its objects, and answers and modifies as the test's addresses ask.
class Full {
  public:
    // Quarantine is left out on purpose: the call in on_eom relies on being refused for lack of
    // it.
    static constexpr vantle::action actions = vantle::action::add_headers | vantle::action::change_headers;

    // The increment returns the new value in one atomic step, so objects made at the same time on
    // different threads still get distinct ids, starting at 1.
    Full() : id_(++objects) { say("new " + tag()); }
    ~Full() { say("delete " + tag()); }
    // A copy would share its source's id and print a second "delete" line for it, breaking the one
    // new, one delete pairing that the tests compare.
    Full(const Full &) = delete;
    Full &operator=(const Full &) = delete;

    vantle::verdict on_connect(vantle::session &, std::string_view host, const sockaddr *addr) {
        say("connect " + tag() + " " + std::string(host) + (addr != nullptr ? " addr" : " no-addr"));
        return vantle::verdict::continue_;
    }
    vantle::verdict on_helo(vantle::session &, std::string_view helo) {
        say("helo " + tag() + " " + std::string(helo));
        return vantle::verdict::continue_;
    }
    vantle::verdict on_mail(vantle::session &, std::string_view from,
                            std::span<const std::string_view> args) {
        std::string line = "mail " + tag() + " " + std::string(from);
        for (auto a : args) line += " [" + std::string(a) + "]";
        say(line);
        return vantle::verdict::continue_;
    }
    // The address picks the outcome. Each special case leaves before the count at the end, so
    // after <reject@...>, <busy@...> and <bob@...> rcpts_ is 1.
    vantle::verdict on_rcpt(vantle::session &s, std::string_view rcpt, std::span<const std::string_view>) {
        say("rcpt " + tag() + " " + std::string(rcpt));
        if (rcpt == "<throw@example.org>") throw std::runtime_error("no route for " + std::string(rcpt));
        // Not derived from std::exception, so there is no what() to log; the library writes a
        // fixed text instead.
        if (rcpt == "<throw-int@example.org>") throw 42;
        if (rcpt == "<early@example.org>") s.add_header("X-Early", "1");  // not in on_eom: throws
        if (rcpt == "<reject@example.org>") {
            // Sets only the text; the verdict returned next sends it. The code's first digit has
            // to match that verdict: 5 for reject, 4 for tempfail.
            s.reply("550", "5.7.1", "not here");
            return vantle::verdict::reject;
        }
        if (rcpt == "<busy@example.org>") {
            // Goes out as one reply with the code repeated on both lines, "452-4.2.2 mailbox full"
            // and then "452 4.2.2 try tomorrow".
            s.reply_lines("452", "4.2.2", {"mailbox full", "try tomorrow"});
            return vantle::verdict::tempfail;
        }
        ++rcpts_;
        return vantle::verdict::continue_;
    }
    vantle::verdict on_data(vantle::session &) { return vantle::verdict::continue_; }
    vantle::verdict on_header(vantle::session &, std::string_view name, std::string_view value) {
        say("header " + tag() + " " + std::string(name) + "=" + std::string(value));
        return vantle::verdict::continue_;
    }
    vantle::verdict on_eoh(vantle::session &) { return vantle::verdict::continue_; }
    vantle::verdict on_body(vantle::session &, std::span<const std::byte> chunk) {
        // The body may come in several chunks, so the sizes are summed: 3000 bytes and then
        // "tail\r\n" give 3006.
        body_ += chunk.size();
        return vantle::verdict::continue_;
    }
    vantle::verdict on_eom(vantle::session &s) {
        auto id = s.macro("i");
        say("eom " + tag() + " rcpts=" + std::to_string(rcpts_) + " body=" + std::to_string(body_) +
            " i=" + std::string(id.value_or("(none)")));
        s.add_header("X-Rcpts", std::to_string(rcpts_));
        s.change_header("Subject", 1, "[seen] hello");
        // Caught here so that the step still returns its verdict; an exception leaving on_eom
        // would turn the answer into a temporary failure.
        try {
            s.quarantine("held");
        } catch (const vantle::error &e) {
            say("refused " + std::to_string(static_cast<int>(e.code())) + " " + e.what());
        }
        return vantle::verdict::continue_;
    }
    // Ends the message, not the object: the same id goes on with the next message, so the counts
    // are printed first and then cleared. A connection dropped inside a message also gets here,
    // before the destructor.
    void on_abort(vantle::session &) {
        say("abort " + tag() + " rcpts=" + std::to_string(rcpts_));
        rcpts_ = 0;
        body_ = 0;
    }
    vantle::verdict on_unknown(vantle::session &, std::string_view cmd) {
        say("unknown " + tag() + " " + std::string(cmd));
        return vantle::verdict::reject;
    }

  private:
    // Appended rather than "#" + ...: gcc 12 at -O3 warns of an overlapping
    // copy inside std::string for that form (-Wrestrict).
    std::string tag() const {
        std::string t(1, '#');
        t += std::to_string(id_);
        return t;
    }
    int id_;
    int rcpts_ = 0;
    size_t body_ = 0;
};

// Defines two steps and declares no action.
class Sparse {
  public:
    vantle::verdict on_rcpt(vantle::session &, std::string_view rcpt, std::span<const std::string_view>) {
        say("rcpt " + std::string(rcpt));
        return vantle::verdict::continue_;
    }
    // With no action declared add_header throws; catching it lets the accept go out and puts the
    // reason on standard output.
    vantle::verdict on_eom(vantle::session &s) {
        try {
            s.add_header("X-Sparse", "1");
        } catch (const vantle::error &e) {
            say("refused " + std::to_string(static_cast<int>(e.code())) + " " + e.what());
        }
        return vantle::verdict::accept;
    }
};

// Settings the answers filter gets through its factory, not from globals.
struct Settings {
    std::string banned_helo;
};

// Answers that carry their text, steps that only look (void), the client's
// address, and objects made by a factory.
class Answers {
  public:
    explicit Answers(const Settings &settings) : settings_(settings) {}

    vantle::verdict on_connect(vantle::session &, std::string_view host, const vantle::address &client) {
        // Indexed by the numeric value of the family, so the names must stay in the enum's order,
        // with one entry for each value.
        constexpr const char *kFamilies[] = {"none", "inet", "inet6", "local"};
        say("connect " + std::string(host) + " " + kFamilies[static_cast<int>(client.family())] + " [" +
            client.text() + "] " + std::to_string(client.port()) + (client.is_loopback() ? " loopback" : ""));
        return vantle::verdict::continue_;
    }
    // The answer type takes either a verdict with its text or a bare verdict, so both returns
    // below fit.
    vantle::answer on_helo(vantle::session &, std::string_view helo) {
        if (helo == settings_.banned_helo) return vantle::reject("550", "5.7.1", "go away");
        return vantle::verdict::continue_;
    }
    // Returning void, this step cannot answer. Its exception surfaces at the next answered step,
    // normally on_rcpt, as a temporary failure, and the 550 text set before the throw is dropped.
    void on_mail(vantle::session &s, std::string_view sender, std::span<const std::string_view>) {
        if (sender == "<throw@example.org>") {
            s.reply("550", "5.7.1", "left by on_mail");
            throw std::runtime_error("sender lookup failed");
        }
    }
    vantle::answer on_rcpt(vantle::session &s, std::string_view rcpt, std::span<const std::string_view>) {
        if (rcpt == "<unknown@example.org>") return vantle::reject("550", "5.1.1", "no such user");
        if (rcpt == "<full@example.org>")
            return vantle::tempfail("452", "4.2.2", {"mailbox full", "try tomorrow"});
        // A 4xx code does not fit a reject, so this ends as an exception of the step: the client
        // gets a temporary failure without this text.
        if (rcpt == "<wrong-code@example.org>")
            return vantle::reject("451", "4.3.0", "a 4xx code cannot reject");
        if (rcpt == "<first@example.org>") {
            s.reply("550", "5.7.1", "first is refused");
            throw std::runtime_error("first recipient failed");
        }
        if (rcpt == "<second@example.org>") return vantle::verdict::reject;
        return vantle::verdict::continue_;
    }
    // The throw comes before the count: Subject, X-Throw and To give headers_ 2.
    void on_header(vantle::session &, std::string_view name, std::string_view) {
        if (name == "X-Throw") throw std::runtime_error("header step failed");
        ++headers_;
    }
    // Empty but needed: defining it keeps the body step in the negotiation, as one that is not
    // answered.
    void on_body(vantle::session &, std::span<const std::byte>) {}
    // Runs even if an earlier void step failed; its line is printed, but the library then replaces
    // the verdict with a temporary failure. The count restarts for the next message.
    vantle::verdict on_eom(vantle::session &) {
        say("eom headers=" + std::to_string(headers_));
        headers_ = 0;
        return vantle::verdict::continue_;
    }

  private:
    // A reference, not a copy: the Settings in main must outlive every Answers object.
    const Settings &settings_;
    int headers_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s full|sparse|answers CONNECTION-SPEC\n", argv[0]);
        return 2;
    }
    vantle::options o;
    o.name = "cxx";
    o.connection = argv[2];
    o.timeout = 30;
    // Library lines go through say as well, so they keep their place among the lines of the steps
    // and carry the "log " prefix and priority that tests select by.
    o.log = [](int priority, std::string_view line) {
        say("log " + std::to_string(priority) + " " + std::string(line));
    };
    try {
        // Declared ahead of the serve call, which blocks until the filter stops, so the factory's
        // reference stays valid throughout.
        Settings settings{"banned.example.net"};
        if (std::string(argv[1]) == "sparse")
            vantle::serve<Sparse>(o);
        else if (std::string(argv[1]) == "answers")
            vantle::serve(o, [&settings] { return Answers(settings); });
        else
            vantle::serve<Full>(o);
    } catch (const vantle::error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // Reached only when serve returns normally; a vantle::error exits with 1 and wrong usage with
    // 2.
    say("stopped");
    return 0;
}
