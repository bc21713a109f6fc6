// vantle-drive: plays the mail server's side of a filter conversation from a
// script, so that a filter can be tried and tested without a mail server.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <vantle/version.h>

#include "conn_address.h"
#include "runner.h"
#include "script.h"

namespace {

constexpr int kExitUsage = 2;
constexpr char kUsageLine[] =
    "usage: vantle-drive [-h|--help] [--version] [-q] [-t SECONDS] CONNSPEC [SCRIPT]\n";

int help() {
    std::printf("%s", kUsageLine);
    std::printf(
        "  CONNSPEC  the filter's socket: unix:PATH, inet:PORT@HOST, inet6:PORT@HOST, ...\n"
        "  SCRIPT    the conversation, one command a line (default or \"-\": standard input)\n"
        "  -t        seconds to wait for each reply and for the connection (default 10)\n"
        "  -q        print only failed expectations and the summary\n"
        "  -h        print this help and exit\n"
        "  --version print the toolkit's version and exit\n"
        "exit status: 0 every expectation held, 1 something failed, 2 usage, script or connection error\n\n"
        "%s",
        drive::script_help().c_str());
    return 0;
}

// A start-up failure: one line saying what failed and why, then, for a
// mistake on the command line, the usage line.
int fail(const std::string &why, bool show_usage = false) {
    std::fprintf(stderr, "vantle-drive: %s\n", why.c_str());
    if (show_usage) std::fprintf(stderr, "%s", kUsageLine);
    return kExitUsage;
}

// --help and --version win over everything before a "--"; any other long
// option is a mistake, named as written (getopt would name only its '-').
enum class Early { none, help, version, bad };
Early scan_long_options(int argc, char *argv[], std::string &bad) {
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        std::string_view a = argv[i];
        if (a == "-h" || a == "--help") return Early::help;
        if (a == "--version") return Early::version;
        if (a.starts_with("--")) {
            bad = a;
            return Early::bad;
        }
    }
    return Early::none;
}

std::string directory_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char *argv[]) {
    std::string bad;
    switch (scan_long_options(argc, argv, bad)) {
        case Early::help:
            return help();
        case Early::version:
            std::printf("vantle-drive %d.%d.%d\n", VANTLE_VERSION_MAJOR, VANTLE_VERSION_MINOR,
                        VANTLE_VERSION_PATCH);
            return 0;
        case Early::bad:
            return fail("unknown option " + bad, true);
        case Early::none:
            break;
    }
    drive::RunOptions opts;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, ":qt:")) != -1) {
        switch (c) {
            case 'q':
                opts.quiet = true;
                break;
            case 't': {
                char *end = nullptr;
                errno = 0;
                long v = std::strtol(optarg, &end, 10);
                if (*optarg == '\0' || *end != '\0' || errno != 0 || v < 1 || v > 86400)
                    return fail(std::string("-t ") + optarg + ": not a number of seconds from 1 to 86400",
                                true);
                opts.timeout_s = static_cast<int>(v);
                break;
            }
            case ':':
                return fail(std::string("option -") + static_cast<char>(optopt) + " needs a value", true);
            default:
                return fail(std::string("unknown option -") + static_cast<char>(optopt), true);
        }
    }
    if (argc - optind < 1) return fail("no CONNSPEC given", true);
    if (argc - optind > 2) return fail(std::string("unexpected argument ") + argv[optind + 2], true);
    std::string spec = argv[optind];
    std::string script_path = argc - optind == 2 ? argv[optind + 1] : "-";

    drive::Script script;
    std::string err;
    bool parsed;
    if (script_path == "-") {
        parsed = drive::parse_script(std::cin, "stdin", "", script, err);
    } else {
        errno = 0;
        std::ifstream in(script_path);
        if (!in) return fail("cannot read " + script_path + ": " + std::strerror(errno != 0 ? errno : EIO));
        parsed = drive::parse_script(in, script_path, directory_of(script_path), script, err);
    }
    if (!parsed) return fail(err);

    drive::Endpoint where;
    if (!drive::parse_connspec(spec, where, err)) return fail(spec + ": " + err);
    auto until = drive::Clock::now() + std::chrono::seconds(opts.timeout_s);
    drive::Socket conn = drive::connect_endpoint(where, until, err);
    if (!conn.valid()) return fail("cannot connect to " + spec + ": " + err);
    if (!opts.quiet) std::printf("vantle-drive: connected to %s\n", spec.c_str());
    return drive::run_script(script, std::move(conn), opts, stdout);
}
