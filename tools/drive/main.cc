// vantle-drive: plays the mail server's side of a filter conversation from a
// script, so that a filter can be tried and tested without a mail server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "conn_address.h"
#include "runner.h"
#include "script.h"

namespace {

constexpr int kExitUsage = 2;

// The usage text: on standard output with status 0 when asked for, on
// standard error with the usage status after a mistake.
int usage(std::FILE *out = stderr) {
    std::fprintf(out,
                 "usage: vantle-drive [-h|--help] [-q] [-t SECONDS] CONNSPEC [SCRIPT]\n"
                 "  CONNSPEC  the filter's socket: unix:PATH, inet:PORT@HOST, inet6:PORT@HOST, ...\n"
                 "  SCRIPT    the conversation, one command a line (default or \"-\": standard input)\n"
                 "  -t        seconds to wait for each reply and for the connection (default 10)\n"
                 "  -q        print only failed expectations and the summary\n"
                 "  -h        print this help and exit\n"
                 "exit status: 0 every expectation held, 1 something failed, 2 usage, script or connection "
                 "error\n");
    return out == stdout ? 0 : kExitUsage;
}

// True when -h or --help is among the arguments (up to a "--").
bool wants_help(int argc, char *argv[]) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    return false;
}

std::string directory_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char *argv[]) {
    drive::RunOptions opts;
    if (wants_help(argc, argv)) return usage(stdout);
    int c;
    while ((c = getopt(argc, argv, "qt:")) != -1) {
        switch (c) {
            case 'q':
                opts.quiet = true;
                break;
            case 't': {
                char *end = nullptr;
                long v = std::strtol(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || v < 1 || v > 86400) {
                    std::fprintf(stderr, "vantle-drive: -t needs a number of seconds, 1 to 86400\n");
                    return kExitUsage;
                }
                opts.timeout_s = static_cast<int>(v);
                break;
            }
            default:
                return usage();
        }
    }
    if (argc - optind < 1 || argc - optind > 2) return usage();
    std::string spec = argv[optind];
    std::string script_path = argc - optind == 2 ? argv[optind + 1] : "-";

    drive::Script script;
    std::string err;
    bool parsed;
    if (script_path == "-") {
        parsed = drive::parse_script(std::cin, "stdin", "", script, err);
    } else {
        std::ifstream in(script_path);
        if (!in) {
            std::fprintf(stderr, "vantle-drive: cannot read %s\n", script_path.c_str());
            return kExitUsage;
        }
        parsed = drive::parse_script(in, script_path, directory_of(script_path), script, err);
    }
    if (!parsed) {
        std::fprintf(stderr, "vantle-drive: %s\n", err.c_str());
        return kExitUsage;
    }

    drive::Endpoint where;
    if (!drive::parse_connspec(spec, where, err)) {
        std::fprintf(stderr, "vantle-drive: %s: %s\n", spec.c_str(), err.c_str());
        return kExitUsage;
    }
    auto until = drive::Clock::now() + std::chrono::seconds(opts.timeout_s);
    drive::Socket conn = drive::connect_endpoint(where, until, err);
    if (!conn.valid()) {
        std::fprintf(stderr, "vantle-drive: cannot connect to %s: %s\n", spec.c_str(), err.c_str());
        return kExitUsage;
    }
    if (!opts.quiet) std::printf("vantle-drive: connected to %s\n", spec.c_str());
    return drive::run_script(script, std::move(conn), opts, stdout);
}
