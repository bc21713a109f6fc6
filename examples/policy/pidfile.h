/* The pid file (-P), kept safe from a directory others can write to. */
#ifndef POLICY_PIDFILE_H
#define POLICY_PIDFILE_H

#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

struct pidfile {
    int fd; /* -1 when there is none */
    int created;
    char path[PATH_MAX];
};

#define PIDFILE_NONE \
    {                \
        -1, 0, {     \
            0        \
        }            \
    }

/* Opens path for the pid without following a link or waiting on a FIFO, and
 * accepts only a regular file with one link owned by the effective user;
 * nothing is written yet. 0, or -1 with the reason in why. */
int pidfile_open(struct pidfile *pf, const char *path, char *why, size_t size);

/* Writes pid as the file's whole content. 0, or -1 with the reason. */
int pidfile_write(struct pidfile *pf, pid_t pid, char *why, size_t size);

/* Removes the file, if it is still the one opened; one that cannot be removed
 * is emptied, so that it names no process. 0, or -1 with the reason the file
 * stays. Closes the descriptor either way. */
int pidfile_remove(struct pidfile *pf, char *why, size_t size);

/* A failed start: removes the file when this start created it or wrote to
 * it, and leaves one it found untouched otherwise. */
void pidfile_abandon(struct pidfile *pf, int written);

#endif
