// The filter protocol on the wire, written down once: the frame layout, the
// limits, the command and reply letters, and the protocol-flag and action
// bits. The library, the driver, the benchmarks, the tests and the fuzz
// targets all take them from here; the public header's values are checked
// against this one where both are seen (vantle/src/internal/context.h).
//
// A frame is a 4-byte big-endian length N, the letter, then N-1 payload
// bytes: N counts the letter, so it is never 0.
#ifndef VANTLE_WIRE_PROTOCOL_H
#define VANTLE_WIRE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace vwire {

// Frame layout.
inline constexpr size_t kLengthSize = 4;              // the length field
inline constexpr size_t kHeadSize = kLengthSize + 1;  // length + letter

// Largest frame (letter + payload) either side accepts; a longer announced
// length is a broken connection, never an allocation.
inline constexpr uint32_t kFrameMax = 2u * 1024 * 1024;
// Body chunks, and replaced bodies, travel in pieces of at most this size.
inline constexpr size_t kChunkMax = 65535;

// The protocol version this side speaks, and the lowest one it accepts.
inline constexpr uint32_t kVersion = 6;
inline constexpr uint32_t kVersionMin = 2;

// Commands, mail server to filter.
namespace cmd {
inline constexpr char abort = 'A';
inline constexpr char body = 'B';
inline constexpr char connect = 'C';
inline constexpr char macro = 'D';
inline constexpr char eom = 'E';
inline constexpr char helo = 'H';
inline constexpr char quit_newconn = 'K';
inline constexpr char header = 'L';
inline constexpr char sender = 'M';
inline constexpr char eoh = 'N';
inline constexpr char optneg = 'O';
inline constexpr char quit = 'Q';
inline constexpr char rcpt = 'R';
inline constexpr char data = 'T';
inline constexpr char unknown = 'U';
}  // namespace cmd

// Replies, filter to mail server: verdicts, then message modifications.
namespace reply {
inline constexpr char accept = 'a';
inline constexpr char go_on = 'c';  // continue
inline constexpr char discard = 'd';
inline constexpr char reject = 'r';
inline constexpr char skip = 's';
inline constexpr char tempfail = 't';
inline constexpr char reply_code = 'y';
inline constexpr char options = 'O';

inline constexpr char add_rcpt = '+';
inline constexpr char del_rcpt = '-';
inline constexpr char add_rcpt_par = '2';
inline constexpr char replace_body = 'b';
inline constexpr char change_from = 'e';
inline constexpr char add_header = 'h';
inline constexpr char insert_header = 'i';
inline constexpr char change_header = 'm';
inline constexpr char progress = 'p';
inline constexpr char quarantine = 'q';

// Every letter that answers a command, and every modification letter.
inline constexpr char kVerdicts[] = "crtydasO";
inline constexpr char kModifications[] = "hmi+2-ebpq";
}  // namespace reply

// Protocol flags: NO_ bits leave a step out, NR_ bits leave its reply out.
namespace flag {
inline constexpr uint32_t no_connect = 0x1;
inline constexpr uint32_t no_helo = 0x2;
inline constexpr uint32_t no_sender = 0x4;
inline constexpr uint32_t no_rcpt = 0x8;
inline constexpr uint32_t no_body = 0x10;
inline constexpr uint32_t no_headers = 0x20;
inline constexpr uint32_t no_eoh = 0x40;
inline constexpr uint32_t nr_header = 0x80;
inline constexpr uint32_t no_unrecognised = 0x100;
inline constexpr uint32_t no_data = 0x200;
inline constexpr uint32_t carried_over = 0x400;  // no step; passed on from the offer
inline constexpr uint32_t nr_connect = 0x1000;
inline constexpr uint32_t nr_helo = 0x2000;
inline constexpr uint32_t nr_sender = 0x4000;
inline constexpr uint32_t nr_rcpt = 0x8000;
inline constexpr uint32_t nr_data = 0x10000;
inline constexpr uint32_t nr_unrecognised = 0x20000;
inline constexpr uint32_t nr_eoh = 0x40000;
inline constexpr uint32_t nr_body = 0x80000;
inline constexpr uint32_t nr_all = 0xff080;
inline constexpr uint32_t internal = 0x70000000;  // reserved to the library
// What an offer of 0 stands for.
inline constexpr uint32_t offer_default = 0x3f;
// Every step may be left out or unanswered: what a mail server offers at most.
inline constexpr uint32_t offer_all = 0x1fffff;
static_assert((nr_header | nr_connect | nr_helo | nr_sender | nr_rcpt | nr_data | nr_unrecognised | nr_eoh |
               nr_body) == nr_all);
}  // namespace flag

// Action bits: the modifications a filter may make.
namespace action {
inline constexpr uint32_t add_headers = 0x01;
inline constexpr uint32_t change_body = 0x02;
inline constexpr uint32_t add_rcpt = 0x04;
inline constexpr uint32_t del_rcpt = 0x08;
inline constexpr uint32_t change_headers = 0x10;
inline constexpr uint32_t quarantine = 0x20;
inline constexpr uint32_t change_from = 0x40;
inline constexpr uint32_t add_rcpt_par = 0x80;
inline constexpr uint32_t set_symlist = 0x100;
inline constexpr uint32_t offer_default = 0x0f;  // what an offer of 0 stands for
inline constexpr uint32_t offer_all = 0x1ff;
}  // namespace action

}  // namespace vwire

#endif
