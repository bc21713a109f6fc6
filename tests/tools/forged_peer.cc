// A mail server's side that sends a client host name and a sender no script
// line can hold (a newline in them), then aborts the message, so that the
// filter writes its log line about them.
//   vantle_forged_peer CONNSPEC HOST SENDER
#include <cstdio>
#include <string>

#include "mta_peer.h"

namespace {
// Sends one command and reads its reply; false, with a line, when none came.
bool step(vt::MtaPeer &peer, char letter, const std::string &payload) {
    if (peer.send(letter, payload) && peer.read()) return true;
    std::fprintf(stderr, "vantle_forged_peer: no reply to '%c'\n", letter);
    return false;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vantle_forged_peer CONNSPEC HOST SENDER\n");
        return 2;
    }
    auto peer = vt::MtaPeer::connect_to(argv[1]);
    if (!peer) {
        std::fprintf(stderr, "vantle_forged_peer: cannot connect to %s\n", argv[1]);
        return 1;
    }
    std::string connect = vt::strs({argv[2]}) + '4' + std::string("\0\x19", 2) + vt::strs({"192.0.2.7"});
    if (!step(*peer, 'O', vt::optneg(6, 0x1ff, 0)) || !step(*peer, 'C', connect) ||
        !step(*peer, 'M', vt::strs({argv[3]})) || !step(*peer, 'R', vt::strs({"<bob@example.com>"})))
        return 1;
    // Abort has no reply; the quit that follows ends the conversation.
    if (!peer->send('A') || !peer->send('Q') || !peer->closed()) {
        std::fprintf(stderr, "vantle_forged_peer: the conversation did not end\n");
        return 1;
    }
    return 0;
}
