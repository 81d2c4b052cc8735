// SPDX-License-Identifier: Apache-2.0
/* Preloaded into the real binaries by the tests: reads of one file fail with EIO over chosen
 * byte ranges, as a dying disk's do. VANDREL_FAIL_FILE names the file (its path as opened, or
 * any path ending so); VANDREL_FAIL_RANGES lists "START-END" byte ranges (END exclusive),
 * comma-separated. A read that starts inside a range fails; one that runs into a range stops
 * short before it. VANDREL_INTERRUPT_AT=OFFSET sends the process SIGINT, once, when a read of the
 * file covers that byte: a user's Ctrl-C at a known point of the work. VANDREL_OPEN_LOG names a
 * file to which every path opened with open() or openat() is appended, a line each, so that a
 * test can count how often the program opens its evidence. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static int is_failing_file(int fd) {
    const char* wanted = getenv("VANDREL_FAIL_FILE");
    if (!wanted || !*wanted)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = 0;
    size_t lw = strlen(wanted), lp = (size_t)n;
    return lp >= lw && strcmp(path + lp - lw, wanted) == 0;
}

/* How many bytes from `offset` may be read: -1 when the first byte is in a failing range. */
static long long allowed(off_t offset, size_t count) {
    const char* ranges = getenv("VANDREL_FAIL_RANGES");
    long long limit = (long long)count;
    while (ranges && *ranges) {
        char* end = NULL;
        long long start = strtoll(ranges, &end, 0);
        if (!end || *end != '-')
            break;
        long long stop = strtoll(end + 1, &end, 0);
        if (offset >= start && offset < stop)
            return -1;
        if (start > offset && start - offset < limit)
            limit = start - offset;
        ranges = (end && *end == ',') ? end + 1 : NULL;
    }
    return limit;
}

/* dlsym gives an object pointer; POSIX guarantees it converts, ISO C does not say so. */
static pread_fn next_pread(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    pread_fn fn;
    memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

static void interrupt_when_read(off_t offset, ssize_t got) {
    static int sent;
    const char* at = getenv("VANDREL_INTERRUPT_AT");
    if (sent || !at || !*at || got <= 0)
        return;
    long long target = strtoll(at, NULL, 0);
    if (target >= offset && target < offset + got) {
        sent = 1;
        raise(SIGINT);
    }
}

static ssize_t failing_pread(pread_fn real, int fd, void* buffer, size_t count, off_t offset) {
    if (!is_failing_file(fd))
        return real(fd, buffer, count, offset);
    long long ok = allowed(offset, count);
    if (ok < 0) {
        errno = EIO;
        return -1;
    }
    ssize_t got = real(fd, buffer, (size_t)ok, offset);
    int saved = errno;
    interrupt_when_read(offset, got);
    errno = saved;
    return got;
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static pread_fn real;
    if (!real)
        real = next_pread("pread");
    return failing_pread(real, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static pread_fn real;
    if (!real)
        real = next_pread("pread64");
    return failing_pread(real, fd, buffer, count, offset);
}

/* The log is written with system calls of its own: through open() it would log itself. */
static void log_open(const char* path) {
    const char* log = getenv("VANDREL_OPEN_LOG");
    if (!log || !*log || !path)
        return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[4200];
    int n = snprintf(line, sizeof line, "%s\n", path);
    if (n > 0 && (size_t)n < sizeof line)
        (void)syscall(SYS_write, fd, line, (size_t)n);
    (void)syscall(SYS_close, fd);
}

typedef int (*openat_fn)(int, const char*, int, ...);

static openat_fn next_openat(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    openat_fn fn;
    memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

/* A mode is passed only when the flags create a file; reading it otherwise is undefined. */
#define MODE_OF(flags, last)                                                                                          \
    mode_t mode = 0;                                                                                                  \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                                                                            \
        va_list args;                                                                                                 \
        va_start(args, last);                                                                                         \
        mode = (mode_t)va_arg(args, int);                                                                             \
        va_end(args);                                                                                                 \
    }

#define LOGGED_OPENAT(name)                                                                                           \
    int name(int dirfd, const char* path, int flags, ...) {                                                           \
        static openat_fn real;                                                                                        \
        if (!real)                                                                                                    \
            real = next_openat(#name);                                                                                \
        MODE_OF(flags, flags)                                                                                         \
        log_open(path);                                                                                               \
        return real(dirfd, path, flags, mode);                                                                        \
    }
LOGGED_OPENAT(openat)
LOGGED_OPENAT(openat64)

typedef int (*open_fn)(const char*, int, ...);

#define LOGGED_OPEN(name)                                                                                             \
    int name(const char* path, int flags, ...) {                                                                      \
        static open_fn real;                                                                                          \
        if (!real) {                                                                                                  \
            void* symbol = dlsym(RTLD_NEXT, #name);                                                                   \
            memcpy(&real, &symbol, sizeof real);                                                                      \
        }                                                                                                             \
        MODE_OF(flags, flags)                                                                                         \
        log_open(path);                                                                                               \
        return real(path, flags, mode);                                                                               \
    }
LOGGED_OPEN(open)
LOGGED_OPEN(open64)
