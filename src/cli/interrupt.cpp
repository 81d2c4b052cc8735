// SPDX-License-Identifier: Apache-2.0
#include "cli/interrupt.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace vandrel::cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int signal) {
    if (g_interrupted) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_interrupted = 1;
}

// With no restart of interrupted calls, a write to a full pipe that a signal cuts short fails
// with EINTR, and the C library drops what its buffer held: rows already printed would be lost
// or cut mid-line. The standard streams write through this instead, which takes the write up
// again until every byte is out or a real error comes.
ssize_t writeAll(void* cookie, const char* data, size_t size) {
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(cookie));
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

FILE* uninterruptedStream(int fd, int buffering) {
    cookie_io_functions_t io{};
    io.write = writeAll;
    FILE* stream = ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "w", io);
    if (stream)
        std::setvbuf(stream, nullptr, buffering, buffering == _IONBF ? 0 : BUFSIZ);
    return stream;
}

} // namespace

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a call that waits on someone else (an open of a device or a FIFO that
    // nothing will ever answer) gives up with EINTR instead of swallowing the interrupt and
    // waiting on. The copies into recovered files and dumps take up a write cut short by EINTR.
    action.sa_flags = 0;
    static bool streamsWrapped = false;
    if (!streamsWrapped) {
        streamsWrapped = true;
        std::fflush(stdout);
        if (FILE* out = uninterruptedStream(STDOUT_FILENO, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF))
            stdout = out;
        if (FILE* err = uninterruptedStream(STDERR_FILENO, _IONBF))
            stderr = err;
    }
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() {
    return g_interrupted != 0;
}

} // namespace vandrel::cli
