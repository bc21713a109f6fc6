#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Run it after changing an input layout; the files it writes are committed.
Inputs that the fuzzers found later (crashes once fixed, interesting cases)
are added to the same directories by hand and are not touched here.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


# ---------------------------------------------------------------- engine --
# Header: see engine_fuzz.cc. Action byte: see engine_filter.cc.
CONTINUE, REJECT, DISCARD, ACCEPT, TEMPFAIL, NOREPLY, SKIP = 0, 1, 2, 3, 4, 5, 6
ALL_OPTS, KEEP_RESULT, ABORT_RESULT, OPTIONS_RESULT = 8, 13, 14, 15
SET_REPLY, TEMP_CLASS, EXTRA, KEEP_PRIV = 0x10, 0x20, 0x40, 0x80


def header(version=3, dbg=False, clip=False, callbacks=0x1FFF, actions=0x1FF,
           want_flags=0, want_actions=0x1FF, stop_after=0, fail_write=0):
    b0 = version | (4 if dbg else 0) | (8 if clip else 0)
    return (bytes([b0]) + struct.pack(">H", callbacks) + struct.pack(">H", actions)
            + be32(want_flags) + struct.pack(">H", want_actions)
            + bytes([stop_after, fail_write]))


def fr(letter, payload=b"", action=CONTINUE):
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    return letter.encode() + bytes([action]) + struct.pack(">H", len(payload)) + payload


def z(*parts):
    return b"".join(p.encode("latin-1") + b"\0" for p in parts)


def optneg(version=6, actions=0x1FF, flags=0):
    return be32(version) + be32(actions) + be32(flags)


def connect4(host="client.example", addr="192.0.2.7", port=25):
    return z(host)[:-1] + b"\0" + b"4" + struct.pack(">H", port) + z(addr)


def message(eom=CONTINUE, rcpt_bad=REJECT):
    return (fr("D", b"M" + z("{mail_addr}", "alice@example.com", "i", "4Qx1"))
            + fr("M", z("<alice@example.com>", "SIZE=1000", "BODY=8BITMIME"))
            + fr("D", b"R" + z("{rcpt_addr}", "bob@example.com"))
            + fr("R", z("<bob@example.com>", "NOTIFY=NEVER"))
            + fr("R", z("<bad@example.com>"), rcpt_bad)
            + fr("T")
            + fr("L", z("Subject", "hello"))
            + fr("L", z("Received", "from a\n\tby b"))
            + fr("L", z("X-Empty", ""))
            + fr("N")
            + fr("B", "Hello body\r\n")
            + fr("B", "x" * 300)
            + fr("D", b"E" + z("i", "4Qx1"))
            + fr("E", "last chunk\r\n", eom))


def opening(version=6, actions=0x1FF, flags=0, action=CONTINUE):
    return (fr("O", optneg(version, actions, flags), action)
            + fr("D", b"C" + z("j", "mx.example", "{daemon_name}", "MTA", "_", "client [192.0.2.7]"))
            + fr("C", connect4())
            + fr("D", b"H" + z("{tls_version}", "TLSv1.3"))
            + fr("H", z("client.example")))


def engine_seeds():
    full = opening() + message() + fr("Q")
    write("engine", "full-conversation", header() + full)
    write("engine", "full-conversation-debug", header(dbg=True) + full)
    write("engine", "modifications", header() + opening() + message(eom=EXTRA | ACCEPT) + fr("Q"))
    write("engine", "reply-texts", header() + opening()
          + message(eom=SET_REPLY | REJECT, rcpt_bad=SET_REPLY | TEMP_CLASS | TEMPFAIL)
          + message(eom=SET_REPLY | EXTRA | TEMP_CLASS | TEMPFAIL) + fr("Q"))
    write("engine", "two-messages-abort", header() + opening() + message()
          + fr("A") + fr("M", z("<c@d>")) + fr("A") + fr("A") + fr("Q"))
    write("engine", "eom-abort-mail", header() + opening() + message() + fr("A")
          + fr("M", z("<x@y>")) + fr("Q"))
    write("engine", "quit-newconn", header() + opening() + message() + fr("K")
          + fr("C", z("other")[:-1] + b"\0U") + fr("H", z("again")) + fr("Q"))
    for v in (0, 1, 2):
        write("engine", "old-version-%d" % v, header(version=v) + opening(version=2 + v)
              + fr("U", z("XYZZY")) + message() + fr("U", "no-nul") + fr("Q"))
    # Negotiation: skip marks, no-reply steps, refusals, symbol lists.
    write("engine", "negotiate-no-steps", header(want_flags=0x1 | 0x2 | 0x20 | 0x200 | 0x100)
          + fr("O", optneg(6, 0x1FF, 0x3FF)) + fr("H", z("h")) + message() + fr("Q"))
    write("engine", "negotiate-no-reply", header(want_flags=0xFF080)
          + fr("O", optneg(6, 0x1FF, 0x1FFFFF)) + fr("C", connect4())
          + fr("H", z("h"), REJECT) + message(eom=NOREPLY) + fr("Q"))
    write("engine", "negotiate-unoffered-nr", header(want_flags=0x2000 | 0x8000)
          + fr("O", optneg(6, 0x1FF, 0x3F)) + fr("C", connect4()) + fr("H", z("h"), REJECT)
          + message() + fr("Q"))
    write("engine", "negotiate-all-opts", header() + fr("O", optneg(6, 0, 0), ALL_OPTS)
          + fr("C", connect4()) + fr("Q"))
    write("engine", "negotiate-refused", header() + fr("O", optneg(6, 0x1FF, 0), 2) + fr("C", connect4()))
    write("engine", "negotiate-symlists", header(clip=True)
          + fr("O", optneg(6, 0x1FF, 0), EXTRA | 0x07) + fr("Q"))
    write("engine", "negotiate-short", header() + fr("O", b"\0\0\0\6\0\0\0"))
    write("engine", "negotiate-old-mta", header() + fr("O", optneg(1)))
    write("engine", "negotiate-actions-refused", header(version=0, actions=0x20)
          + fr("O", optneg(2, 0x0F, 0)))
    # Connect payloads.
    write("engine", "connect-families", header() + fr("O", optneg())
          + fr("C", b"h\0L\0\0" + b"/" * 107 + b"\0") + fr("K")
          + fr("C", b"h\0L\0\0" + b"/" * 108 + b"\0"))
    write("engine", "connect-unknown-family", header() + fr("O", optneg()) + fr("C", b"h\0X\0\x19::1\0"))
    write("engine", "connect-inet6", header() + fr("O", optneg()) + fr("C", b"h\x006\0\x19::1\0") + fr("K")
          + fr("C", b"h\x006\0\0::ffff:192.0.2.1\0") + fr("K") + fr("C", b"h\x006\0\x19not:an:ip\0"))
    write("engine", "connect-short", header() + fr("O", optneg()) + fr("C", b"host\x004\0"))
    write("engine", "connect-no-nul", header() + fr("O", optneg()) + fr("C", b"host\x004\0\x19abc"))
    write("engine", "connect-bad-inet", header() + fr("O", optneg()) + fr("C", b"h\x004\0\x19not.an.ip\0"))
    # Odd sequences from real mail servers, and malformed frames.
    write("engine", "macro-stages", header() + opening() + fr("D", b"L" + z("a", "b"))
          + fr("D", "B") + fr("D", b"U\0") + fr("D", b"C") + fr("D", b"X" + z("a", "b"))
          + fr("D", b"C" + z("a")) + fr("D", b"C\0") + fr("Q"))
    write("engine", "missing-payloads", header() + opening() + fr("M") + fr("Q"))
    write("engine", "first-commands", header() + fr("C", connect4()) + fr("H", z("x")) + fr("Q"))
    write("engine", "unknown-letter", header() + opening() + fr("Z", "zz"))
    write("engine", "read-failure-code", header() + opening() + fr("\x02"))
    write("engine", "header-malformed", header() + opening() + fr("M", z("<a@b>")) + fr("R", z("<c@d>"))
          + fr("L", z("Name")) + fr("L", b"\0\0") + fr("L", "nonul"))
    write("engine", "body-results", header() + opening() + fr("M", z("<a@b>")) + fr("R", z("<c@d>"))
          + fr("B", "a", SKIP) + fr("B", "b", DISCARD) + fr("E", "c", REJECT) + fr("Q"))
    write("engine", "odd-results", header() + opening() + fr("M", z("<a@b>"), 10)
          + fr("M", z("<a@b>"), 11) + fr("R", z("<c@d>"), 12) + fr("R", z("<c@d>"), KEEP_RESULT)
          + fr("R", z("<c@d>"), OPTIONS_RESULT) + fr("R", z("<c@d>"), ABORT_RESULT) + fr("Q"))
    write("engine", "no-callbacks", header(callbacks=0) + opening() + message() + fr("Q"))
    write("engine", "stop-between", header(stop_after=4) + opening() + message() + fr("Q"))
    write("engine", "stop-before-start", header(stop_after=1) + opening())
    write("engine", "write-fails", header(fail_write=3) + opening() + message() + fr("Q"))
    write("engine", "write-fails-in-eom", header(fail_write=9) + opening() + message(eom=EXTRA) + fr("Q"))
    write("engine", "private-left", header() + opening() + fr("Q", "", KEEP_PRIV))


# --------------------------------------------------------------- framing --
def frame(letter, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode("latin-1")
    return be32(len(payload) + 1) + letter.encode("latin-1") + payload


def framing_seeds():
    conv = (frame("O", optneg()) + frame("D", b"C" + z("j", "mx")) + frame("C", connect4())
            + frame("H", z("client")) + frame("N") + frame("Q"))
    for chunk in range(8):
        write("framing", "conversation-chunk%d" % chunk, bytes([chunk]) + conv)
    write("framing", "cut-in-header", b"\x07" + conv + be32(9)[:3])
    write("framing", "cut-in-payload", b"\x02" + conv + frame("B", "x" * 40)[:20])
    write("framing", "length-zero", b"\x07" + frame("H", z("a")) + be32(0) + b"H")
    write("framing", "length-max", b"\x07" + be32(0xFFFFFFFF) + b"B")
    write("framing", "length-over-cap", b"\x07" + be32(2 * 1024 * 1024 + 1) + b"B")
    write("framing", "length-at-cap-cut", b"\x07" + be32(2 * 1024 * 1024) + b"B" + b"y" * 100)
    write("framing", "big-frames", b"\x06" + frame("B", "b" * 9000) + frame("B", "c" * 3000)
          + frame("B", "d" * 5000) + frame("Q"))
    write("framing", "control-letters", b"\x00" + frame("\x01") + frame("\x1f", "x") + frame("\xff", "y"))
    write("framing", "empty", b"\x07")


# ------------------------------------------------------------ small ones --
def text_seeds():
    for i, s in enumerate(["unix:/var/run/f.sock", "local:rel/path", "/abs/with:colon", "bare",
                           "inet:25", "inet:smtp", "inet:127.0.0.1:8890", "inet:8890@localhost",
                           "inet6:8890", "inet6:[::1]:8890", "inet6:8890@::1", "inet6:8890@[::1]",
                           "inet:0", "inet:65536", "inet:000000000000000025", "inet6:[::1]",
                           "inet6:[::1:25", "inet:[1.2.3.4]:5", "unix:", "unix:" + "p" * 108,
                           "tcp:25", "inet:1@", "inet:@host", "inet6:1@[", ":x", ""]):
        write("conn_address", "addr%02d" % i, s)
    for i, s in enumerate(["", ",,,", "a", "a.0", "a.", "a.x", ".5", ".", "a.2.5", "a.12x,b.4", " a",
                           "a.2147483647", "a.2147483648", "a.4294967297", "x.1,x.3", "x.3,x.1",
                           "*.3,engine.*.7,[ae]*.2", "a.99999999999999999999"]):
        write("debug_settings", "settings%02d" % i, s)
    for i, (t, p) in enumerate([("abc", "a*c"), ("abc", "a?c"), ("a]c", "a[]]c"), ("abc", "a[!x]c"),
                                ("abc", "a[^b]c"), ("a-c", "a[a\\-]c"), ("a[c", "a[c"), ("a\\", "a\\"),
                                ("aaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*b"), ("x", "[z-a]"),
                                ("-", "[a-]"), ("]", "[a-\\]]"), ("engine.io", "engine.*"),
                                ("", "*"), ("", ""), ("*?[", "\\*\\?\\[")]):
        write("match", "match%02d" % i, t + "\0" + p)

    def ext(flags, size, name, extension):
        return bytes([flags]) + struct.pack(">h", size) + name.encode() + b"\0" + extension.encode()
    for i, data in enumerate([ext(0, 100, "aliases", "db"), ext(0, 100, "aliases.db", "db"),
                              ext(0, 100, "db", "db"), ext(0, 100, ".db", "db"), ext(0, 100, "x.DB", "db"),
                              ext(0, 11, "aliases", "db"), ext(0, 10, "aliases", "db"),
                              ext(0, 13, "aliases.db", "db"), ext(8, 0, "name", "ext"),
                              ext(8, -1, "name", "ext"), ext(0, -5, "n", "e"), ext(0, 0, "", ""),
                              ext(1, 50, "a", "b"), ext(2, 50, "a", "b"), ext(4, 50, "a", "b")]):
        write("add_extension", "name%02d" % i, data)


if __name__ == "__main__":
    engine_seeds()
    framing_seeds()
    text_seeds()
    sys.exit(0)
