// The filter program that the hostile-peer tests run as a child process:
// an ordinary filter, built on the public header only.
//
//   robust_filter SPEC TIMEOUT [worker]
//
// It opens SPEC, prints "listening", serves it with the given time-out until
// it is stopped, and exits with 0 when qlfi_main returned 0. With "worker" it
// first starts a thread of its own, as a program with background work does,
// with the stop signals blocked in it; once qlfi_main has returned it ends
// that thread, joins it and prints "worker joined". Callbacks:
//   HELO "report"        answered with the temporary failure
//                        "450 fd=N task=M": the number of descriptors the
//                        process has open and the number of its threads, so
//                        that a test can compare them before and after;
//   recipient "<big..."  rejected with a reply text of 60000 bytes;
//   recipient "<bad..."  rejected;
//   end of message       adds the header "X-Robust: checked", then accepts;
//                        after a sender "<replace...", instead replaces the
//                        body with 8 MiB of 'x', prints "replacebody RC"
//                        (the call's result) and accepts.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <vantle/vantle.h>

namespace {

// Entries of a /proc directory, without "." and "..".
int count_entries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(dir))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
    closedir(dir);
    return n;
}

int on_helo(filter_ctx *ctx, char *helo) {
    if (strcmp(helo, "report") != 0) return R_CONTINUE;
    // The directory's own descriptor is counted too; it is there every time.
    std::string text = "fd=" + std::to_string(count_entries("/proc/self/fd")) +
                       " task=" + std::to_string(count_entries("/proc/self/task"));
    return qlfi_setreply(ctx, "450", nullptr, text.c_str()) == 0 ? R_TEMPFAIL : R_REJECT;
}

int on_rcpt(filter_ctx *ctx, char **argv) {
    if (strncmp(argv[0], "<big", 4) == 0) {
        static const std::string huge(60000, 'x');
        return qlfi_setreply(ctx, "550", "5.7.1", huge.c_str()) == 0 ? R_REJECT : R_TEMPFAIL;
    }
    return strncmp(argv[0], "<bad", 4) == 0 ? R_REJECT : R_CONTINUE;
}

// Set by the sender of the message in hand; callbacks of one connection run
// on its own thread.
thread_local bool replace_body = false;

int on_sender(filter_ctx *, char **argv) {
    replace_body = strncmp(argv[0], "<replace", 8) == 0;
    return R_CONTINUE;
}

int on_eom(filter_ctx *ctx) {
    if (!replace_body) return qlfi_addheader(ctx, "X-Robust", "checked") == 0 ? R_ACCEPT : R_TEMPFAIL;
    static const std::string body(8u << 20, 'x');
    int rc = qlfi_replacebody(ctx, reinterpret_cast<const unsigned char *>(body.data()), body.size());
    printf("replacebody %d\n", rc);
    fflush(stdout);
    return R_ACCEPT;
}

// The program's own thread: it waits for its pipe to close. Any thread that
// exists before qlfi_main must have the stop signals blocked, or the kernel
// may hand it a SIGTERM whose default action ends the process at once.
struct worker {
    int pipe_fds[2] = {-1, -1};
    pthread_t thread{};

    bool start() {
        if (pipe(pipe_fds) != 0) return false;
        sigset_t stop, saved;
        sigemptyset(&stop);
        for (int sig : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&stop, sig);
        pthread_sigmask(SIG_BLOCK, &stop, &saved);
        int rc = pthread_create(&thread, nullptr, &worker::run, this);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return rc == 0;
    }
    static void *run(void *self) {
        char byte;
        while (read(static_cast<worker *>(self)->pipe_fds[0], &byte, 1) > 0) {
        }
        return nullptr;
    }
    void finish() {
        close(pipe_fds[1]);
        pthread_join(thread, nullptr);
        close(pipe_fds[0]);
        printf("worker joined\n");
    }
};

}  // namespace

int main(int argc, char **argv) {
    const bool with_worker = argc == 4 && strcmp(argv[3], "worker") == 0;
    if (argc != 3 && !with_worker) {
        fprintf(stderr, "usage: robust_filter SPEC TIMEOUT [worker]\n");
        return 2;
    }
    filter_desc desc{};
    desc.xxfi_name = "robust";
    desc.xxfi_version = QLFI_VERSION;
    desc.xxfi_flags = QLFI_ADDHDRS | QLFI_CHGBODY;
    desc.xxfi_helo = on_helo;
    desc.xxfi_sender = on_sender;
    desc.xxfi_rcpt = on_rcpt;
    desc.xxfi_eom = on_eom;
    if (qlfi_register(&desc) != 0 || qlfi_setconn(argv[1]) != 0 || qlfi_settimeout(atoi(argv[2])) != 0)
        return 3;
    // The socket is this process's once the open succeeds: only then may the
    // test connect (a port probed as free may have gone to someone else).
    if (qlfi_opensocket(0) != 0) return 4;
    worker background;
    if (with_worker && !background.start()) return 5;
    printf("listening\n");
    fflush(stdout);
    int rc = qlfi_main();
    if (with_worker) background.finish();
    return rc == 0 ? 0 : 1;
}
