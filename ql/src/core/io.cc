// Streams of the I/O layer: a thin owner of a stdio stream.
#include <cstdio>
#include <cstdlib>

#include <ql/ql.h>

struct QlFile {
    FILE *fp;
    bool predefined;
};

namespace {
QlFile std_in{nullptr, true};
QlFile std_out{nullptr, true};
QlFile std_err{nullptr, true};

// The predefined records are bound to the stdio streams on first use, since
// stdin/stdout/stderr are not constant expressions.
FILE *stream_of(QlFile *f) {
    if (f->fp == nullptr && f->predefined) {
        if (f == &std_in) f->fp = stdin;
        if (f == &std_out) f->fp = stdout;
        if (f == &std_err) f->fp = stderr;
    }
    return f->fp;
}
}  // namespace

QlFile *const QlIoF[3] = {&std_in, &std_out, &std_err};

QlFile *ql_io_open(const char *path, const char *mode) {
    FILE *fp = fopen(path, mode);
    if (fp == nullptr) return nullptr;
    auto *f = static_cast<QlFile *>(malloc(sizeof(QlFile)));
    if (f == nullptr) {
        fclose(fp);
        return nullptr;
    }
    *f = QlFile{fp, false};
    return f;
}

int ql_io_vfprintf(QlFile *stream, int, const char *fmt, va_list ap) {
    if (stream == nullptr) return -1;
    return vfprintf(stream_of(stream), fmt, ap);
}

int ql_io_flush(QlFile *stream, int) {
    if (stream == nullptr) return 0;
    return fflush(stream_of(stream));
}

int ql_io_close(QlFile *stream, int) {
    if (stream == nullptr) return 0;
    if (stream->predefined) return fflush(stream_of(stream));
    int rc = fclose(stream->fp);
    free(stream);
    return rc;
}
