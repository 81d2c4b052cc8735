// SPDX-License-Identifier: Apache-2.0
#include "recovery/debug_output.h"

#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vandrel::recovery {
namespace {

// Writes a small file whole under a temporary name, puts it in place by renaming, and can later
// reopen it if the name still leads to that same file. The identity is read from the staged
// descriptor before the commit and carries a duplicate of it, which keeps the file open. Reopening
// compares that identity with the name's file both before and after the open; on Windows it
// reports ENOTSUP.
int writeSome(int fd, const std::uint8_t* data, std::size_t count) {
#ifdef _WIN32
    // The cap keeps the count within the int that _write returns; the caller's loop writes what is
    // left over.
    return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30)));
#else
    return static_cast<int>(::write(fd, data, std::min<std::size_t>(count, 1u << 30)));
#endif
}

int duplicate(int fd) {
#ifdef _WIN32
    return _dup(fd);
#else
    // The duplicate closes on exec, so a program started later does not inherit it.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
#endif
}

std::optional<FileIdentity> identityOf(int fd) {
#ifdef _WIN32
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &info))
        return std::nullopt;
    const std::uint64_t device = info.dwVolumeSerialNumber;
    // The two 32-bit halves form one file index: high 1 and low 2 give 0x100000002.
    const std::uint64_t inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
#else
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    const auto device = static_cast<std::uint64_t>(st.st_dev);
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
#endif
    // The identity needs a descriptor of its own, since it outlives the staged file's use of the
    // first one.
    int held = duplicate(fd);
    if (held < 0)
        return std::nullopt;
    return FileIdentity(held, device, inode);
}

} // namespace

FileIdentity::~FileIdentity() {
    if (m_fd >= 0)
        platform::closeDescriptor(m_fd);
}

// The source is left with -1, so its destructor closes nothing and its is() answers false.
FileIdentity::FileIdentity(FileIdentity&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_device(other.m_device), m_inode(other.m_inode) {}

FileIdentity& FileIdentity::operator=(FileIdentity&& other) noexcept {
    // Moving onto itself would otherwise close the descriptor and then keep its stale number.
    if (this != &other) {
        if (m_fd >= 0)
            platform::closeDescriptor(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_device = other.m_device;
        m_inode = other.m_inode;
    }
    return *this;
}

platform::Result<SmallFileWritten> writeSmallFile(const OutputGuard& guard, const Directory& dir,
                                                  const std::string& name, std::span<const std::uint8_t> bytes) {
    // Asked before anything is staged, so a refusal leaves not even a temporary file.
    if (auto refused = guard.refusal(dir, name))
        return platform::Error{EPERM, "nothing written to " + name + ": " + *refused, platform::ErrorKind::Output};
    auto staged = StagedFile::create(dir, name);
    if (!staged)
        return platform::Error{staged.error().code, staged.error().message, platform::ErrorKind::Output};
    SmallFileWritten written;
    // A write may take only part: if 4 of 10 bytes go out, the next turn starts at byte 4 with 6
    // left.
    while (written.bytes < bytes.size()) {
        int n = writeSome(staged->fd(), bytes.data() + written.bytes, bytes.size() - written.bytes);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno and would repeat forever, so it counts as EIO.
        if (n <= 0) {
            int code = n < 0 ? errno : EIO;
            return platform::Error{code, "cannot write " + name + ": " + std::strerror(code),
                                   platform::ErrorKind::Output};
        }
        written.bytes += static_cast<std::uint64_t>(n);
    }
    // Read from the descriptor, not the name, so it describes the file just written whatever the
    // name leads to afterwards.
    auto identity = identityOf(staged->fd());
    if (!identity)
        return platform::Error{errno, "cannot examine " + name + ": " + std::strerror(errno), platform::ErrorKind::Output};
    written.identity = std::move(*identity);
    // Only the name is replaced: a link or a file planted there is never opened or written.
    if (auto failed = staged->commit(true))
        return platform::Error{failed->code, failed->message, platform::ErrorKind::Output};
    return written;
}

platform::Result<int> reopenSmallFile(const Directory& dir, const std::string& name, const FileIdentity& made) {
#ifdef _WIN32
    (void)dir;
    (void)name;
    (void)made;
    return platform::Error{ENOTSUP, std::strerror(ENOTSUP), platform::ErrorKind::Output}; // written whole each time instead
#else
    // Looked at before it is opened: opening a device can do something of its own.
    struct stat before {};
    if (::fstatat(dir.native(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
        return platform::Error{errno, std::strerror(errno), platform::ErrorKind::Output};
    // A second hard link disqualifies the file, because writing to it would also change what the
    // other name shows.
    auto sameAsMade = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
               made.is(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    };
    if (!sameAsMade(before))
        return platform::Error{ESTALE, "it is no longer the file written", platform::ErrorKind::Output};
    // The name may have changed since the first look: O_NOFOLLOW makes a link fail, and O_NONBLOCK
    // keeps the open from waiting on a FIFO.
    int fd = ::openat(dir.native(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return platform::Error{errno, std::strerror(errno), platform::ErrorKind::Output};
    struct stat after {};
    // This second look is at the opened file itself, so a swap between the first look and the open
    // is caught here.
    if (::fstat(fd, &after) != 0 || !sameAsMade(after)) {
        ::close(fd);
        return platform::Error{ESTALE, "it is no longer the file written", platform::ErrorKind::Output};
    }
    ::fcntl(fd, F_SETFL, 0);
    // The descriptor is back in blocking mode and now belongs to the caller.
    return fd;
#endif
}

} // namespace vandrel::recovery
