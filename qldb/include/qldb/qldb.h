/*
 * qldb.h - keyed map files ("hash" and "btree") on Berkeley DB.
 *
 * A map tool opens a map by name and type with qldb_open_database, optionally
 * locks it with qldb_lock_map, uses the handle's operations and cursors, then
 * calls the handle's close and qldb_free_database:
 *
 *     qldb_handle *h = NULL;
 *     qldb_user_ident who = {getuid(), getgid(), "me"};
 *     int st = qldb_open_database(&h, "/etc/mail/access", O_RDONLY, S_IRUSR, 0, "hash", &who, NULL);
 *     if (st == 0) {
 *         ...
 *         h->close(h);
 *         qldb_free_database(h);
 *     }
 *
 * Status values. Every call that reports an outcome returns an int: 0, an
 * errno value (from a system call or from the file checks of ql.h), a Berkeley
 * DB result that the layer does not translate (may be negative), or one of the
 * QLDB_ST_* codes 297..320 below. qldb_strerror gives the text of any of
 * them, qldb_open_strerror that of a status returned by an open, whose safety
 * checks use errno values of their own meaning.
 *
 * Memory. A datum the caller passes in stays the caller's. A datum that an
 * operation fills points into memory that Berkeley DB owns: valid only until
 * the next operation on the same handle or cursor; never free it.
 *
 * Sharing a map. A handle reads the file's layout when it opens and keeps it
 * in a private cache; there is no Berkeley DB environment, so nothing but the
 * record locks on NAME.db coordinates two handles on one file. A lock taken
 * after the open comes too late: the handle may already hold a view of pages
 * another process is rewriting, and a writer working from such a view loses
 * the other's records. The one safe protocol:
 *
 *   - A writer opens with qldb_open_locked(..., LOCK_EX) and keeps the lock
 *     until its close, which writes the cache out before the lock ends.
 *     O_TRUNC empties the map only under that lock.
 *   - A short reader opens with qldb_open_locked(..., LOCK_SH) and closes
 *     when done.
 *   - A long-lived reader (a filter serving many messages) holds no lock
 *     between lookups, so that writers are never starved: it takes
 *     qldb_lock_map(h, LOCK_SH) around each lookup and, once it holds the
 *     lock, compares the file under the name with the one it opened (device,
 *     inode, size, modification and change times); when they differ it
 *     releases the lock, closes and opens afresh with qldb_open_locked
 *     (LOCK_SH) before looking up.
 *   - A map rebuilt elsewhere is renamed over NAME.db while its builder
 *     holds LOCK_EX on the old file. A locked open that waited for its lock
 *     and finds the name leading to another file by then starts over on the
 *     new one, so its work lands in the map the name names.
 *
 * Locks. The layer's locks are fcntl locks of the open file description
 * (F_OFD_SETLK, F_OFD_SETLKW): each handle's lock belongs to that handle, not
 * to the process. Closing another handle or descriptor of the same file
 * leaves it in place; it ends with the handle's close. So within one process
 * two handles on one file exclude each other just as two processes do: while
 * one handle holds LOCK_SH, a second handle's LOCK_EX (qldb_open_locked or
 * qldb_lock_map) waits until the first lets go, which is for ever when the
 * same thread holds the first; with LOCK_NB it fails with 309. Close or
 * unlock a reader before the same thread opens a writer on the map. The
 * kernel detects no deadlock between these locks. They conflict both ways
 * with the classic, process-owned fcntl locks (F_SETLK) that other programs
 * take on the same files. A kernel without them (older than Linux 3.15) gets
 * classic locks instead. A caller's own classic locks on a map file belong to
 * its process: an open with qldb_open_database and O_TRUNC, which leaves the
 * emptying to Berkeley DB, drops them.
 *
 * A child made by fork shares the parent's open file descriptions, and so
 * the lock a handle holds: it lasts until parent and child have both closed
 * the handle (or the child has closed its copy of the lock descriptor) or
 * one of them unlocks it. A child that waits for a lock on the same map
 * without exec closes its copy of the lock descriptor (lock_fd) first, or
 * it may wait for itself.
 *
 * Every descriptor the layer opens is close-on-exec: a program that a map
 * tool or filter starts inherits no map file and no lock.
 *
 * A handle and its cursors are used by one thread at a time; different
 * handles may be used in parallel. An open that races a rename can fail with
 * QL_SAFE_E_CHANGED (the file checked is not the file opened): open again.
 *
 * Berkeley DB release. The layer works only with the Berkeley DB release
 * (major.minor) whose headers it was built with; any other release found at
 * run time makes every open fail with QLDB_ST_VERSION_MISMATCH.
 *
 * Plain C11 and C++. Link with `pkg-config --libs qldb`: the library brings its
 * own dependencies.
 */
#ifndef QLDB_QLDB_H
#define QLDB_QLDB_H

#include <stdint.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(__GNUC__)
#define QLDB_API __attribute__((visibility("default")))
#else
#define QLDB_API
#endif

/* No call of the layer throws. */
#ifdef __cplusplus
#define QLDB_NOEXCEPT noexcept
#else
#define QLDB_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status values of the layer itself. No other value in 297..320 occurs. */
#define QLDB_ST_OK 0
#define QLDB_ST_NO_MEMORY 297        /* allocating a record failed */
#define QLDB_ST_NO_HANDLE 301        /* Berkeley DB reported success but returned no handle */
#define QLDB_ST_NOT_FOUND 302        /* no record for the key; no lock descriptor */
#define QLDB_ST_NO_SUCH_TYPE 303     /* unknown type; implicit found neither hash nor btree */
#define QLDB_ST_TYPE_NOT_BUILT 304   /* known type ("dbm", "cdb") without backend */
#define QLDB_ST_KEY_EMPTY 306        /* Berkeley DB: key empty */
#define QLDB_ST_KEY_EXISTS 307       /* key exists (QLDB_NO_OVERWRITE) */
#define QLDB_ST_DEADLOCK 308         /* Berkeley DB: deadlock */
#define QLDB_ST_LOCK_REFUSED 309     /* lock not granted */
#define QLDB_ST_UNLOCK_FAILED 310    /* qldb_unlock_map failed */
#define QLDB_ST_NEED_RECOVERY 311    /* Berkeley DB: run recovery */
#define QLDB_ST_NAME_TOO_LONG 314    /* file name does not fit QLDB_NAME_BUF */
#define QLDB_ST_BAD_ARGUMENT 315     /* qldb_add_extension: null pointer */
#define QLDB_ST_END_OF_DATA 318      /* cursor: no (further) record */
#define QLDB_ST_OLD_FORMAT 319       /* Berkeley DB: old file format */
#define QLDB_ST_VERSION_MISMATCH 320 /* run-time Berkeley DB is another release */

/* put flag: keep an existing record and return QLDB_ST_KEY_EXISTS. */
#define QLDB_NO_OVERWRITE 1

/* Cursor positions (the `position` argument of a cursor's get). */
#define QLDB_CURSOR_FIRST 0
#define QLDB_CURSOR_LAST 1
#define QLDB_CURSOR_NEXT 2
/* Positions at the key datum passed in: in a btree map the smallest key
 * greater than or equal to it, in a hash map (which has no order) that key
 * exactly. */
#define QLDB_CURSOR_RANGE 3

/* Size of the buffers in which file names are built, terminating NUL included. */
#define QLDB_NAME_BUF 4096

/* One key or value. No terminating NUL is implied; null with size 0 when there
 * is nothing. Berkeley DB holds at most UINT32_MAX bytes in one datum: a datum
 * passed in with a larger size is refused with EINVAL (never cut short). */
typedef struct qldb_datum {
    void *data;
    uint64_t size;
} qldb_datum;

typedef struct qldb_cursor qldb_cursor;
typedef struct qldb_handle qldb_handle;

/* An open map. The operations are filled by the open; each takes the handle
 * first. Results are status values as described at the top.
 *
 *   close(h)              closes the database and the lock descriptor, frees the
 *                         backend record and sets `backend` to null; the record
 *                         itself stays for qldb_free_database. No operation may
 *                         be called afterwards. Close every cursor first.
 *   del(h, key, flags)    removes the key's record(s); 302 when there is none.
 *                         flags go to Berkeley DB unchanged (pass 0).
 *   fd(h, &fd)            the descriptor through which Berkeley DB reads the file.
 *   get(h, key, value, flags)
 *                         fetches the key's (first) value into *value; 302 when
 *                         the key is missing, with *value null and size 0.
 *                         flags go to Berkeley DB unchanged (pass 0).
 *   put(h, key, value, flags)
 *                         stores the pair, replacing an existing record, or adding
 *                         a further value in a map opened with allow_dups. With
 *                         QLDB_NO_OVERWRITE an existing key keeps its value and
 *                         the result is 307. Other flag bits are ignored. A map
 *                         opened O_RDONLY refuses with EACCES.
 *   sync(h, flags)        writes cached changes to the file (pass 0).
 *   chown(h, uid, gid)    sets owner and group of the map file (fchown).
 *   cursor(h, &c, flags)  opens a cursor (flags unused); on 297 *c is null.
 *   lock_fd(h)            the lock descriptor, negative when there is none.
 *   backend               the backend's record; null before the open and after
 *                         close.
 */
struct qldb_handle {
    int (*close)(qldb_handle *h);
    int (*del)(qldb_handle *h, qldb_datum *key, uint32_t flags);
    int (*fd)(qldb_handle *h, int *fd);
    int (*get)(qldb_handle *h, qldb_datum *key, qldb_datum *value, uint32_t flags);
    int (*put)(qldb_handle *h, qldb_datum *key, qldb_datum *value, uint32_t flags);
    int (*sync)(qldb_handle *h, uint32_t flags);
    int (*chown)(qldb_handle *h, uid_t uid, gid_t gid);
    int (*cursor)(qldb_handle *h, qldb_cursor **cursor, uint32_t flags);
    int (*lock_fd)(qldb_handle *h);
    void *backend;
};

/* An open cursor, from the handle's cursor operation to its own close.
 *
 *   close(c)              closes the cursor and frees the record (always, even
 *                         when the status is not 0).
 *   del(c, flags)         deletes the record under the cursor (flags unused).
 *   get(c, key, value, position)
 *                         moves to QLDB_CURSOR_FIRST, _LAST, _NEXT or _RANGE
 *                         and fills *key and *value; 318 when there is no
 *                         (further) record, leaving both datums as they were.
 *                         For _RANGE, *key is read first (see above). Any other
 *                         position is refused by Berkeley DB (EINVAL). A walk is
 *                         _FIRST once, then _NEXT until 318.
 *   put(c, key, value, flags)
 *                         stores the pair as put does (after the key's existing
 *                         values in a map with duplicates); flags unused.
 *   backend               the backend's cursor.
 */
struct qldb_cursor {
    int (*close)(qldb_cursor *c);
    int (*del)(qldb_cursor *c, uint32_t flags);
    int (*get)(qldb_cursor *c, qldb_datum *key, qldb_datum *value, uint32_t position);
    int (*put)(qldb_cursor *c, qldb_datum *key, qldb_datum *value, uint32_t flags);
    void *backend;
};

/* Optional tuning for an open (read only; a null pointer means none). */
typedef struct qldb_open_params {
    uint32_t num_elements; /* expected number of records (hash maps only) */
    uint32_t cache_size;   /* cache size in bytes; 0: Berkeley DB's default */
    int32_t allow_dups;    /* non-zero: several values under one key. An
                              existing map keeps what it was created with;
                              asking otherwise fails with EINVAL. */
} qldb_open_params;

/* The identity on whose behalf a map file is judged safe. */
typedef struct qldb_user_ident {
    uid_t uid;
    gid_t gid;
    char user_name[256]; /* NUL-terminated */
} qldb_user_ident;

/* Returns a new handle with every field null, or null when memory is exhausted.
 * Normally not needed: qldb_open_database allocates the handle. */
QLDB_API qldb_handle *qldb_malloc_database(void) QLDB_NOEXCEPT;

/* Frees the handle record; does not close the database (call its close first).
 * A null handle does nothing. */
QLDB_API void qldb_free_database(qldb_handle *h) QLDB_NOEXCEPT;

/* Opens map `name` (a path without extension; the file is "name.db") as type
 * "hash", "btree", or "implicit" / NULL (an existing hash or btree map; a
 * missing one is created as hash when mode has O_CREAT).
 *
 *   out        receives the open handle; written only by qldb_db_open (see
 *              there); untouched when the type is refused.
 *   mode       open(2) flags: O_RDONLY, O_RDWR, O_CREAT, O_EXCL, O_TRUNC. A
 *              missing map is created (permission bits 0640) only with O_CREAT
 *              in mode and QL_SAFE_CREATE in sff; O_TRUNC empties it.
 *   mode_mask  the access needed, as for safefile (S_IRUSR, S_IWUSR).
 *   sff        QL_SAFE_* check flags (ql/ql.h), passed on unchanged. Without
 *              them a symbolic link, a group- or world-writable map and a map
 *              owned by neither `user` nor root are refused.
 *   user       the identity the file is judged for; read only.
 *   params     optional tuning; may be null.
 *
 * Returns 0, or: 303 for an unknown type name (compared exactly, "HASH" is
 * unknown) and for "implicit" when the file is neither a hash nor a btree map
 * (or is missing); 304 for "dbm" and "cdb"; otherwise what qldb_db_open
 * returns. No file is touched for 303 on an unknown name or for 304. */
QLDB_API int qldb_open_database(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                                const char *type, qldb_user_ident *user,
                                qldb_open_params *params) QLDB_NOEXCEPT;

/* qldb_open_database, with a lock on the map file taken right after the lock
 * descriptor is opened and before Berkeley DB reads the file, held until the
 * handle's close (see "Sharing a map" at the top).
 *
 *   lock       LOCK_EX for a writer (mode must open for writing), LOCK_SH for
 *              a reader; with LOCK_NB the open fails at once with 309 instead
 *              of waiting when another process or handle holds a
 *              conflicting lock.
 *   mode       as for qldb_open_database. O_TRUNC needs LOCK_EX: the layer
 *              empties the file itself under the lock, as the last step
 *              before Berkeley DB's own open, and Berkeley DB makes a new map
 *              in it. A failure before that step leaves the map as it was. A
 *              create never empties a map that another process made first.
 *
 * Once the lock is granted, the file under the name is checked again
 * (qldb_setup_file, qldb_filechanged): when a map was renamed over the one
 * locked meanwhile, the lock is let go and the open starts over on the new
 * file, up to 16 times before it fails with QL_SAFE_E_CHANGED.
 *
 * Returns what qldb_open_database returns, and: EINVAL (out untouched) when
 * lock is neither LOCK_SH nor LOCK_EX (LOCK_NB aside) or asks for LOCK_SH
 * with O_TRUNC; 309 when the lock is not granted (LOCK_NB, LOCK_EX on a
 * read-only open); QL_SAFE_E_CHANGED as above; the errno of emptying the
 * file. On failure nothing is left open or locked. */
QLDB_API int qldb_open_locked(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                              const char *type, qldb_user_ident *user, qldb_open_params *params,
                              int lock) QLDB_NOEXCEPT;

/* The Berkeley DB backend's open, with the arguments of qldb_open_database.
 * type: NULL or "hash" opens a hash map, "btree" a btree map, any other name
 * takes the method of the existing file.
 *
 * Returns 0 with *out holding the open handle, or: 320 when the run-time
 * Berkeley DB release differs from the build's (*out untouched); 314 (name too
 * long); the safety check's errno (ENOENT for a missing file that may not be
 * created); the errno of opening the lock descriptor (EEXIST with O_EXCL on an
 * existing map); 297; 301; a Berkeley DB result (EINVAL when the file holds
 * another access method or is no map); the refusal of the re-check when the
 * open file is not the one that was checked. On failure *out is null (except
 * for 320) and nothing is left open. */
QLDB_API int qldb_db_open(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                          const char *type, qldb_user_ident *user, qldb_open_params *params) QLDB_NOEXCEPT;

/* Writes the file name into buffer (size bytes): name "." extension, or name
 * unchanged when it already ends in "." extension after at least one
 * character. The room for name, dot, extension and NUL is required either way.
 * Returns 0, or 315 when buffer, name or extension is null, or 314 when the
 * name does not fit (buffer untouched). */
QLDB_API int qldb_add_extension(char *buffer, int size, const char *name,
                                const char *extension) QLDB_NOEXCEPT;

/* Opens the lock descriptor on "name.extension" with safeopen (mode without
 * O_TRUNC and with O_CLOEXEC, permission bits 0640, sff). *fd receives the
 * result, also a negative one; on 314 it is untouched. Returns 0, 314, or the
 * errno of the open. */
QLDB_API int qldb_lock_file(int *fd, const char *name, int mode, uint64_t sff,
                            const char *extension) QLDB_NOEXCEPT;

/* Closes a lock descriptor, ending the locks taken through it. Returns 0 or
 * the errno of close. */
QLDB_API int qldb_unlock_file(int fd) QLDB_NOEXCEPT;

/* Sets a lock over the whole map file on the handle's lock descriptor, owned
 * by the handle (see "Locks" at the top). type: LOCK_SH or LOCK_EX, with
 * LOCK_NB not to wait; LOCK_UN releases (and wins over LOCK_EX). A wait
 * interrupted by a signal is resumed. Returns 0 (also on a file system
 * without record locks), or 302 when the handle has no lock descriptor, or
 * 309 when the lock is not granted (held elsewhere with LOCK_NB, or LOCK_EX
 * on a map opened read-only). */
QLDB_API int qldb_lock_map(qldb_handle *h, int type) QLDB_NOEXCEPT;

/* Releases the handle's lock. Returns 0, 302 without lock descriptor,
 * or 310 when the release fails. */
QLDB_API int qldb_unlock_map(qldb_handle *h) QLDB_NOEXCEPT;

/* Runs safefile on "name.extension" for user (uid, gid, user_name) with sff
 * and mode_mask, filling *st. Returns 0, 314, or safefile's result unchanged.
 * For a missing file that may be created st->st_mode is QL_SAFE_CREATE_MARKER. */
QLDB_API int qldb_setup_file(const char *name, const char *extension, int mode_mask, uint64_t sff,
                             qldb_user_ident *user, struct stat *st) QLDB_NOEXCEPT;

/* Runs filechanged on "name.extension": 0 when fd still refers to the file
 * that *st (from qldb_setup_file) describes; otherwise 314 or filechanged's
 * non-zero result. */
QLDB_API int qldb_filechanged(const char *name, const char *extension, int fd, struct stat *st) QLDB_NOEXCEPT;

/* Prints the type names on standard output, one a line: "hash", "btree",
 * "implicit"; with extensions non-zero "hash:db", "btree:db", "implicit:". */
QLDB_API void qldb_print_available_types(int extensions) QLDB_NOEXCEPT;

/* 1 when type is exactly "hash" or "btree", otherwise 0. */
QLDB_API int qldb_is_db_type(const char *type) QLDB_NOEXCEPT;

/* The name of the build option that provides a type: "NEWDB" for "hash" and
 * "btree", "NDBM" for "dbm", "CDB" for "cdb"; null for any other name
 * ("implicit" included). Static text, not to be freed. */
QLDB_API const char *qldb_db_definition(const char *type) QLDB_NOEXCEPT;

/* The text of a status of any call of the layer: the QLDB_ST_* codes, Berkeley
 * DB's own results (negative) and errno values. Static text, never null, not
 * to be freed; an unknown value gets a text that says so. */
QLDB_API const char *qldb_strerror(int status) QLDB_NOEXCEPT;

/* As qldb_strerror, for a status returned by qldb_open_database,
 * qldb_open_locked or qldb_db_open, whose safety checks refuse with errno
 * values of their own meaning: "map file is writable by group or others" for
 * QL_SAFE_E_WRITABLE, not the errno text. */
QLDB_API const char *qldb_open_strerror(int status) QLDB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QLDB_QLDB_H */
