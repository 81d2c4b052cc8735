// SPDX-License-Identifier: Apache-2.0
#include "platform/system.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace vandrel::platform {

// Answers the core's questions about a POSIX machine: memory, terminal, hidden input and file
// ownership. Where the system gives no answer, the caller gets a fallback value rather than an
// exception. giveToInvokingUser relies on invokingUser, which takes numeric IDs from the
// environment sudo or pkexec sets up, and keeps that first result for the life of the process.
std::uint64_t physicalMemoryBytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::vector<std::string> startProgram(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> readHiddenLine(const std::string& prompt) {
    // Opening the controlling terminal directly lets the prompt work even when standard input and
    // output are redirected.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0)
        return std::nullopt;
    struct termios before {};
    const bool terminal = ::tcgetattr(tty, &before) == 0;
    if (terminal) {
        struct termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // The newline is still echoed while the typed text is not, so later output starts on a
        // fresh line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    (void)!::write(tty, prompt.data(), prompt.size());
    std::string line;
    char c = 0;
    // End of input or a read error ends the line just as a newline does, so the result can be an
    // empty string, which differs from nothing.
    while (::read(tty, &c, 1) == 1 && c != '\n')
        line += c;
    if (terminal)
        ::tcsetattr(tty, TCSAFLUSH, &before);
    ::close(tty);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool standardErrorIsTerminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

int standardErrorColumns() {
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
}

namespace {

struct Owner {
    uid_t uid;
    gid_t gid;
};

std::optional<unsigned> numberFrom(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // Rejects trailing text such as "1000x", and zero, which would name root again. A number too
    // large for strtoul comes back as its maximum and fails the upper bound.
    if (*end != '\0' || value == 0 || value > 0x7FFFFFFFul)
        return std::nullopt;
    return static_cast<unsigned>(value);
}

std::optional<Owner> invokingUser() {
    if (::geteuid() != 0)
        return std::nullopt;
    // Both numbers must be valid; with only one of them the search moves on to pkexec's variable.
    if (auto uid = numberFrom("SUDO_UID"))
        if (auto gid = numberFrom("SUDO_GID"))
            return Owner{*uid, *gid};
    if (auto uid = numberFrom("PKEXEC_UID")) {
        // pkexec gives the user alone: the group is the user's own.
        struct passwd entry {};
        struct passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return Owner{*uid, found->pw_gid};
        // Without an account entry the group takes the user's number: user 1000 gets group 1000.
        return Owner{*uid, static_cast<gid_t>(*uid)};
    }
    return std::nullopt;
}

} // namespace

void giveToInvokingUser(int fd) {
    static const std::optional<Owner> owner = invokingUser();
    if (owner && fd >= 0)
        (void)::fchown(fd, owner->uid, owner->gid); // best effort: the data is written either way
}

} // namespace vandrel::platform
