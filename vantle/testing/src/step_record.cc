#include "step_record.h"

#include <string_view>

#include "wire/codec.h"
#include "wire/protocol.h"

namespace va_testing {

namespace {

namespace reply = vwire::reply;

constexpr std::string_view kVerdicts = reply::kVerdicts;

// Walks the NUL-ended strings and 32-bit numbers of one payload. Every
// string handed out points into the payload itself, whose std::string keeps
// a NUL after the last byte, so even a string cut short ends.
class payload_reader {
  public:
    explicit payload_reader(const std::string &p) : p_(p) {}
    bool number(unsigned long &out) {
        if (p_.size() - at_ < 4) return false;
        out = vwire::get_be32(std::string_view(p_).substr(at_));
        at_ += 4;
        return true;
    }
    // The next string, or NULL when the payload holds no more.
    const char *string() {
        if (at_ >= p_.size()) return nullptr;
        const char *s = p_.data() + at_;
        size_t nul = p_.find('\0', at_);
        at_ = nul == std::string::npos ? p_.size() : nul + 1;
        return s;
    }

  private:
    const std::string &p_;
    size_t at_ = 0;
};

}  // namespace

void step_record::fill(std::vector<wire_frame> frames, bool ended) {
    raw_ = std::move(frames);
    frames_.clear();
    mods_.clear();
    bodies_.clear();
    step_ = qlfi_step{};
    step_.ended = ended ? 1 : 0;
    for (const wire_frame &f : raw_) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(f.payload.data());
        frames_.push_back({f.letter, f.payload.empty() ? nullptr : bytes, f.payload.size()});
        if (kVerdicts.find(f.letter) == std::string_view::npos) {
            add_modification(f);
            continue;
        }
        // A command is answered once; should a second verdict come, the
        // frames show both and the last one stands.
        step_.reply = f.letter;
        step_.text = f.letter == reply::reply_code ? f.payload.c_str() : nullptr;
        if (f.letter == reply::options) read_options(f.payload);
    }
    step_.nframes = frames_.size();
    step_.frames = frames_.empty() ? nullptr : frames_.data();
    step_.nmods = mods_.size();
    step_.mods = mods_.empty() ? nullptr : mods_.data();
}

void step_record::add_modification(const wire_frame &f) {
    // A body replaced in several pieces is one modification.
    if (f.letter == reply::replace_body) {
        if (!mods_.empty() && mods_.back().kind == reply::replace_body) {
            bodies_.back() += f.payload;
        } else {
            bodies_.push_back(f.payload);
            mods_.push_back(qlfi_mod{});
        }
        qlfi_mod &m = mods_.back();
        m.kind = reply::replace_body;
        m.body = reinterpret_cast<const unsigned char *>(bodies_.back().data());
        m.body_len = bodies_.back().size();
        return;
    }
    qlfi_mod m{};
    m.kind = f.letter;
    payload_reader r(f.payload);
    switch (f.letter) {
        case reply::change_header:
        case reply::insert_header:
            if (!r.number(m.index)) break;
            [[fallthrough]];
        case reply::add_header:
        case reply::add_rcpt_par:
        case reply::change_from:
            m.name = r.string();
            m.value = r.string();
            break;
        case reply::add_rcpt:
        case reply::del_rcpt:
        case reply::quarantine:
            m.name = r.string();
            break;
        default:
            break;
    }
    mods_.push_back(m);
}

void step_record::read_options(const std::string &payload) {
    payload_reader r(payload);
    if (!r.number(step_.version) || !r.number(step_.actions) || !r.number(step_.flags)) return;
    unsigned long slot = 0;
    while (r.number(slot)) {
        const char *names = r.string();
        if (slot < std::size(step_.symlists)) step_.symlists[slot] = names;
    }
}

}  // namespace va_testing
