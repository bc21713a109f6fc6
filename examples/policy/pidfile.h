/* The pid file (-P), kept safe from a directory others can write to. */
#ifndef POLICY_PIDFILE_H
#define POLICY_PIDFILE_H

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

struct pidfile {
    int fd; /* -1 when there is none */
    int created, written;
    char path[PATH_MAX];
};

/* clang-format off */
#define PIDFILE_NONE {-1, 0, 0, {0}}
/* clang-format on */

/* Opens path for the pid without following a link or waiting on a FIFO, and
 * accepts only a regular file with one link owned by the effective user;
 * nothing is written yet. 0, or -1 with the reason in why. */
int pidfile_open(struct pidfile *pf, const char *path, char *why, size_t size);

/* Writes pid as the file's whole content. 0, or -1 with the reason. */
int pidfile_write(struct pidfile *pf, pid_t pid, char *why, size_t size);

/* The end, of a run or of a failed start: removes the file when this
 * process made it or wrote to it, if the name still leads to it; one it
 * cannot remove is emptied, so that it names no process. A file found and
 * never written is left as it was. Closes the descriptor. 0, or -1 with the
 * reason a file of this process stays. */
int pidfile_release(struct pidfile *pf, char *why, size_t size);

#endif
