// Running the probe programs for real: private copies with the owner, group
// and mode their installation asks for, started under a chosen identity, with
// everything they write and their exit status captured.
#ifndef TESTS_PROBES_PROBE_RUNNER_H
#define TESTS_PROBES_PROBE_RUNNER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace probes {

// The unprivileged identity the probes run under: nobody / nogroup.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct RunResult {
    pid_t pid = -1;   // the probe's process ID (setpriv execs it in place)
    std::string out;  // standard output
    std::string err;  // standard error
    int status = -1;  // exit status, or 128 + signal number
    bool timed_out = false;
};

// Who runs the program. An empty `setpriv` argument list runs it as the test
// itself; otherwise the arguments go to setpriv before the program's path.
struct Identity {
    std::vector<std::string> setpriv_args;
};

// Runs as the test's own identity.
Identity as_self();
// Runs as user `uid`, group `gid`, no supplementary groups, with `extra`
// setpriv options (capability sets, for instance) added.
Identity as_user(uid_t uid, gid_t gid, std::vector<std::string> extra = {});

// Starts `path` with no arguments in `cwd` (unchanged when empty) and with
// `env` added to the environment, and waits for it (at most 20 seconds).
RunResult run_probe(const std::string &path, const Identity &who, const std::string &cwd = {},
                    const std::vector<std::string> &env = {});

// Why the probes cannot be run under other identities here, or an empty
// string when they can: needs root, setpriv and the capabilities to change
// identities and file owners.
std::string identity_skip_reason();
// As identity_skip_reason(), and further why set-ID bits cannot take effect
// (no-new-privileges set, no directory outside a nosuid mount).
std::string setid_skip_reason();

// A private directory that the unprivileged user can enter (mode 0755 under
// searchable parents, on a mount that honours set-ID bits), removed with its
// contents when the object goes.
class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Empty when no usable directory could be made; see error().
    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

    // Copies the program at `source` into the sandbox as `name`, then gives
    // it `owner`, `group` and `mode` (set-ID bits included, set after the
    // change of owner that would clear them). Returns the copy's path, or an
    // empty string (with a gtest failure) when that fails.
    std::string install(const std::string &source, const std::string &name, uid_t owner, gid_t group,
                        mode_t mode);
    // Makes a subdirectory with this owner and mode; returns its path.
    std::string subdir(const std::string &name, uid_t owner, mode_t mode);

  private:
    std::string path_;
    std::string error_;
};

// The names in directory `dir`, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string &dir);

// An ID as the probes print it: signed decimal, so that IDs above 2^31-1
// come out negative.
std::string id_text(unsigned id);

// Replaces every "{KEY}" in `text` with its value.
std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>> &values);

// Checks a finished run: the whole standard output, nothing on standard
// error, and the exit status.
void expect_run(const RunResult &run, const std::string &out, int status);

}  // namespace probes

#endif
