/* Start-up of vantle-policy: option values, the service user, paths that
 * survive leaving the working directory, detaching. */
#ifndef POLICY_SETUP_H
#define POLICY_SETUP_H

#include <stddef.h>
#include <sys/types.h>

/* Option values; 0, or -1 for a text that is not one. */
int setup_seconds(const char *text, int *out); /* 1 or more */
int setup_level(const char *text, int *out);   /* 0 or more */
int setup_octal_mode(const char *text, mode_t *out);
int setup_facility(const char *name, int *out);

struct service_user {
    char name[64];
    uid_t uid;
    gid_t gid;
};

/* Looks up "USER" or "USER:GROUP" (names of existing entries); without GROUP
 * the user's own group. 0, or -1 with the reason in why. */
int setup_find_user(const char *spec, struct service_user *u, char *why, size_t size);

/* Runs fn(arg) with the effective user, group and groups of u, then returns
 * to root's; for checks that must see what the service user will see. fn's
 * result in *result. 0, or -1 with the reason (then the process cannot be
 * trusted to be either and must stop). */
int setup_run_as(const struct service_user *u, int (*fn)(void *), void *arg, int *result, char *why,
                 size_t size);

/* Becomes u for good. 0, or -1 with the reason. */
int setup_drop_privileges(const struct service_user *u, char *why, size_t size);

/* path, made absolute against the working directory. 0, or -1 with the
 * reason. */
int setup_absolute_path(const char *path, char *out, size_t size, char *why, size_t why_size);

/* A connection specification with a relative Unix-domain path made absolute;
 * other forms unchanged. 0, or -1 with the reason. */
int setup_absolute_connspec(const char *spec, char *out, size_t size, char *why, size_t why_size);

/* Detaches from the terminal; the parent exits once the child runs. Standard
 * input and output go to /dev/null, standard error too unless keep_stderr.
 * 0, or -1 with errno set. */
int setup_daemonize(int keep_stderr);

#endif
