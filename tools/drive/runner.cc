#include "runner.h"

#include <string>

namespace drive {

namespace {

class Runner {
  public:
    Runner(Socket conn, const RunOptions &opts, std::FILE *out)
        : conn_(std::move(conn)), opts_(opts), out_(out) {}

    int run(const Script &script);

  private:
    void say(const std::string &line) {
        if (!opts_.quiet) std::fprintf(out_, "%s\n", line.c_str());
    }
    Clock::time_point deadline() const { return Clock::now() + std::chrono::seconds(opts_.timeout_s); }
    Response send(const Command &cmd);
    Response exchange(const Command &cmd, std::string_view payload);
    Response read_answer();
    void show(const Response &r);
    bool check(const Expectation &x, const Response &r, std::string &got);
    void print_difference(const Expectation &x, const Response &r);
    std::string describe(const Response &r) const;

    Socket conn_;
    RunOptions opts_;
    std::FILE *out_;
    uint32_t unanswered_steps_ = 0;  // no-reply flags the filter negotiated
    bool closed_ = false;
    int not_sent_ = 0;
    int broken_ = 0;
};

Response Runner::read_answer() {
    Response r;
    auto until = deadline();
    for (;;) {
        Frame f;
        ReadStatus st = read_frame(conn_, until, f);
        if (st == ReadStatus::timeout) {
            r.end = Response::End::timeout;
            return r;
        }
        if (st != ReadStatus::frame) {
            if (st == ReadStatus::too_long) {
                Event e;
                e.name = "malformed";
                e.detail = "frame length 0 or above " + std::to_string(kFrameMax);
                e.malformed = true;
                r.events.push_back(e);
            }
            conn_.reset();
            closed_ = true;
            r.end = Response::End::closed;
            return r;
        }
        Event e = decode_frame(f);
        if (e.name == "options" && !e.malformed) unanswered_steps_ = e.flags;
        // A filter may take long over a message; each progress note buys
        // it another full wait.
        if (e.name == "progress") until = deadline();
        // A replaced body arrives in pieces: show it as the one body it is.
        if (e.name == "body-replaced" && !r.events.empty() && r.events.back().name == "body-replaced")
            r.events.back().detail += e.detail;
        else
            r.events.push_back(std::move(e));
        if (r.events.back().final) {
            r.end = Response::End::reply;
            return r;
        }
    }
}

Response Runner::exchange(const Command &cmd, std::string_view payload) {
    Response r;
    if (closed_ || !write_frame(conn_, cmd.letter, payload, deadline())) {
        r.end = Response::End::not_sent;
        return r;
    }
    if (!cmd.answered || (unanswered_steps_ & cmd.no_reply_bit) != 0) return r;
    return read_answer();
}

Response Runner::send(const Command &cmd) {
    if (cmd.letter != vwire::cmd::body || cmd.payload.size() <= kChunkMax) {
        Response r = exchange(cmd, cmd.payload);
        if (r.end == Response::End::not_sent) {
            say("-> " + cmd.shown + "  (not sent: the connection is closed)");
            return r;
        }
        say("-> " + cmd.shown);
        if (cmd.answered && r.end == Response::End::unanswered)
            say("<- (no reply: the filter negotiated not to answer this step)");
        show(r);
        return r;
    }
    // A long body goes out in chunks, each answered on its own, as a mail
    // server sends it; any answer but continue ends the body early.
    say("-> " + cmd.shown);
    std::string_view rest = cmd.payload;
    size_t pieces = (rest.size() + kChunkMax - 1) / kChunkMax, n = 0;
    Response r;
    while (!rest.empty()) {
        std::string_view piece = rest.substr(0, kChunkMax);
        rest.remove_prefix(piece.size());
        r = exchange(cmd, piece);
        say("   chunk " + std::to_string(++n) + " of " + std::to_string(pieces) + ", " +
            std::to_string(piece.size()) + " bytes" +
            (r.end == Response::End::not_sent ? "  (not sent: the connection is closed)" : ""));
        if (r.end == Response::End::not_sent) return r;
        show(r);
        bool go_on = r.end == Response::End::unanswered ||
                     (r.end == Response::End::reply && r.events.back().name == "continue");
        if (!rest.empty() && !go_on) {
            say("   (rest of the body not sent)");
            break;
        }
    }
    return r;
}

std::string Runner::describe(const Response &r) const {
    std::string out;
    for (const auto &e : r.events) out += (out.empty() ? "" : "; ") + e.describe();
    std::string end;
    switch (r.end) {
        case Response::End::reply:
            break;
        case Response::End::unanswered:
            end = "no reply (the filter does not answer this command)";
            break;
        case Response::End::timeout:
            end = "nothing more within " + std::to_string(opts_.timeout_s) + " s";
            break;
        case Response::End::closed:
            end = "the connection closed";
            break;
        case Response::End::not_sent:
            end = "nothing (the command was not sent: the connection is closed)";
            break;
    }
    if (!end.empty()) out += (out.empty() ? "" : "; ") + end;
    return out;
}

void Runner::show(const Response &r) {
    for (const auto &e : r.events) {
        say("<- " + e.describe());
        if (e.malformed) ++broken_;
    }
    if (r.end == Response::End::timeout)
        say("<- (nothing within " + std::to_string(opts_.timeout_s) + " s)");
    else if (r.end == Response::End::closed)
        say("<- (the filter closed the connection)");
}

bool Runner::check(const Expectation &x, const Response &r, std::string &got) {
    bool held = false;
    const Event *reply = r.end == Response::End::reply ? &r.events.back() : nullptr;
    switch (x.kind) {
        case ExpectKind::reply:
            held = x.word == "none" ? reply == nullptr
                                    : reply && reply->name == x.word && x.pattern.matches(reply->detail);
            got = describe(r);
            break;
        case ExpectKind::event:
            for (const auto &e : r.events)
                if (!e.final && e.name == x.word && x.subject.matches(e.subject) &&
                    x.pattern.matches(e.detail))
                    held = true;
            got = describe(r);
            break;
        case ExpectKind::closed:
            if (!closed_ && wait_closed(conn_, deadline())) {
                conn_.reset();
                closed_ = true;
            }
            held = closed_;
            got = held ? "the connection closed"
                       : "the connection still open after " + std::to_string(opts_.timeout_s) + " s";
            break;
    }
    return held != x.negated;
}

// Beside the whole answer, each pattern and the text it was matched against,
// both quoted, so that a difference in a blank or a quote shows, and where
// the two first differ. Compared with the first event of the expected kind.
void Runner::print_difference(const Expectation &x, const Response &r) {
    if (x.kind == ExpectKind::closed || x.negated) return;
    auto compare = [&](const Pattern &p, const std::string &text) {
        if (p.empty()) return;
        std::fprintf(out_, "      expected: %s\n      actual:   \"%s\"\n", p.shown().c_str(),
                     printable(text).c_str());
        if (!p.matches(text)) std::fprintf(out_, "      %s\n", p.difference(text).c_str());
    };
    for (const auto &e : r.events) {
        if (e.name != x.word) continue;
        compare(x.subject, e.subject);
        compare(x.pattern, e.detail);
        return;
    }
}

// A missing reply or a closed connection is a surprise unless the script
// says it expects it, with "expect reply none" or "expect closed".
bool accounts_for(const Expectation &x, Response::End end) {
    if (x.negated) return false;
    if (end == Response::End::timeout) return x.kind == ExpectKind::reply && x.word == "none";
    return end == Response::End::closed && x.kind == ExpectKind::closed;
}

int Runner::run(const Script &script) {
    std::vector<Response> responses(script.steps.size());
    std::vector<bool> surprise(script.steps.size(), false);
    int failed = 0;
    for (size_t i = 0; i < script.steps.size(); ++i) {
        if (const auto *cmd = std::get_if<Command>(&script.steps[i])) {
            responses[i] = send(*cmd);
            if (responses[i].end == Response::End::not_sent) ++not_sent_;
            surprise[i] =
                responses[i].end == Response::End::timeout || responses[i].end == Response::End::closed;
            continue;
        }
        const auto &x = std::get<Expectation>(script.steps[i]);
        std::string got;
        if (check(x, responses[x.command], got)) {
            say("   ok: " + x.shown);
            if (accounts_for(x, responses[x.command].end)) surprise[x.command] = false;
        } else {
            ++failed;
            std::fprintf(out_, "   FAILED (line %d): %s\n      got: %s\n", x.line, x.shown.c_str(),
                         got.c_str());
            print_difference(x, responses[x.command]);
        }
    }
    int surprises = 0;
    for (size_t i = 0; i < script.steps.size(); ++i) {
        if (!surprise[i]) continue;
        ++surprises;
        const auto &cmd = std::get<Command>(script.steps[i]);
        std::fprintf(out_, "vantle-drive: line %d: %s: %s, and no expectation says so\n", cmd.line,
                     cmd.shown.c_str(), describe(responses[i]).c_str());
    }
    if (not_sent_ > 0)
        std::fprintf(out_, "vantle-drive: %d command%s not sent: the connection closed early\n", not_sent_,
                     not_sent_ == 1 ? "" : "s");
    if (broken_ > 0)
        std::fprintf(out_, "vantle-drive: %d frame%s from the filter did not make sense\n", broken_,
                     broken_ == 1 ? "" : "s");
    if (failed > 0)
        std::fprintf(out_, "vantle-drive: %d of %zu expectations failed\n", failed, script.expectations);
    else if (script.expectations == 1)
        std::fprintf(out_, "vantle-drive: the expectation held\n");
    else if (script.expectations > 1)
        std::fprintf(out_, "vantle-drive: all %zu expectations held\n", script.expectations);
    std::fflush(out_);
    return failed == 0 && not_sent_ == 0 && broken_ == 0 && surprises == 0 ? 0 : 1;
}

}  // namespace

int run_script(const Script &script, Socket conn, const RunOptions &opts, std::FILE *out) {
    Runner runner(std::move(conn), opts, out);
    return runner.run(script);
}

}  // namespace drive
