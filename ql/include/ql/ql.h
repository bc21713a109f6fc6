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
#define QL_REQUIRE(cond) ((cond) ? (void)0 : ql_abort_at(__FILE__, __LINE__, "QL_REQUIRE(" #cond ") failed"))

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

/* The level of a debug object that has not been looked up yet. */
#define QL_DEBUG_UNLOADED (-1)

/* One debug activation setting. Settings are kept newest first and live
 * until the process ends. */
typedef struct QlDebugSetting {
    const char *pattern;         /* matched against object names with ql_match */
    int32_t level;               /* never negative */
    struct QlDebugSetting *next; /* next older setting; NULL at the end */
} QlDebugSetting;

/* A named debug object, declared and owned by the code that prints
 * diagnostics; start it with QL_DEBUG_INIT. The module fills `level` and
 * `next`; it never reads or writes `magic` and `extra`. An object that has
 * been queried is on the list QlDebugInitialized until the next setting is
 * added, so it must stay in place until then (static storage is simplest). */
typedef struct QlDebugObject {
    const char *magic;          /* for the declaring code; QL_DEBUG_INIT sets QlDebugMagic */
    int32_t level;              /* QL_DEBUG_UNLOADED, or the cached activation level */
    const char *name;           /* matched against the settings' patterns */
    void *extra;                /* for the declaring code */
    struct QlDebugObject *next; /* link in the loaded list while loaded */
} QlDebugObject;

/* Declares a debug object in one line:
 *   static QlDebugObject debug_io = QL_DEBUG_INIT("engine.io"); */
#define QL_DEBUG_INIT(name) \
    { QlDebugMagic, QL_DEBUG_UNLOADED, (name), NULL, NULL }

/* Head of the settings, newest first; NULL while there is none. */
QL_API extern QlDebugSetting *QlDebugSettings;
/* Head of the loaded debug objects, most recently loaded first. */
QL_API extern QlDebugObject *QlDebugInitialized;
/* "ql_debug": a mark that declaring code may put in an object's `magic`. */
QL_API extern const char QlDebugMagic[];

/* Adds the setting (pattern, level) in front of all others and drops the
 * cached level of every loaded object. The pattern pointer itself is kept,
 * not a copy: the caller keeps the string valid for as long as debug
 * objects are queried. A NULL pattern or a negative level ends the process
 * through ql_abort_at. */
QL_API void ql_debug_addsetting_x(const char *pattern, int level);

/* Adds the settings of a string "item,item,...", left to right, so a later
 * item wins over an earlier one with the same pattern. Commas between items
 * may repeat. An item is a pattern (up to the first '.' or ','; may be
 * empty; blanks belong to it) and an optional '.' with a level in decimal
 * digits: no '.' gives level 1, a '.' without digits level 0. Digits wrap
 * around in 32 bits and a result below 0 becomes 0; anything after the
 * digits up to the next comma is ignored. Every string is accepted. The
 * patterns are private copies that live until the process ends. */
QL_API void ql_debug_addsettings_x(const char *settings);

/* The object's activation level: the level of the newest setting whose
 * pattern matches the object's name, or 0. Looked up at the first query
 * after the object was declared or a setting was added, then cached. */
QL_API int ql_debug_loadlevel(QlDebugObject *object);

/* 1 when the object's activation level (as ql_debug_loadlevel) is at least
 * level, else 0. */
QL_API int ql_debug_loadactive(QlDebugObject *object, int level);

/* The debug output stream: QlIoF[1] at start, NULL when output is off. */
QL_API QlFile *ql_debug_file(void);

/* Makes stream (NULL: none) the debug output stream. The stream it replaces
 * is neither flushed nor closed; the caller keeps owning it. */
QL_API void ql_debug_setfile(QlFile *stream);

/* Closes the debug output stream installed with ql_debug_setfile and turns
 * debug output off. Does nothing when output is off or still goes to the
 * default stream QlIoF[1], which stays on. */
QL_API void ql_debug_close(void);

/* printf-style output on the debug output stream; nothing when it is off. */
QL_API void ql_dprintf(const char *fmt, ...) QL_PRINTF(1, 2);

/* Flushes the debug output stream; nothing when it is off. */
QL_API void ql_dflush(void);

/* ------------------------------------------------------------------------ */
/* Test harness                                                             */
/* ------------------------------------------------------------------------ */

QL_API extern int32_t QlTestIndex;     /* checks recorded so far; the number of the latest */
QL_API extern int32_t QlTestNumErrors; /* failed checks so far */
QL_API extern int32_t QlTestVerbose;   /* 1 after -v, else 0 */

/* Starts a test program: resets the three counters and takes the options
 * with getopt from the start of argv (it may be called again):
 *   -v           verbose: a report line for every check;
 *   -d SETTINGS  ql_debug_addsettings_x(SETTINGS); may be repeated;
 *   -h           prints the help text with argv[0] and description on
 *                standard output and exits with status 0.
 * Any other option, or -d without a value, prints "Unknown command line
 * option -X" and the usage on standard error and exits with status 1.
 * Operands after the options are left to the caller (from optind on). */
QL_API void ql_test_begin(int argc, char *argv[], const char *description);

/* Records one check (success 0: failed) and reports on standard error:
 * "N..ok" in verbose mode, and for a failure "N..bad! FILE:LINE EXPRESSION".
 * Returns success unchanged. */
QL_API int ql_test(int success, const char *expression, const char *file, int line);

/* Prints "P of N tests completed successfully" on standard error and, after
 * failures, "*** E error(s) in test! ***". Returns the number of failed
 * checks, 0 when all passed: fit for the exit status of main. */
QL_API int ql_test_end(void);

/* Checks cond and records it with its source text and place. */
#define QL_TEST(cond) ql_test((cond) ? 1 : 0, #cond, __FILE__, __LINE__)

/* ------------------------------------------------------------------------ */
/* Reverse string comparison and exit-status texts                          */
/* ------------------------------------------------------------------------ */

/* Compares s1 and s2 from their ends, so that strings sort by their endings.
 * Returns 0 when they are equal, -1 when s1 is a proper suffix of s2, 1 when
 * s2 is a proper suffix of s1, else the difference of the first differing
 * bytes seen from the ends, as unsigned values (-255 to 255). Both strings
 * are shorter than 2^31 bytes. */
QL_API int ql_strrevcmp(const char *s1, const char *s2);

/* As ql_strrevcmp, with every byte replaced by its charmap entry, both for
 * the comparison and for the difference returned. */
QL_API int ql_strrevcasecmp(const char *s1, const char *s2);

/* The stored reply text for exit status 64 to 78: a marker (' ' or ':'), the
 * reply code, a blank, the enhanced status code, a blank and the description,
 * e.g. ":550 5.3.0 Cannot open input". NULL for any other status. Constant. */
QL_API const char *ql_sysexmsg(int status);

/* The description alone for exit status 64 to 78 ("Deferred"), or NULL.
 * Constant. */
QL_API const char *ql_sysexitmsg(int status);

/* The description for exit status 64 to 78; for any other status the text
 * "Unknown exit status N" in one static 64-byte buffer, which the next such
 * call overwrites. Never NULL; the caller neither frees nor changes it. */
QL_API const char *ql_strexit(int status);

#ifdef __cplusplus
}
#endif

#endif /* QL_QL_H */
