// Message modifications. Each one is a frame of its own that the mail server
// reads before the verdict on the message, so they may only be sent while the
// end-of-message callback runs and only when the action was negotiated; the
// engine's va_sendok knows both.
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "api/boundary.h"
#include "api/text_rules.h"
#include "internal/context.h"
#include "engine/common.h"
#include "internal/conn_io.h"
#include "wire/codec.h"

namespace {

using namespace va_api;

enum class Mod {
    AddHeader,
    ChgHeader,
    InsHeader,
    AddRcpt,
    AddRcptPar,
    DelRcpt,
    ChgFrom,
    ReplaceBody,
    Progress,
    Quarantine
};

struct ModRow {
    Mod call;
    unsigned long action;  // 0: allowed whenever a modification is
    char letter;
};

constexpr ModRow kMods[] = {
    {Mod::AddHeader, QLFI_ADDHDRS, vwire::reply::add_header},
    {Mod::ChgHeader, QLFI_CHGHDRS, vwire::reply::change_header},
    {Mod::InsHeader, QLFI_ADDHDRS, vwire::reply::insert_header},
    {Mod::AddRcpt, QLFI_ADDRCPT, vwire::reply::add_rcpt},
    {Mod::AddRcptPar, QLFI_ADDRCPT_PAR, vwire::reply::add_rcpt_par},
    {Mod::DelRcpt, QLFI_DELRCPT, vwire::reply::del_rcpt},
    {Mod::ChgFrom, QLFI_CHGFROM, vwire::reply::change_from},
    {Mod::ReplaceBody, QLFI_CHGBODY, vwire::reply::replace_body},
    {Mod::Progress, 0, vwire::reply::progress},
    {Mod::Quarantine, QLFI_QUARANTINE, vwire::reply::quarantine},
};

constexpr bool table_in_order() {
    for (size_t i = 0; i < std::size(kMods); ++i)
        if (static_cast<size_t>(kMods[i].call) != i) return false;
    return true;
}
static_assert(table_in_order(), "kMods rows must follow the order of Mod");

constexpr const ModRow &row_of(Mod m) {
    return kMods[static_cast<size_t>(m)];
}

[[nodiscard]] bool may_send(filter_ctx *ctx, Mod m) {
    return ctx != nullptr && va_sendok(ctx, static_cast<int>(row_of(m).action)) == 1;
}

// Writes one frame with a fresh wait limit, as every write of the connection has.
[[nodiscard]] int send_frame(filter_ctx *ctx, Mod m, const char *payload, size_t len) {
    struct timeval wait;
    return va_send(ctx, ctx->sd, va_wait_limit(ctx, &wait), row_of(m).letter, payload, len) == 0 ? 0 : -1;
}

// Builds a payload of 32-bit numbers and NUL-ended strings.
class Payload {
  public:
    Payload &number(uint32_t v) {
        bytes_.append(vwire::be32(v));
        return *this;
    }
    Payload &str(std::string_view s) {
        bytes_.append(s);
        bytes_.push_back('\0');
        return *this;
    }
    [[nodiscard]] int send(filter_ctx *ctx, Mod m) const {
        return send_frame(ctx, m, bytes_.data(), bytes_.size());
    }

  private:
    std::string bytes_;
};

// Envelope texts (addresses, their ESMTP arguments, a quarantine reason)
// end up in the server's queue and its protocol lines.
[[nodiscard]] bool clean(const char *s) {
    return no_line_break(s);
}

[[nodiscard]] bool header_ok(const char *name, const char *value) {
    return given(name) && valid_header_name(name) && value != nullptr && valid_header_value(value);
}

// Checks, then builds and sends one frame; nothing goes out when a check fails.
template <class Build>
[[nodiscard]] int modify(filter_ctx *ctx, Mod m, bool args_ok, Build build) {
    if (!args_ok || !may_send(ctx, m)) return -1;
    return guarded([&] {
        Payload p;
        build(p);
        return p.send(ctx, m);
    });
}

}  // namespace

int qlfi_addheader(filter_ctx *ctx, const char *name, const char *value) {
    return modify(ctx, Mod::AddHeader, header_ok(name, value), [&](Payload &p) { p.str(name).str(value); });
}

// A NULL value deletes the header: the server takes an empty value as that.
int qlfi_chgheader(filter_ctx *ctx, const char *name, int index, const char *value) {
    const char *v = value == nullptr ? "" : value;
    return modify(ctx, Mod::ChgHeader, index >= 0 && header_ok(name, v),
                  [&](Payload &p) { p.number(static_cast<uint32_t>(index)).str(name).str(v); });
}

int qlfi_insheader(filter_ctx *ctx, int index, const char *name, const char *value) {
    return modify(ctx, Mod::InsHeader, index >= 0 && header_ok(name, value),
                  [&](Payload &p) { p.number(static_cast<uint32_t>(index)).str(name).str(value); });
}

int qlfi_addrcpt(filter_ctx *ctx, const char *rcpt) {
    return modify(ctx, Mod::AddRcpt, given(rcpt) && clean(rcpt), [&](Payload &p) { p.str(rcpt); });
}

// Without arguments the frame carries the recipient alone, as 'e' does.
int qlfi_addrcpt_par(filter_ctx *ctx, const char *rcpt, const char *args) {
    bool ok = given(rcpt) && clean(rcpt) && (args == nullptr || clean(args));
    return modify(ctx, Mod::AddRcptPar, ok, [&](Payload &p) {
        p.str(rcpt);
        if (args != nullptr) p.str(args);
    });
}

int qlfi_delrcpt(filter_ctx *ctx, const char *rcpt) {
    return modify(ctx, Mod::DelRcpt, given(rcpt) && clean(rcpt), [&](Payload &p) { p.str(rcpt); });
}

int qlfi_chgfrom(filter_ctx *ctx, const char *from, const char *args) {
    bool ok = given(from) && clean(from) && (args == nullptr || clean(args));
    return modify(ctx, Mod::ChgFrom, ok, [&](Payload &p) {
        p.str(from);
        if (args != nullptr) p.str(args);
    });
}

int qlfi_progress(filter_ctx *ctx) {
    return modify(ctx, Mod::Progress, true, [](Payload &) {});
}

int qlfi_quarantine(filter_ctx *ctx, const char *reason) {
    return modify(ctx, Mod::Quarantine, given(reason) && clean(reason), [&](Payload &p) { p.str(reason); });
}

// The body goes straight from the filter's bytes, one frame per piece; an
// empty body is one empty frame, so that "replace with nothing" still reaches
// the server.
int qlfi_replacebody(filter_ctx *ctx, const unsigned char *bytes, size_t len) {
    if ((bytes == nullptr && len > 0) || !may_send(ctx, Mod::ReplaceBody)) return -1;
    const char *at = reinterpret_cast<const char *>(bytes);
    size_t left = len;
    for (;;) {
        size_t piece = left < vwire::kChunkMax ? left : vwire::kChunkMax;
        if (send_frame(ctx, Mod::ReplaceBody, at, piece) != 0) return -1;
        left -= piece;
        if (left == 0) return 0;
        at += piece;
    }
}
