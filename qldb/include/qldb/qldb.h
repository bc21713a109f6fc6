/*
 * qldb.h - keyed map files ("hash" and "btree") on Berkeley DB.
 *
 * A map tool opens a map by name and type with qldb_open_database, optionally
 * locks it with qldb_lock_map, uses the handle's operations and cursors, then
 * calls the handle's close and qldb_free_database:
 *
 *     qldb_handle *h;
 *     qldb_user_ident who = {getuid(), getgid(), "me"};
 *     int st = qldb_open_database(&h, "/etc/mail/access", O_RDONLY, S_IRUSR, 0, "hash", &who, NULL);
 *     ...
 *     h->close(h);
 *     qldb_free_database(h);
 *
 * Every call returns an int status: 0, an errno value, an untranslated
 * Berkeley DB result (may be negative), or one of QLDB_ST_* (297..320).
 *
 * Datums filled by an operation point into memory that Berkeley DB owns:
 * valid only until the next operation on the same handle or cursor.
 *
 * A handle has its own private cache (no Berkeley DB environment). Two
 * processes must not keep one map open for writing at the same time; a
 * writer holds qldb_lock_map(h, LOCK_EX) from right after its open to its
 * close, and readers take LOCK_SH. A handle and its cursors are used by one
 * thread at a time.
 *
 * Plain C11 and C++. Link with `pkg-config --libs qldb`.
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

#ifdef __cplusplus
extern "C" {
#endif

/* Status values of the layer itself. */
#define QLDB_ST_OK 0
#define QLDB_ST_NO_MEMORY 297        /* allocating a record failed */
#define QLDB_ST_NO_HANDLE 301        /* Berkeley DB returned no handle */
#define QLDB_ST_NOT_FOUND 302        /* no record for the key; no lock descriptor */
#define QLDB_ST_NO_SUCH_TYPE 303     /* unknown type; implicit found nothing */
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

/* Cursor positions. */
#define QLDB_CURSOR_FIRST 0
#define QLDB_CURSOR_LAST 1
#define QLDB_CURSOR_NEXT 2
#define QLDB_CURSOR_RANGE 3 /* first key >= the key datum given */

/* Size of the buffers in which file names are built. */
#define QLDB_NAME_BUF 4096

/* One key or value. No terminating NUL is implied. */
typedef struct qldb_datum {
    void *data;
    uint64_t size;
} qldb_datum;

typedef struct qldb_cursor qldb_cursor;
typedef struct qldb_handle qldb_handle;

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

struct qldb_cursor {
    int (*close)(qldb_cursor *c);
    int (*del)(qldb_cursor *c, uint32_t flags);
    int (*get)(qldb_cursor *c, qldb_datum *key, qldb_datum *value, uint32_t position);
    int (*put)(qldb_cursor *c, qldb_datum *key, qldb_datum *value, uint32_t flags);
    void *backend;
};

typedef struct qldb_open_params {
    uint32_t num_elements; /* expected records (hash only) */
    uint32_t cache_size;   /* cache size in bytes */
    int32_t allow_dups;    /* non-zero: several values under one key */
} qldb_open_params;

typedef struct qldb_user_ident {
    uid_t uid;
    gid_t gid;
    char user_name[256];
} qldb_user_ident;

/* A new handle with every field null, or null when memory is exhausted. */
QLDB_API qldb_handle *qldb_malloc_database(void);
/* Frees the handle record (not the database); null does nothing. */
QLDB_API void qldb_free_database(qldb_handle *h);

/* Opens map `name` (without extension) as type "hash", "btree" or
 * "implicit"/NULL (hash, then btree). mode: open(2) flags; mode_mask: the
 * access needed (S_IRUSR/S_IWUSR); sff: QL_SAFE_* check flags (see ql.h).
 * On success *out holds an open handle. */
QLDB_API int qldb_open_database(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                                const char *type, qldb_user_ident *user, qldb_open_params *params);
/* The Berkeley DB backend's open ("hash", "btree", other: method of the file). */
QLDB_API int qldb_db_open(qldb_handle **out, const char *name, int mode, int mode_mask, uint64_t sff,
                          const char *type, qldb_user_ident *user, qldb_open_params *params);

/* buffer := name "." extension, unless name already ends in "." extension. */
QLDB_API int qldb_add_extension(char *buffer, int size, const char *name, const char *extension);
/* Opens the lock descriptor on name.extension (safeopen, 0640). */
QLDB_API int qldb_lock_file(int *fd, const char *name, int mode, uint64_t sff, const char *extension);
QLDB_API int qldb_unlock_file(int fd);
/* fcntl lock on the handle's lock descriptor; type: LOCK_SH/LOCK_EX [|LOCK_NB], LOCK_UN. */
QLDB_API int qldb_lock_map(qldb_handle *h, int type);
QLDB_API int qldb_unlock_map(qldb_handle *h);
/* safefile on name.extension. */
QLDB_API int qldb_setup_file(const char *name, const char *extension, int mode_mask, uint64_t sff,
                             qldb_user_ident *user, struct stat *st);
/* filechanged on name.extension. */
QLDB_API int qldb_filechanged(const char *name, const char *extension, int fd, struct stat *st);
/* Prints the type names ("hash", "btree", "implicit"), with ":db" when asked. */
QLDB_API void qldb_print_available_types(int extensions);
/* 1 for "hash" and "btree". */
QLDB_API int qldb_is_db_type(const char *type);
/* The build option that provides a type ("NEWDB", "NDBM", "CDB") or null. */
QLDB_API const char *qldb_db_definition(const char *type);

#ifdef __cplusplus
}
#endif

#endif /* QLDB_QLDB_H */
