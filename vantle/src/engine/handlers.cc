// The command handlers: each turns one command's payload into the arguments
// of the filter's callback, calls it and returns its result, or a result of
// its own when the payload is malformed or there is nothing to call.
//
// Payloads come from the network. Every string handed to a callback is
// checked to end inside the payload before it is used; nothing here reads a
// byte at or beyond args->len.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <ql/ql.h>

#include <ql_internal/owners.h>

#include "internal/alloc.h"
#include "engine/handlers.h"
#include "internal/log.h"

// Whether 'C' accepts IPv6 clients (family '6'); the build turns it off to
// get the older protocol, in which '6' is an unknown family.
#ifndef VANTLE_INET6
#define VANTLE_INET6 1
#endif

namespace {

const filter_desc *desc_of(const cmd_args *args) {
    return args->ctx->desc;
}

size_t count_nuls(const char *buf, size_t len) {
    size_t n = 0;
    for (size_t i = 0; i < len; ++i)
        if (buf[i] == '\0') ++n;
    return n;
}

// One pointer per NUL-terminated string of a payload, then NULL. Bytes
// after the last NUL belong to no string. Envelope commands carry an
// address and a few ESMTP arguments: a vector that short lives on the
// stack, a longer one on the heap.
class string_vector {
  public:
    string_vector(char *buf, size_t len, size_t count) {
        if (count + 1 > kOnStack) {
            heap_.reset(static_cast<char **>(va_calloc(count + 1, sizeof(char *))));
            v_ = heap_.get();
            if (v_ == nullptr) return;
        }
        char *p = buf;
        char *end = buf + len;
        for (size_t k = 0; k < count; ++k) {
            v_[k] = p;
            auto *nul = static_cast<char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
            p = nul + 1;  // count NULs exist, so the k-th string has one
        }
        v_[count] = nullptr;
    }
    string_vector(const string_vector &) = delete;
    string_vector &operator=(const string_vector &) = delete;

    // NULL when the heap block could not be had.
    char **get() const { return v_; }

  private:
    static constexpr size_t kOnStack = 16;
    char *stack_[kOnStack];
    ql::MallocPtr<char *> heap_;
    char **v_ = stack_;
};

// Which macro slot the first byte of a 'D' payload names.
struct stage_slot {
    char stage;
    int slot;
};
constexpr stage_slot macro_stages[] = {
    {'C', MACRO_CONNECT}, {'H', MACRO_HELO}, {'M', MACRO_SENDER}, {'R', MACRO_RCPT},
    {'T', MACRO_DATA},    {'E', MACRO_EOM},  {'N', MACRO_EOH},
};

int slot_of_stage(char stage) {
    for (const auto &row : macro_stages)
        if (row.stage == stage) return row.slot;
    return -1;
}

// 'M' and 'R': the envelope address and its ESMTP arguments as a vector.
// The vector is one pointer per string, so their number is bounded.
int envelope(cmd_args *args, int (*callback)(filter_ctx *, char **), const char *what) {
    if (callback == nullptr) return R_CONTINUE;
    if (args->len == 0 || args->buf == nullptr) return R_ABORT;
    size_t count = count_nuls(args->buf, args->len);
    if (count == 0) return R_ABORT;
    if (count > VA_ENVELOPE_ARGS_MAX) {
        va_log(LOG_ERR, "%s: %s[%ld]: more than %zu arguments", va_filter_name(args->ctx), what,
               static_cast<long>(args->ctx->conn_id), VA_ENVELOPE_ARGS_MAX);
        return R_ABORT;
    }
    string_vector argv(args->buf, args->len, count);
    if (argv.get() == nullptr) return R_ABORT;
    return callback(args->ctx, argv.get());
}

union connect_addr {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
    struct sockaddr_un sun;
};
static_assert(sizeof(sockaddr_un::sun_path) == 108);

#if VANTLE_INET6
// The scope of an IPv6 zone: a number as given, or the index of a local
// interface of that name; 0 for anything else.
uint32_t zone_scope(const char *zone) {
    size_t n = std::strlen(zone);
    if (n == 0) return 0;
    if (std::strspn(zone, "0123456789") == n) {
        uint64_t v = 0;
        for (const char *p = zone; *p != '\0'; ++p) {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > UINT32_MAX) return 0;
        }
        return static_cast<uint32_t>(v);
    }
    return n < IF_NAMESIZE ? if_nametoindex(zone) : 0;
}

// An IPv6 client as mail servers write it: the address, perhaps tagged
// "IPv6:" (in any case) and perhaps followed by "%zone".
bool parse_inet6(const char *text, struct sockaddr_in6 *sin6) {
    static constexpr char kTag[] = "IPv6:";
    if (strncasecmp(text, kTag, sizeof kTag - 1) == 0) text += sizeof kTag - 1;
    const char *zone = std::strchr(text, '%');
    size_t addr_len = zone != nullptr ? static_cast<size_t>(zone - text) : std::strlen(text);
    char addr[INET6_ADDRSTRLEN];
    if (addr_len >= sizeof addr) return false;
    std::memcpy(addr, text, addr_len);
    addr[addr_len] = '\0';
    if (inet_pton(AF_INET6, addr, &sin6->sin6_addr) != 1) return false;
    sin6->sin6_scope_id = zone != nullptr ? zone_scope(zone + 1) : 0;
    return true;
}
#endif

}  // namespace

int st_abortfct(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d != nullptr && d->xxfi_abort != nullptr) (void)d->xxfi_abort(args->ctx);
    return R_NOREPLY;
}

// The payload is the transport's until the next read; the slot keeps a copy,
// in one block with its list: the list first, then the bytes it points into.
// All seven blocks together stay within VA_MACRO_BYTES_MAX: the list has one
// pointer per NUL, so without the bound a payload of NULs would cost eight
// times its size, in each slot, for as long as the connection lasts.
int st_macros(cmd_args *args) {
    const char *buf = args->buf;
    size_t len = args->len;
    if (len < 2 || buf == nullptr) return R_FAIL;
    size_t count = count_nuls(buf + 1, len - 1);
    if (count == 0) return R_FAIL;
    int slot = slot_of_stage(buf[0]);
    if (slot < 0) return R_FAIL;
    filter_ctx *ctx = args->ctx;
    size_t list_bytes = (count + 1) * sizeof(char *);
    size_t block_bytes = list_bytes + len + 1;
    size_t others = 0;
    for (int i = 0; i < MAX_MACROS; ++i)
        if (i != slot) others += ctx->macro_sizes[i];
    if (block_bytes > VA_MACRO_BYTES_MAX - others) {
        va_log(LOG_ERR, "%s: macros[%ld]: more than %zu bytes of macros", va_filter_name(ctx),
               static_cast<long>(ctx->conn_id), VA_MACRO_BYTES_MAX);
        return R_ABORT;
    }
    ql::MallocPtr<char *> block(static_cast<char **>(va_malloc(block_bytes)));
    va_clr_slot(ctx, slot);
    // Without the block this stage's macros are lost. What the slot held came
    // with an earlier command of the stage (the first recipient's, say) and
    // must not pass for this one's: the slot stays empty.
    if (!block) return R_FAIL;
    char **list = block.get();
    char *kept = reinterpret_cast<char *>(block.get()) + list_bytes;
    std::memcpy(kept, buf, len);
    kept[len] = '\0';

    // name, value, name, value ... over the bytes after the stage letter.
    // At most `count` entries, so every entry is ended by a NUL inside the
    // payload; a string left without its NUL at the end is not listed.
    size_t n = 0;
    list[n++] = kept + 1;
    for (size_t i = 1; i < len && n < count; ++i)
        if (kept[i] == '\0') list[n++] = i + 1 < len ? kept + i + 1 : nullptr;
    list[n] = nullptr;
    ctx->macro_lists[slot] = block.release();
    ctx->macro_sizes[slot] = block_bytes;
    return R_KEEP;
}

int st_bodychunk(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d == nullptr || d->xxfi_body == nullptr) return R_CONTINUE;
    return d->xxfi_body(args->ctx, reinterpret_cast<unsigned char *>(args->buf), args->len);
}

int st_connectinfo(cmd_args *args) {
    filter_ctx *ctx = args->ctx;
    va_clr_macros(ctx, MACRO_CONNECT + 1);
    const filter_desc *d = desc_of(args);
    if (d == nullptr || d->xxfi_connect == nullptr) return R_CONTINUE;

    char *buf = args->buf;
    size_t len = args->len;
    const char *nul = buf == nullptr ? nullptr : static_cast<const char *>(std::memchr(buf, '\0', len));
    if (nul == nullptr || nul == buf + len - 1) return R_ABORT;
    size_t host_len = static_cast<size_t>(nul - buf);
    char family = buf[host_len + 1];
    if (family == 'U') return d->xxfi_connect(ctx, buf, nullptr);

    // host NUL family port(2) text NUL: the text starts at host_len + 4.
    if (host_len + 4 >= len) {
        va_log(LOG_ERR, "%s: connect[%ld]: wrong len %d >= %d", va_filter_name(ctx),
               static_cast<long>(ctx->conn_id), static_cast<int>(host_len + 2), static_cast<int>(len));
        return R_ABORT;
    }
    if (buf[len - 1] != '\0') return R_ABORT;
    const unsigned char *port = reinterpret_cast<const unsigned char *>(buf + host_len + 2);
    const char *text = buf + host_len + 4;

    connect_addr addr;
    std::memset(&addr, 0, sizeof addr);
    switch (family) {
        case 'L':
            if (ql_strlcpy(addr.sun.sun_path, text, sizeof addr.sun.sun_path) >= sizeof addr.sun.sun_path) {
                va_log(LOG_ERR, "%s: connect[%ld]: path too long", va_filter_name(ctx),
                       static_cast<long>(ctx->conn_id));
                return R_ABORT;
            }
            addr.sun.sun_family = AF_UNIX;
            break;
        case '4':
            if (inet_aton(text, &addr.sin.sin_addr) != 1) {
                va_log(LOG_ERR, "%s: connect[%ld]: inet_aton failed", va_filter_name(ctx),
                       static_cast<long>(ctx->conn_id));
                return R_ABORT;
            }
            addr.sin.sin_family = AF_INET;
            // Kept in network byte order, exactly as received.
            if (port[0] != 0 || port[1] != 0) std::memcpy(&addr.sin.sin_port, port, 2);
            break;
#if VANTLE_INET6
        case '6':
            // inet_pton also takes the IPv4-mapped form "::ffff:192.0.2.1".
            if (!parse_inet6(text, &addr.sin6)) {
                va_log(LOG_ERR, "%s: connect[%ld]: inet_pton failed", va_filter_name(ctx),
                       static_cast<long>(ctx->conn_id));
                return R_ABORT;
            }
            addr.sin6.sin6_family = AF_INET6;
            if (port[0] != 0 || port[1] != 0) std::memcpy(&addr.sin6.sin6_port, port, 2);
            break;
#endif
        default:
            va_log(LOG_ERR, "%s: connect[%ld]: unknown family %d", va_filter_name(ctx),
                   static_cast<long>(ctx->conn_id), static_cast<int>(static_cast<unsigned char>(family)));
            return R_ABORT;
    }
    return d->xxfi_connect(ctx, buf, &addr.sa);
}

int st_bodyend(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d == nullptr) return R_CONTINUE;
    if (d->xxfi_body != nullptr && args->len > 0 && args->buf != nullptr) {
        int r = d->xxfi_body(args->ctx, reinterpret_cast<unsigned char *>(args->buf), args->len);
        // A refused last chunk ends the message here. Its reply is sent
        // once, by the command loop like every other result: the mail
        // server reads replies in order, and a second copy would be taken
        // as the answer to its next command.
        if (r != R_CONTINUE) return r;
    }
    return d->xxfi_eom != nullptr ? d->xxfi_eom(args->ctx) : R_CONTINUE;
}

int st_helo(cmd_args *args) {
    va_clr_macros(args->ctx, MACRO_HELO + 1);
    const filter_desc *d = desc_of(args);
    if (d == nullptr || d->xxfi_helo == nullptr) return R_CONTINUE;
    if (args->len == 0 || args->buf == nullptr || args->buf[args->len - 1] != '\0') return R_FAIL;
    return d->xxfi_helo(args->ctx, args->buf);
}

int st_header(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d == nullptr || d->xxfi_header == nullptr) return R_CONTINUE;
    char *buf = args->buf;
    size_t len = args->len;
    if (len == 0 || buf == nullptr || buf[len - 1] != '\0') return R_ABORT;
    // The name ends at the first NUL from byte 1 on; the value, possibly
    // empty, runs from there to the final NUL.
    auto *nul = static_cast<char *>(std::memchr(buf + 1, '\0', len - 1));
    if (nul == nullptr || nul >= buf + len - 1) return R_ABORT;
    return d->xxfi_header(args->ctx, buf, nul + 1);
}

int st_sender(cmd_args *args) {
    va_clr_macros(args->ctx, MACRO_SENDER + 1);
    const filter_desc *d = desc_of(args);
    return envelope(args, d != nullptr ? d->xxfi_sender : nullptr, "sender");
}

int st_rcpt(cmd_args *args) {
    va_clr_macros(args->ctx, MACRO_RCPT + 1);
    const filter_desc *d = desc_of(args);
    return envelope(args, d != nullptr ? d->xxfi_rcpt : nullptr, "rcpt");
}

int st_eoh(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d == nullptr || d->xxfi_eoh == nullptr) return R_CONTINUE;
    return d->xxfi_eoh(args->ctx);
}

int st_data(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d == nullptr || d->xxfi_version < 4 || d->xxfi_data == nullptr) return R_CONTINUE;
    return d->xxfi_data(args->ctx);
}

int st_unknown(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d == nullptr || d->xxfi_version < 3 || d->xxfi_unrecognised == nullptr) return R_CONTINUE;
    const char *buf = args->buf;
    size_t len = args->len;
    if (len > 0 && buf != nullptr && buf[len - 1] == '\0') return d->xxfi_unrecognised(args->ctx, buf);
    // The callback takes a string; hand it a terminated copy of a payload
    // that lacks its NUL rather than let it read past the end.
    if (buf == nullptr) len = 0;
    ql::MallocPtr<char> copy(static_cast<char *>(va_malloc(len + 1)));
    // Without the copy the command cannot be handed on, and the mail server
    // waits for an answer: the connection ends.
    if (!copy) return R_ABORT;
    if (len > 0) std::memcpy(copy.get(), buf, len);
    copy.get()[len] = '\0';
    return d->xxfi_unrecognised(args->ctx, copy.get());
}

int st_quit(cmd_args *args) {
    const filter_desc *d = desc_of(args);
    if (d != nullptr && d->xxfi_close != nullptr) (void)d->xxfi_close(args->ctx);
    va_clr_macros(args->ctx, 0);
    return R_NOREPLY;
}
