// SPDX-License-Identifier: Apache-2.0
// Volumes on Linux and other POSIX systems: files and block devices opened O_RDONLY.
#include "platform/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel::platform {

FileVolume::~FileVolume() {
    ::close(m_handle);
}

void FileVolume::adviseSequential() {
    ::posix_fadvise(m_handle, 0, static_cast<off_t>(m_length), POSIX_FADV_SEQUENTIAL);
}

std::size_t FileVolume::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    noteReadError(0);
    if (offset >= m_length)
        return 0;
    std::size_t wanted = std::min<std::uint64_t>(out.size(), m_length - offset);
    std::size_t done = 0;
    while (done < wanted) {
        ssize_t got = ::pread(m_handle, out.data() + done, wanted - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            noteReadError(errno);
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

static std::uint64_t sizeOfDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISBLK(st.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0)
            return bytes;
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// What a failed open means to the user: the OS text, and for a device without the rights to it,
// how to get them.
static Error openError(const std::string& path, int code) {
    if (code == EACCES || code == EPERM) {
        struct stat st {};
        bool device = ::stat(path.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode));
        return Error{code, "permission denied opening " + path +
                               (device ? " (run it as root through pkexec or sudo, or join the disk group)"
                                       : " (" + std::string(std::strerror(code)) + ")"), ErrorKind::Io};
    }
    return Error{code, "cannot open " + path + ": " + std::strerror(code), ErrorKind::Io};
}

// The image or device opened for reading. Opened without waiting and looked at before anything
// else is done with it: a FIFO or a terminal named as the volume would otherwise block the open
// (or the first read) until another program wrote to it.
static Result<int> openReadable(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return openError(path, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        return openError(path, code);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Error{EISDIR, "cannot open " + path + ": " + std::strerror(EISDIR), ErrorKind::Io};
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return Error{EINVAL, "cannot open " + path + ": it is " + (S_ISFIFO(st.st_mode) ? "a FIFO" : "a socket") +
                                 ", not an image file or a device", ErrorKind::Io};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

Result<std::unique_ptr<Volume>> openWholeVolume(const std::string& path) {
    auto fd = openReadable(path);
    if (!fd)
        return fd.error();
    std::uint64_t size = sizeOfDescriptor(*fd);
    return std::unique_ptr<Volume>(std::make_unique<FileVolume>(*fd, size, path));
}

} // namespace vandrel::platform
