/*
 * ql.h - the support library: string and memory primitives, streams, pattern
 * matching, safety-checked file access, debug activation settings, a test
 * harness for small test programs, reverse string comparison and the texts of
 * the standard exit statuses.
 *
 * Plain C11 and C++. Link with `pkg-config --libs ql`.
 *
 * Threads: nothing in this library takes a lock. The primitives keep no
 * state; the debug, testkit and exitmsg modules keep process-wide state and
 * are to be used from one thread at a time.
 */
#ifndef QL_QL_H
#define QL_QL_H

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define QL_API __attribute__((visibility("default")))
#define QL_NORETURN __attribute__((noreturn))
#define QL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define QL_API
#define QL_NORETURN
#define QL_PRINTF(f, a)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Strings and memory                                                       */
/* ------------------------------------------------------------------------ */

/* Copies src into dst, writing at most size bytes and always terminating dst
 * when size is at least 1. Returns strlen(src): a result >= size means the
 * copy was cut short. */
QL_API size_t ql_strlcpy(char *dst, const char *src, size_t size);

/* vsnprintf into at most size bytes, always terminated when size >= 1.
 * Returns what vsnprintf returns. */
QL_API int ql_snprintf(char *buf, size_t size, const char *fmt, ...) QL_PRINTF(3, 4);

/* Group number recorded with every tagged allocation; 0 at start. */
QL_API extern int QlHeapGroup;

/* Allocates size bytes (at least one). Never returns NULL: when memory runs
 * out the process ends through ql_abort_at(file, line, ...). The tag (file,
 * line, group) identifies the allocation in that message. Free with free(). */
QL_API void *ql_malloc_tagged_x(size_t size, const char *file, int line, int group);

/* A new NUL-terminated copy of the first n bytes of s (fewer when s is
 * shorter). Never returns NULL; ends the process when memory runs out. */
QL_API char *ql_strndup_x(const char *s, size_t n);

/* Writes "FILE:LINE: MESSAGE" to standard error and calls abort(). FILE is
 * shown as its short source name: directories and the extension are dropped
 * ("src/debug.cc" is shown as "debug"). Never returns. */
QL_API QL_NORETURN void ql_abort_at(const char *file, int line, const char *message);

/* States a precondition: when cond is false the process ends with the
 * message "QL_REQUIRE(cond) failed" and the place of the check. */
#define QL_REQUIRE(cond) \
    ((cond) ? (void)0 : ql_abort_at(__FILE__, __LINE__, "QL_REQUIRE(" #cond ") failed"))

/* 256 bytes: ASCII upper case folded to lower case, every other byte maps to
 * itself. Index with an unsigned char. */
QL_API extern const unsigned char charmap[256];

/* ------------------------------------------------------------------------ */
/* Streams                                                                  */
/* ------------------------------------------------------------------------ */

/* A stream of the I/O layer: a thin wrapper around a stdio stream. */
typedef struct QlFile QlFile;

/* The predefined streams: entry 0 standard input, 1 standard output (the
 * default debug stream), 2 standard error. */
QL_API extern QlFile *const QlIoF[3];

/* Opens path with an fopen mode ("r", "w", "a", ...). NULL on failure, with
 * errno set. Close with ql_io_close. */
QL_API QlFile *ql_io_open(const char *path, const char *mode);

/* Formatted output on stream. `arg` is the stream's own stored value of the
 * second argument (pass -2); it is accepted for interface compatibility and
 * not otherwise used. A NULL stream does nothing. Returns the count written or
 * a negative value. */
QL_API int ql_io_vfprintf(QlFile *stream, int arg, const char *fmt, va_list ap);

/* Flushes the stream. NULL does nothing. Returns 0 or EOF. */
QL_API int ql_io_flush(QlFile *stream, int arg);

/* Closes the stream and frees it. NULL does nothing. The predefined streams
 * are flushed, never closed. Returns 0 or EOF. */
QL_API int ql_io_close(QlFile *stream, int arg);

/* ------------------------------------------------------------------------ */
/* Pattern matching                                                         */
/* ------------------------------------------------------------------------ */

/* Shell-style match of the whole text against pattern; non-zero on a match.
 *
 *   *       any run of bytes, the empty run included
 *   ?       any one byte
 *   [abc]   one byte of the set; [a-z] a range; [!abc] or [^abc] any byte
 *           not in the set; a ']' right after '[' or '[!' is a member
 *   \c      the byte c itself (also inside brackets)
 *   other   the byte itself, case-sensitive
 *
 * An unclosed '[' matches a literal '['. Runs in time proportional to
 * len(text) * len(pattern) at worst, without recursion. */
QL_API int ql_match(const char *text, const char *pattern);

/* ------------------------------------------------------------------------ */
/* Safety-checked file access                                               */
/* ------------------------------------------------------------------------ */

/* Check flags (64-bit word). */
#define QL_SAFE_CREATE UINT64_C(0x1)      /* a missing file may be created */
#define QL_SAFE_ALLOW_LINK UINT64_C(0x2)  /* the last component may be a symlink */
#define QL_SAFE_GROUP_WRITE UINT64_C(0x4) /* file may be group-writable */
#define QL_SAFE_WORLD_WRITE UINT64_C(0x8) /* file may be world-writable */
#define QL_SAFE_ANY_OWNER UINT64_C(0x10)  /* skip the owner check */
#define QL_SAFE_UNSAFE_DIR UINT64_C(0x20) /* skip the holding directory check */

/* The st_mode that safefile reports for a missing file that may be created. */
#define QL_SAFE_CREATE_MARKER 0171147

/* Refusal codes (errno values) of safefile, safeopen and filechanged. ENOENT
 * (missing file) and EINVAL are never used for a refusal. */
#define QL_SAFE_E_LINK ELOOP       /* a symbolic link where none is allowed */
#define QL_SAFE_E_NOTREG ENODEV    /* not a regular file */
#define QL_SAFE_E_OWNER EPERM      /* owned by neither the user nor root */
#define QL_SAFE_E_WRITABLE ETXTBSY /* writable by group or others */
#define QL_SAFE_E_DIR EXDEV        /* holding directory writable by others, not sticky */
#define QL_SAFE_E_CHANGED ESTALE   /* the open file is not the checked one */

/* Checks path before it is trusted. The checks, in this order:
 *   - the last component is a symbolic link and QL_SAFE_ALLOW_LINK is not
 *     set: QL_SAFE_E_LINK. With the flag the link is followed and every
 *     later check, and *st, concern the link's target;
 *   - not a regular file: QL_SAFE_E_NOTREG;
 *   - owned by neither uid nor root (unless QL_SAFE_ANY_OWNER):
 *     QL_SAFE_E_OWNER;
 *   - writable by group (unless QL_SAFE_GROUP_WRITE) or by others (unless
 *     QL_SAFE_WORLD_WRITE): QL_SAFE_E_WRITABLE;
 *   - the directory holding path (and, for a followed link, the one holding
 *     its target) is writable by group or others and lacks the sticky bit
 *     (unless QL_SAFE_UNSAFE_DIR): QL_SAFE_E_DIR;
 *   - mode is the access needed (S_IRUSR, S_IWUSR or both); the permission
 *     bits deny it to uid, gid or (when user is not NULL) the other groups
 *     of user: EACCES. The first class that applies decides (owner, group,
 *     others), as in the kernel. uid 0 always passes this check, since the
 *     kernel lets root read and write any regular file; root still gets
 *     every other refusal.
 * A missing file gives ENOENT, unless QL_SAFE_CREATE is set and the holding
 * directory exists and passes its check: then the result is 0 and *st is
 * zeroed with st_mode = QL_SAFE_CREATE_MARKER. A followed link whose target
 * is missing gives ENOENT, or QL_SAFE_E_LINK with QL_SAFE_CREATE (a file is
 * never created through a link).
 * Other results are errno values of lstat/stat (ENOTDIR, ENAMETOOLONG, ...),
 * and EFAULT for a NULL path or st. *st is filled whenever the file could
 * be examined, refused or not. */
QL_API int safefile(const char *path, uid_t uid, gid_t gid, const char *user, uint64_t flags, int mode,
                    struct stat *st);

/* Opens path with omode (open(2) flags) and returns the descriptor, or -1
 * with errno set.
 *   - A final symbolic link is not followed (O_NOFOLLOW, errno ELOOP, which
 *     is QL_SAFE_E_LINK) unless QL_SAFE_ALLOW_LINK is set.
 *   - A missing file is created only when omode has O_CREAT and flags have
 *     QL_SAFE_CREATE; otherwise O_CREAT and O_EXCL are dropped, so a missing
 *     file gives ENOENT. O_EXCL is honoured (EEXIST). The file is created
 *     with perms less the group/world write bits that the flags do not
 *     allow, and never through a link (a dangling link: QL_SAFE_E_LINK).
 *   - The opened descriptor is checked with fstat: not a regular file gives
 *     QL_SAFE_E_NOTREG, writable by group/others beyond what the flags allow
 *     gives QL_SAFE_E_WRITABLE; the descriptor is closed then.
 *   - The open is made with O_NONBLOCK, so that a FIFO or device cannot
 *     stall it before it is refused; the flag is cleared again unless omode
 *     asks for it. O_TRUNC is applied (ftruncate) only after the checks
 *     passed, and only when the file is opened for writing.
 * Ownership is not checked here: that is safefile's job, and filechanged
 * ties the checked file to the opened one. A NULL path gives EFAULT. */
QL_API int safeopen(const char *path, int omode, mode_t perms, uint64_t flags);

/* 0 when fd still refers to the file that st (filled by safefile)
 * describes: same device and inode. For a record with st_mode
 * QL_SAFE_CREATE_MARKER (the file did not exist at the check): fd must be a
 * regular file with one link owned by the effective user. Otherwise
 * QL_SAFE_E_CHANGED, the fstat errno, or EFAULT for a NULL st. path is not
 * used. */
QL_API int filechanged(const char *path, int fd, struct stat *st);

/* ------------------------------------------------------------------------ */
/* Debug activation settings                                                */
/* ------------------------------------------------------------------------ */

#define QL_DEBUG_UNLOADED (-1)

typedef struct QlDebugSetting {
    const char *pattern;         /* matched against object names with ql_match */
    int32_t level;               /* never negative */
    struct QlDebugSetting *next; /* next older setting */
} QlDebugSetting;

typedef struct QlDebugObject {
    const char *magic;          /* for the declaring code; may be QlDebugMagic */
    int32_t level;              /* QL_DEBUG_UNLOADED or the cached level */
    const char *name;           /* matched against the settings' patterns */
    const char *extra;          /* for the declaring code */
    struct QlDebugObject *next; /* link in the loaded list */
} QlDebugObject;

/* Declares a debug object in one line: static QlDebugObject d = QL_DEBUG_INIT("name"); */
#define QL_DEBUG_INIT(name) {QlDebugMagic, QL_DEBUG_UNLOADED, (name), NULL, NULL}

QL_API extern QlDebugSetting *QlDebugSettings;
QL_API extern QlDebugObject *QlDebugInitialized;
QL_API extern const char QlDebugMagic[];

/* Adds one setting (the pattern pointer is kept, not copied). A NULL pattern
 * or a negative level ends the process. */
QL_API void ql_debug_addsetting_x(const char *pattern, int level);
/* Parses a settings string "pat[.level],pat[.level],..." and adds each item. */
QL_API void ql_debug_addsettings_x(const char *settings);
/* The object's activation level (loaded and cached at the first query). */
QL_API int ql_debug_loadlevel(QlDebugObject *object);
/* 1 when the object's activation level is at least level, else 0. */
QL_API int ql_debug_loadactive(QlDebugObject *object, int level);
/* The debug output stream, NULL when debug output is off. */
QL_API QlFile *ql_debug_file(void);
/* Replaces the debug output stream (NULL turns output off). */
QL_API void ql_debug_setfile(QlFile *stream);
/* Closes a stream installed with ql_debug_setfile; the default stays on. */
QL_API void ql_debug_close(void);
/* printf-style output on the debug stream; nothing when it is off. */
QL_API void ql_dprintf(const char *fmt, ...) QL_PRINTF(1, 2);
/* Flushes the debug stream; nothing when it is off. */
QL_API void ql_dflush(void);

/* ------------------------------------------------------------------------ */
/* Test harness                                                             */
/* ------------------------------------------------------------------------ */

QL_API extern int32_t QlTestIndex;     /* checks recorded so far */
QL_API extern int32_t QlTestNumErrors; /* failed checks so far */
QL_API extern int32_t QlTestVerbose;   /* 1 after -v */

/* Takes the options -v, -h and -d SETTINGS; -h and a bad option end the
 * process. Resets the counters (and getopt's optind). */
QL_API void ql_test_begin(int argc, char *argv[], const char *description);
/* Records one check; returns success unchanged. */
QL_API int ql_test(int success, const char *expression, const char *file, int line);
/* Prints the summary; returns the number of failed checks. */
QL_API int ql_test_end(void);

#define QL_TEST(cond) ql_test((cond) ? 1 : 0, #cond, __FILE__, __LINE__)

/* ------------------------------------------------------------------------ */
/* Reverse string comparison and exit-status texts                          */
/* ------------------------------------------------------------------------ */

/* Compares s1 and s2 from their ends: 0 equal, -1/1 when one is a proper
 * suffix of the other, else the difference of the first differing bytes
 * (unsigned) seen from the ends. */
QL_API int ql_strrevcmp(const char *s1, const char *s2);
/* The same, with bytes folded through charmap. */
QL_API int ql_strrevcasecmp(const char *s1, const char *s2);

/* The stored reply text for exit status 64..78 (marker, code, enhanced code,
 * description), or NULL. */
QL_API const char *ql_sysexmsg(int status);
/* The description alone for exit status 64..78, or NULL. */
QL_API const char *ql_sysexitmsg(int status);
/* The description, or "Unknown exit status N" in a static 64-byte buffer
 * (valid until the next such call). Never NULL. */
QL_API const char *ql_strexit(int status);

#ifdef __cplusplus
}
#endif

#endif /* QL_QL_H */
