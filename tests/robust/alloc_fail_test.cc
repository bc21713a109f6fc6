// Every allocation of a whole conversation may fail. A filter process (a fork
// of this program, with the library's allocator and operator new counting)
// serves one full conversation: negotiation with symbol lists, macros at
// every stage, two recipients, headers, body, every modification, reply
// texts, quit. The first run counts the allocations; then one run per
// allocation makes exactly that one fail. Each run must end in one of the
// outcomes vantle.h lists (the connection ends, a call returns its error,
// a stage's macros are missing), never with a wrong reply or a wrong value
// handed to the filter, and the filter process must end with no descriptor
// left open (checked by the process itself) and no leak (sanitizer build).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <vantle/vantle.h>

#include "alloc_seam.h"
#include "internal/log.h"
#include "internal/transport.h"
#include "mta_peer.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Exit statuses of the filter process.
constexpr int kServed = 0;        // qlfi_main returned 0 after the stop
constexpr int kMainFailed = 10;   // qlfi_main returned -1 (its documented error)
constexpr int kFdLeft = 11;       // a descriptor was left open
constexpr int kWrongValue = 12;   // a callback saw a wrong argument or macro
constexpr int kSetupFailed = 13;  // registration or socket, before counting

// ---- The filter (runs in the child) ----------------------------------------

std::atomic<bool> saw_wrong{false};

void expect(bool ok) {
    if (!ok) saw_wrong = true;
}
// A macro may be missing (its stage's allocation failed), never wrong.
void expect_macro(filter_ctx *ctx, const char *name, const char *want) {
    const char *v = qlfi_getsymval(ctx, name);
    expect(v == nullptr || strcmp(v, want) == 0);
}
void expect_args(char **argv, const char *first, const char *second) {
    expect(argv != nullptr && argv[0] != nullptr && strcmp(argv[0], first) == 0);
    if (argv == nullptr || argv[0] == nullptr) return;
    expect(second == nullptr ? argv[1] == nullptr
                             : argv[1] != nullptr && strcmp(argv[1], second) == 0 && argv[2] == nullptr);
}

int f_negotiate(filter_ctx *ctx, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long *,
                unsigned long *, unsigned long *, unsigned long *) {
    // A list that cannot be stored refuses the negotiation: the connection ends.
    if (qlfi_setsymlist(ctx, MACRO_CONNECT, "j {daemon_name}") != 0 ||
        qlfi_setsymlist(ctx, MACRO_RCPT, "{rcpt_addr} {rcpt_mailer}") != 0 ||
        qlfi_setsymlist(ctx, MACRO_EOM, "{msg_id} {i} {auth_authen}") != 0)
        return R_TEMPFAIL;
    return R_ALL_OPTS;
}
int f_connect(filter_ctx *ctx, char *host, struct sockaddr *addr) {
    expect(strcmp(host, "client.example") == 0 && addr != nullptr && addr->sa_family == AF_INET);
    expect_macro(ctx, "j", "mx.example");
    static int priv;
    return qlfi_setpriv(ctx, &priv) == 0 ? R_CONTINUE : R_TEMPFAIL;
}
int f_helo(filter_ctx *ctx, char *helo) {
    expect(strcmp(helo, "client.example") == 0);
    expect_macro(ctx, "tls_version", "TLSv1.3");
    return R_CONTINUE;
}
int f_unknown(filter_ctx *ctx, const char *cmd) {
    expect(strcmp(cmd, "HELP me") == 0);
    expect_macro(ctx, "j", "mx.example");
    return R_CONTINUE;
}
int f_sender(filter_ctx *ctx, char **argv) {
    expect_args(argv, "<alice@example.com>", "SIZE=10");
    expect_macro(ctx, "mail_addr", "alice@example.com");
    return R_CONTINUE;
}
int f_rcpt(filter_ctx *ctx, char **argv) {
    if (argv[0] != nullptr && strcmp(argv[0], "<bad@example.com>") == 0) {
        expect_args(argv, "<bad@example.com>", nullptr);
        expect_macro(ctx, "rcpt_addr", "bad@example.com");
        // The text could not be stored: the filter falls back to a
        // temporary failure, which the test accepts in its place.
        return qlfi_setreply(ctx, "550", "5.1.1", "no such user here, sorry") == 0 ? R_REJECT : R_TEMPFAIL;
    }
    expect_args(argv, "<bob@example.com>", "NOTIFY=NEVER");
    expect_macro(ctx, "rcpt_addr", "bob@example.com");
    return R_CONTINUE;
}
int f_data(filter_ctx *ctx) {
    expect_macro(ctx, "i", "4AB3C2D1");
    expect_macro(ctx, "rcpt_addr", "bad@example.com");
    return R_CONTINUE;
}
int f_header(filter_ctx *ctx, char *name, char *value) {
    expect((strcmp(name, "Subject") == 0 && strcmp(value, "a test message") == 0) ||
           (strcmp(name, "From") == 0 && strcmp(value, "alice@example.com") == 0));
    expect_macro(ctx, "i", "4AB3C2D1");
    return R_CONTINUE;
}
int f_eoh(filter_ctx *ctx) {
    expect_macro(ctx, "hdrs", "2");
    return R_CONTINUE;
}
constexpr size_t kLargeChunk = 20000;
int f_body(filter_ctx *, unsigned char *chunk, size_t len) {
    expect((len == 17 && memcmp(chunk, "the body, line 1\n", len) == 0) ||
           (len == kLargeChunk && std::all_of(chunk, chunk + len, [](unsigned char c) { return c == 'x'; })));
    return R_CONTINUE;
}
int f_eom(filter_ctx *ctx) {
    expect_macro(ctx, "msg_id", "<m1@mx.example>");
    expect_macro(ctx, "j", "mx.example");
    static const unsigned char body[] = "a replaced body of some length\r\n";
    // Each call either sends its request or fails and sends nothing; the
    // filter stops at the first failure. The verdict is a temporary failure
    // either way: with the multi-line text once everything went out, bare
    // when the text was never set.
    (void)(qlfi_addheader(ctx, "X-Checked-By", "the allocation failure test") == 0 &&
           qlfi_chgheader(ctx, "Subject", 0, "a changed subject line") == 0 &&
           qlfi_insheader(ctx, 0, "X-First-Header", "inserted at the top") == 0 &&
           qlfi_addrcpt(ctx, "<carol@example.com>") == 0 &&
           qlfi_addrcpt_par(ctx, "<dave@example.com>", "NOTIFY=SUCCESS,FAILURE") == 0 &&
           qlfi_delrcpt(ctx, "<bob@example.com>") == 0 &&
           qlfi_chgfrom(ctx, "<eve@example.com>", "SIZE=20 BODY=8BITMIME") == 0 &&
           qlfi_replacebody(ctx, body, sizeof body - 1) == 0 && qlfi_progress(ctx) == 0 &&
           qlfi_quarantine(ctx, "held for a closer look by the test") == 0 &&
           qlfi_setmlreply(ctx, "451", "4.7.1", "first line of the reply", "second line of the reply",
                           nullptr) == 0);
    return R_TEMPFAIL;
}
int f_abort(filter_ctx *) {
    return R_CONTINUE;
}
int f_close(filter_ctx *ctx) {
    // Connect may have failed before setting it.
    (void)qlfi_setpriv(ctx, nullptr);
    return R_CONTINUE;
}

std::set<std::string> open_descriptors() {
    std::set<std::string> fds;
    if (DIR *dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent *e = readdir(dir))
            if (e->d_name[0] != '.' && atoi(e->d_name) != own) fds.insert(e->d_name);
        closedir(dir);
    }
    return fds;
}

void quiet_log(int, const char *) {}

// The filter process: serves until SIGTERM, then checks its descriptors and
// exits; the sanitizer's leak check runs at that exit.
[[noreturn]] void serve(const std::string &spec, long fail_at, int report_fd) {
    // Blocked before any thread exists, as vantle.h asks; a SIGTERM that
    // arrives after a failed qlfi_main then stays pending and harmless.
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    va_log_set_sink(quiet_log);

    filter_desc d{};
    d.xxfi_name = const_cast<char *>("allocfail");
    d.xxfi_version = QLFI_VERSION;
    d.xxfi_flags = QLFI_ADDHDRS | QLFI_CHGBODY | QLFI_ADDRCPT | QLFI_DELRCPT | QLFI_CHGHDRS |
                   QLFI_QUARANTINE | QLFI_CHGFROM | QLFI_ADDRCPT_PAR | QLFI_SETSYMLIST;
    d.xxfi_connect = f_connect;
    d.xxfi_helo = f_helo;
    d.xxfi_sender = f_sender;
    d.xxfi_rcpt = f_rcpt;
    d.xxfi_header = f_header;
    d.xxfi_eoh = f_eoh;
    d.xxfi_body = f_body;
    d.xxfi_eom = f_eom;
    d.xxfi_abort = f_abort;
    d.xxfi_close = f_close;
    d.xxfi_unrecognised = f_unknown;
    d.xxfi_data = f_data;
    d.xxfi_negotiate = f_negotiate;
    if (qlfi_register(&d) != 0 || qlfi_setconn(spec.c_str()) != 0) _exit(kSetupFailed);
    // The run state's wake-up pipes live as long as the process: made now,
    // they are part of the baseline.
    if (!va_run_prepare()) _exit(kSetupFailed);
    va_run_reset();
    const std::set<std::string> before = open_descriptors();
    if (qlfi_opensocket(1) != 0) _exit(kSetupFailed);

    alloc_seam::arm(fail_at);
    char ready = 'r';
    if (write(report_fd, &ready, 1) != 1) _exit(kSetupFailed);
    const int rc = qlfi_main();
    alloc_seam::disarm();
    long counts[2] = {alloc_seam::counted(), alloc_seam::counted_by_library_calls()};
    if (write(report_fd, counts, sizeof counts) != sizeof counts) _exit(kSetupFailed);
    close(report_fd);

    int status = rc == 0 ? kServed : kMainFailed;
    std::set<std::string> after = open_descriptors();
    after.insert(std::to_string(report_fd));
    if (after != before) {
        for (const std::string &fd : after)
            if (before.count(fd) == 0) fprintf(stderr, "descriptor %s left open\n", fd.c_str());
        status = kFdLeft;
    }
    if (saw_wrong) status = kWrongValue;
    exit(status);
}

// ---- The mail server's side (runs in the test) -----------------------------

// A command, and how its replies may differ from the counting run's.
enum class alt { none, tempfail, mods_then_tempfail };
struct step {
    char letter;
    std::string payload;
    alt alternative = alt::none;
};

std::string connect_payload() {
    std::string p = vt::strs({"client.example"});
    p.push_back('4');
    p.append("\x00\x19", 2);
    return p + vt::strs({"192.0.2.7"});
}

std::vector<step> conversation() {
    using vt::strs;
    return {
        {'O', vt::optneg(6, 0x1ff, 0)},
        {'D', "C" + strs({"j", "mx.example", "{daemon_name}", "MTA"})},
        {'C', connect_payload()},
        {'D', "H" + strs({"{tls_version}", "TLSv1.3"})},
        {'H', strs({"client.example"})},
        // Without its NUL: the library hands the callback a copy.
        {'U', "HELP me"},
        {'D', "M" + strs({"{mail_addr}", "alice@example.com", "{mail_mailer}", "esmtp"})},
        {'M', strs({"<alice@example.com>", "SIZE=10"})},
        {'D', "R" + strs({"{rcpt_addr}", "bob@example.com", "{rcpt_mailer}", "local"})},
        {'R', strs({"<bob@example.com>", "NOTIFY=NEVER"})},
        {'D', "R" + strs({"{rcpt_addr}", "bad@example.com", "{rcpt_mailer}", "local"})},
        {'R', strs({"<bad@example.com>"}), alt::tempfail},
        {'D', "T" + strs({"i", "4AB3C2D1"})},
        {'T', ""},
        {'L', strs({"Subject", "a test message"})},
        {'L', strs({"From", "alice@example.com"})},
        {'D', "N" + strs({"{hdrs}", "2"})},
        {'N', ""},
        {'B', "the body, line 1\n"},
        // Larger than the connection's read buffer: a block of its own.
        {'B', std::string(kLargeChunk, 'x')},
        {'D', "E" + strs({"{msg_id}", "<m1@mx.example>", "{auth_authen}", "alice"})},
        {'E', "", alt::mods_then_tempfail},
        {'Q', ""},
    };
}

bool is_verdict(char letter) {
    return std::strchr("cyrtadsO", letter) != nullptr;
}

struct run_result {
    std::vector<std::vector<vt::Frame>> replies;  // per step played
    bool ended_early = false;                     // the filter hung up
    std::string trouble;                          // a hang or a failed send
    int status = -1;                              // the filter process's exit status
    long allocations = -1, library_allocations = -1;
};

// The frames answering one command: none for 'D' and 'Q', else up to the
// verdict. Returns false when the connection ended first.
bool read_replies(vt::MtaPeer &peer, char letter, std::vector<vt::Frame> *out, std::string *trouble) {
    if (letter == 'D' || letter == 'Q') return true;
    for (;;) {
        // A hang-up shows as end of file or as a reset (the filter closed
        // with commands unread); only silence is trouble.
        pollfd p{peer.fd(), POLLIN, 0};
        if (poll(&p, 1, 20000) == 0) {
            *trouble = std::string("no reply to '") + letter + "' in 20 s";
            return false;
        }
        auto f = peer.read(20000);
        if (!f) return false;
        out->push_back(*f);
        if (is_verdict(f->letter)) return true;
    }
}

// Waits for the child with a deadline; SIGKILL after it.
int reap(pid_t pid) {
    auto deadline = clock_type::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (clock_type::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

run_result run(const std::string &dir, long fail_at) {
    run_result r;
    const std::string path = dir + "/f.sock";
    int report[2];
    if (pipe(report) != 0) {
        r.trouble = "pipe";
        return r;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        serve("unix:" + path, fail_at, report[1]);
    }
    close(report[1]);
    char ready = 0;
    if (pid < 0 || read(report[0], &ready, 1) != 1) {
        r.trouble = "the filter process did not start";
    } else if (auto peer = vt::MtaPeer::connect_to("unix:" + path, 5000); !peer) {
        // qlfi_main failed before listening: no conversation.
        r.ended_early = true;
    } else {
        for (const step &s : conversation()) {
            r.replies.emplace_back();
            if (!peer->send(s.letter, s.payload) ||
                !read_replies(*peer, s.letter, &r.replies.back(), &r.trouble)) {
                r.ended_early = true;
                break;
            }
        }
        if (!r.ended_early && !peer->closed(20000)) r.trouble = "connection open after quit";
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        long counts[2];
        if (read(report[0], counts, sizeof counts) == sizeof counts) {
            r.allocations = counts[0];
            r.library_allocations = counts[1];
        }
        r.status = reap(pid);
    }
    close(report[0]);
    return r;
}

// Whether got, the replies to one command, is one the outcomes allow given
// the counting run's replies ref.
bool allowed(const step &s, const std::vector<vt::Frame> &ref, const std::vector<vt::Frame> &got, bool last) {
    if (got == ref) return true;
    // The last command played may have lost its replies to the hang-up.
    auto prefix_of_ref = [&] {
        return got.size() < ref.size() && std::equal(got.begin(), got.end(), ref.begin());
    };
    if (last && prefix_of_ref()) return true;
    const vt::Frame tempfail{'t', ""};
    if (s.alternative == alt::tempfail) return got == std::vector<vt::Frame>{tempfail};
    if (s.alternative == alt::mods_then_tempfail) {
        if (got.empty() || !(got.back() == tempfail)) return last && prefix_of_ref();
        return got.size() <= ref.size() && std::equal(got.begin(), got.end() - 1, ref.begin());
    }
    return false;
}

std::string describe(const std::vector<vt::Frame> &frames) {
    std::string out;
    for (const auto &f : frames)
        out += std::string(1, f.letter) + "(" + std::to_string(f.payload.size()) + ") ";
    return out;
}

TEST(AllocationFailure, EveryAllocationOfAConversationMayFail) {
    char tmpl[] = "/tmp/allocfail.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::vector<step> steps = conversation();

    const run_result ref = run(dir, 0);
    ASSERT_EQ(ref.trouble, "");
    ASSERT_FALSE(ref.ended_early);
    ASSERT_EQ(ref.status, kServed);
    ASSERT_EQ(ref.replies.size(), steps.size());
    // The counting run is the full conversation: symbol lists in the
    // negotiation reply, the reply text for the second recipient, and ten
    // modification requests before the multi-line reply at end of message.
    EXPECT_GT(ref.replies[0].at(0).payload.size(), 12u);
    EXPECT_EQ(ref.replies[11].at(0).letter, 'y');
    const std::vector<vt::Frame> &eom = ref.replies[steps.size() - 2];
    ASSERT_EQ(steps[steps.size() - 2].letter, 'E');
    ASSERT_EQ(eom.size(), 11u);
    EXPECT_EQ(eom.back().letter, 'y');
    EXPECT_NE(eom.back().payload.find("451-4.7.1 first line"), std::string::npos);
    // Both kinds of site are counted: the library's allocation calls (its
    // archive member was replaced) and operator new.
    ASSERT_GT(ref.library_allocations, 10);
    ASSERT_GT(ref.allocations, ref.library_allocations);

    int ended = 0, by_error = 0, unchanged = 0;
    for (long n = 1; n <= ref.allocations; ++n) {
        SCOPED_TRACE("failing allocation " + std::to_string(n) + " of " + std::to_string(ref.allocations));
        const run_result r = run(dir, n);
        EXPECT_EQ(r.trouble, "");
        EXPECT_TRUE(r.status == kServed || r.status == kMainFailed)
            << "exit status " << r.status << " (11: descriptor left open, 12: wrong value seen, 23: leak)";
        EXPECT_GE(r.allocations, n) << "the failing allocation was not reached";
        bool differs = false;
        for (size_t i = 0; i < r.replies.size(); ++i) {
            const bool last = r.ended_early && i + 1 == r.replies.size();
            EXPECT_TRUE(allowed(steps[i], ref.replies[i], r.replies[i], last))
                << "reply to step " << i << " '" << steps[i].letter << "': " << describe(r.replies[i])
                << " where the counting run had " << describe(ref.replies[i]);
            differs = differs || r.replies[i] != ref.replies[i];
        }
        if (r.ended_early)
            ++ended;
        else if (differs)
            ++by_error;
        else
            ++unchanged;
    }
    // Unchanged runs are those where only a stage's macros went missing, or
    // where the failure hit an allocation the library recovers from.
    printf(
        "allocation failures: %ld runs; connection ended %d, call error answered %d, replies unchanged %d\n",
        ref.allocations, ended, by_error, unchanged);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
