// The C interface of the test harness: builds each command's payload as a
// mail server lays it out, plays it over the in-memory connection and keeps
// the answer until the next step.
#include <sys/socket.h>

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <vantle/testing.h>

#include "internal/interface_version.h"
#include "internal/log.h"
#include "memory_conn.h"
#include "step_record.h"
#include "wire/codec.h"
#include "wire/protocol.h"

// Compiled into this library from the engine's sources with VANTLE_TESTING.
void va_test_reset_next_states();

// Must stay at one heap address once built: the engine thread holds a pointer to desc, and
// desc.xxfi_name points into name. Members end in reverse order, so conn is joined while both
// still exist.
struct qlfi_harness {
    std::string name;
    filter_desc desc{};
    // After desc, so that the connection, whose engine reads desc, ends first.
    std::unique_ptr<va_testing::memory_conn> conn;
    // Backs the pointer a step returns: the next answered step overwrites it, while a refused one
    // leaves it as it was.
    va_testing::step_record last;
};

namespace {

namespace cmd = vwire::cmd;

// Skip marks are cleared only while no harness lives: one that is playing
// relies on its marks as a live connection does.
std::mutex live_mu;
int live_harnesses = 0;

// The reset runs under the lock, so a second harness born at the same moment waits until the marks
// are cleared. Going from 0 to 1 resets; going from 1 to 2 does not.
void harness_born() {
    std::lock_guard<std::mutex> lock(live_mu);
    if (live_harnesses++ == 0) va_test_reset_next_states();
}

void harness_gone() {
    std::lock_guard<std::mutex> lock(live_mu);
    --live_harnesses;
}

// Indexed by the macro stage number, so the order carries meaning: eom sits before eoh, which is
// last. The assertion below checks the number of letters, not their order.
constexpr char kStageLetters[] = {cmd::connect, cmd::helo, cmd::sender, cmd::rcpt,
                                  cmd::data,    cmd::eom,  cmd::eoh};
static_assert(std::size(kStageLetters) == MACRO_EOH + 1, "one command letter per macro stage");

void add_string(std::string &payload, std::string_view s) {
    payload.append(s);
    payload.push_back('\0');
}

// Runs one step; nothing escapes into the C caller.
template <class Build>
const qlfi_step *play(qlfi_harness *h, char letter, bool args_ok, Build build) noexcept {
    // Refused before build runs, which is why the lambdas can use their pointers without a check
    // of their own.
    if (h == nullptr || !args_ok) return nullptr;
    try {
        std::string payload;
        build(payload);
        std::vector<va_testing::wire_frame> answer;
        bool ended = false;
        // Blocks until the engine has read the command and asks for another, or has ended. The
        // step that ends the connection still returns its record, with ended set; the one after it
        // gets NULL here.
        if (!h->conn->exchange(letter, std::move(payload), answer, ended)) return nullptr;
        h->last.fill(std::move(answer), ended);
        return h->last.get();
    } catch (...) {
        return nullptr;
    }
}

const qlfi_step *play_bare(qlfi_harness *h, char letter) noexcept {
    // An empty payload reaches the engine as NULL with length 0.
    return play(h, letter, true, [](std::string &) {});
}

// Sender and recipient: the address, then its ESMTP arguments.
const qlfi_step *play_envelope(qlfi_harness *h, char letter, const char *addr,
                               const char *const *args) noexcept {
    return play(h, letter, addr != nullptr, [&](std::string &p) {
        add_string(p, addr);
        // args may be NULL, meaning no arguments. With args {"SIZE=9", NULL} the address and its
        // NUL are followed by "SIZE=9" and another NUL.
        for (const char *const *a = args; a != nullptr && *a != nullptr; ++a) add_string(p, *a);
    });
}

struct family_byte {
    int family;
    char byte;
};
constexpr family_byte kFamilies[] = {{AF_INET, '4'}, {AF_INET6, '6'}, {AF_UNIX, 'L'}, {AF_UNSPEC, 'U'}};

char family_letter(int family) {
    for (const auto &f : kFamilies)
        if (f.family == family) return f.byte;
    return 0;
}

}  // namespace

qlfi_harness *qlfi_harness_new(const filter_desc *desc) {
    if (desc == nullptr) return nullptr;
    try {
        auto h = std::make_unique<qlfi_harness>();
        h->desc = *desc;
        h->name = desc->xxfi_name != nullptr ? desc->xxfi_name : "Unknown";
        // The copied desc still points at the caller's string; aiming it at name lets that string
        // go once this call returns.
        h->desc.xxfi_name = h->name.c_str();
        if (!va_version_accepted(desc->xxfi_version)) {
            va_log(LOG_ERR, "%s: qlfi_harness_new: version mismatch application: %d != vantle: %d",
                   h->name.c_str(), desc->xxfi_version, kLibraryVersion);
            return nullptr;
        }
        // Counted before the connection starts its engine thread, so the marks are cleared before
        // that engine can run. If the connection cannot be made, the count is taken back.
        harness_born();
        try {
            h->conn = std::make_unique<va_testing::memory_conn>(&h->desc);
        } catch (...) {
            harness_gone();
            throw;
        }
        return h.release();
    } catch (...) {
        va_log(LOG_ERR, "%s: qlfi_harness_new: out of memory or threads",
               desc->xxfi_name != nullptr ? desc->xxfi_name : "Unknown");
        return nullptr;
    }
}

void qlfi_harness_free(qlfi_harness *h) {
    if (h == nullptr) return;
    // Joins the engine thread. Only then may the count fall, or a new harness could clear the
    // marks while this engine still runs.
    h->conn.reset();
    delete h;
    harness_gone();
}

const qlfi_step *qlfi_harness_negotiate(qlfi_harness *h, unsigned long version, unsigned long actions,
                                        unsigned long flags) {
    return play(h, cmd::optneg, true, [&](std::string &p) {
        // Three big-endian numbers, 12 bytes in all: version 6 goes out as 0, 0, 0, 6. Bits above
        // the low 32 are dropped.
        p += vwire::be32(static_cast<uint32_t>(version));
        p += vwire::be32(static_cast<uint32_t>(actions));
        p += vwire::be32(static_cast<uint32_t>(flags));
    });
}

const qlfi_step *qlfi_harness_macros(qlfi_harness *h, int stage, const char *const *list) {
    // The tests run left to right: list[1] is read only once list[0] is known not to end the list.
    // At least one name and one value are required.
    bool ok = stage >= 0 && stage <= MACRO_EOH && list != nullptr && list[0] != nullptr && list[1] != nullptr;
    return play(h, cmd::macro, ok, [&](std::string &p) {
        p.push_back(kStageLetters[stage]);
        for (const char *const *s = list; *s != nullptr; ++s) add_string(p, *s);
    });
}

const qlfi_step *qlfi_harness_connect(qlfi_harness *h, const char *host, int family, const char *address,
                                      unsigned short port) {
    char letter = family_letter(family);
    bool ok = host != nullptr && letter != 0 && (family == AF_UNSPEC || address != nullptr);
    return play(h, cmd::connect, ok, [&](std::string &p) {
        add_string(p, host);
        p.push_back(letter);
        if (family == AF_UNSPEC) return;
        // A local socket sends port 0 whatever the caller gave, and the two bytes stay in the
        // payload.
        unsigned short wire_port = family == AF_UNIX ? 0 : port;
        // High byte first: port 587 gives 2 and 75.
        p.push_back(static_cast<char>(wire_port >> 8));
        p.push_back(static_cast<char>(wire_port & 0xff));
        add_string(p, address);
    });
}

const qlfi_step *qlfi_harness_helo(qlfi_harness *h, const char *name) {
    return play(h, cmd::helo, name != nullptr, [&](std::string &p) { add_string(p, name); });
}

const qlfi_step *qlfi_harness_mail(qlfi_harness *h, const char *sender, const char *const *args) {
    return play_envelope(h, cmd::sender, sender, args);
}

const qlfi_step *qlfi_harness_rcpt(qlfi_harness *h, const char *rcpt, const char *const *args) {
    return play_envelope(h, cmd::rcpt, rcpt, args);
}

const qlfi_step *qlfi_harness_data(qlfi_harness *h) {
    return play_bare(h, cmd::data);
}

const qlfi_step *qlfi_harness_header(qlfi_harness *h, const char *name, const char *value) {
    return play(h, cmd::header, name != nullptr && value != nullptr, [&](std::string &p) {
        add_string(p, name);
        add_string(p, value);
    });
}

const qlfi_step *qlfi_harness_eoh(qlfi_harness *h) {
    return play_bare(h, cmd::eoh);
}

const qlfi_step *qlfi_harness_body(qlfi_harness *h, const void *bytes, size_t len) {
    // Bytes are copied by length, so NULs inside pass through. A longer body has to be sent in
    // several calls.
    bool ok = bytes != nullptr && len > 0 && len <= vwire::kChunkMax;
    return play(h, cmd::body, ok, [&](std::string &p) { p.assign(static_cast<const char *>(bytes), len); });
}

const qlfi_step *qlfi_harness_eom(qlfi_harness *h) {
    return play_bare(h, cmd::eom);
}

const qlfi_step *qlfi_harness_abort(qlfi_harness *h) {
    return play_bare(h, cmd::abort);
}

const qlfi_step *qlfi_harness_unknown(qlfi_harness *h, const char *command) {
    return play(h, cmd::unknown, command != nullptr, [&](std::string &p) { add_string(p, command); });
}

const qlfi_step *qlfi_harness_quit(qlfi_harness *h) {
    return play_bare(h, cmd::quit);
}

const qlfi_step *qlfi_harness_newconn(qlfi_harness *h) {
    return play_bare(h, cmd::quit_newconn);
}
