// SPDX-License-Identifier: Apache-2.0
#include "recovery/output_file.h"

#include "platform/date_time.h"
#include "platform/system.h"
#include "platform/volume.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel::recovery {
namespace {

std::atomic<unsigned> g_stagedCounter{0};

} // namespace

void Directory::close() {
    if (m_handle >= 0)
        ::close(m_handle);
    m_handle = -1;
}

platform::Result<Directory> Directory::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        return platform::Error{code, "cannot open the directory " + path + ": " + std::strerror(code), platform::ErrorKind::Output};
    }
    return Directory(fd, path);
}

namespace {

int directoryFlags(bool follow) {
    return O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
}

// Whether `fd`, just opened under the name a mkdirat of ours made in `parent`, can be what it
// made: a directory with nothing in it, of this process's user or, where the filesystem gives
// every file one owner (FAT, a FUSE mount), of the parent's. Anyone able to swap the name owns
// the parent and could offer a directory full of someone else's files, or a link; neither is
// ours to hand over or fill. (Not the link count: btrfs gives every directory one link.)
bool isFreshDirectory(int fd, int parent) {
    struct stat st {}, above {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || ::fstat(parent, &above) != 0 ||
        (st.st_uid != ::geteuid() && st.st_uid != above.st_uid))
        return false;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    bool empty = true;
    while (const struct dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            empty = false;
    ::closedir(listing);
    return empty;
}

platform::Error replacedError(const std::string& name) {
    return platform::Error{EEXIST, "the directory " + name + " was replaced as it was made: nothing is written there", platform::ErrorKind::Output};
}

// Makes `name` in `parent` and opens what it made, or says why not: EEXIST (with `exists` set)
// when the name was taken before the call.
platform::Result<int> makeAndOpen(const Directory& parent, const std::string& name, const AfterMake& afterMake,
                                  bool& exists) {
    exists = false;
    if (::mkdirat(parent.native(), name.c_str(), 0755) != 0) {
        int code = errno;
        exists = code == EEXIST;
        return platform::Error{code, "cannot make the directory " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
    }
    if (afterMake)
        afterMake(parent, name);
    int fd = ::openat(parent.native(), name.c_str(), directoryFlags(false));
    if (fd < 0)
        return replacedError(name);
    if (!isFreshDirectory(fd, parent.native())) {
        ::close(fd);
        return replacedError(name);
    }
    return fd;
}

bool sameInode(int fd, int parent, const std::string& name) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

} // namespace

platform::Result<Directory> Directory::openOrMake(const Directory& parentDir, const std::string& name,
                                                  const AfterMake& afterMake) {
    const int parent = parentDir.native();
    int fd = ::openat(parent, name.c_str(), directoryFlags(false));
    if (fd < 0 && errno == ENOENT) {
        bool exists = false;
        auto made = makeAndOpen(parentDir, name, afterMake, exists);
        if (made) {
            platform::giveToInvokingUser(*made);
            return Directory(*made, parentDir.path() + "/" + name);
        }
        if (!exists)
            return made.error();
        // Made by someone else meanwhile: taken as it is, as when it was there before.
        fd = ::openat(parent, name.c_str(), directoryFlags(false));
    }
    if (fd < 0) {
        int code = errno;
        if (code == ELOOP || code == ENOTDIR)
            return platform::Error{EEXIST, "the name " + name + " is taken by something that is not a directory", platform::ErrorKind::Output};
        return platform::Error{code, "cannot open the directory " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
    }
    return Directory(fd, parentDir.path() + "/" + name);
}

platform::Result<Directory> Directory::makePath(const std::string& path, MadeDirectories& madeSoFar,
                                                const AfterMake& afterMake) {
    MadeDirectories made; // this call's, taken away again on a failure
    if (path.empty())
        return platform::Error{ENOENT, "cannot open the directory " + path + ": " + std::strerror(ENOENT), platform::ErrorKind::Output};
    auto fail = [&](const platform::Error& error) -> platform::Result<Directory> {
        made.remove();
        return platform::Error{error.code, "cannot open the directory " + path + ": " + error.message, platform::ErrorKind::Output};
    };
    int start = ::open(path[0] == '/' ? "/" : ".", directoryFlags(true));
    if (start < 0)
        return fail(platform::Error{errno, std::strerror(errno), platform::ErrorKind::Output});
    Directory current(start, path[0] == '/' ? "" : ".");
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string::npos)
            slash = path.size();
        const std::string part = path.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".")
            continue;
        // The part that exists is opened as the user named it, links and all.
        int fd = ::openat(current.native(), part.c_str(), directoryFlags(true));
        bool exists = fd >= 0 || errno != ENOENT;
        if (!exists) {
            auto fresh = makeAndOpen(current, part, afterMake, exists);
            if (fresh) {
                int parentCopy = ::fcntl(current.native(), F_DUPFD_CLOEXEC, 0);
                int madeCopy = ::fcntl(*fresh, F_DUPFD_CLOEXEC, 0);
                if (parentCopy < 0 || madeCopy < 0) {
                    int code = errno;
                    for (int copy : {parentCopy, madeCopy, *fresh})
                        if (copy >= 0)
                            ::close(copy);
                    return fail(platform::Error{code, std::strerror(code), platform::ErrorKind::Output});
                }
                made.m_made.push_back(
                    {Directory(parentCopy, current.path()), Directory(madeCopy, current.path() + "/" + part), part});
                current = Directory(*fresh, current.path() + "/" + part);
                continue;
            }
            if (!exists)
                return fail(platform::Error{fresh.error().code, fresh.error().message, platform::ErrorKind::Output});
            fd = ::openat(current.native(), part.c_str(), directoryFlags(true)); // made by another meanwhile
        }
        if (fd < 0) {
            int code = errno;
            return fail(platform::Error{code, part + ": " + std::strerror(code), platform::ErrorKind::Output});
        }
        current = Directory(fd, current.path() + "/" + part);
    }
    current.m_path = path;
    for (auto& m : made.m_made)
        madeSoFar.m_made.push_back(std::move(m));
    return current;
}

void MadeDirectories::giveToInvokingUser() const {
    for (const Made& m : m_made)
        platform::giveToInvokingUser(m.made.native());
}

void MadeDirectories::remove() {
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        if (sameInode(it->made.native(), it->parent.native(), it->name))
            ::unlinkat(it->parent.native(), it->name.c_str(), AT_REMOVEDIR); // refused unless empty
    m_made.clear();
}

platform::Result<int> Directory::openAppending(const std::string& name) const {
    // Made new when missing; else opened only when the name already holds a regular file, so
    // that opening has no effect on a device and cannot block on a FIFO.
    int fd = ::openat(m_handle, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        platform::giveToInvokingUser(fd);
        return fd;
    }
    if (errno != EEXIST) {
        int code = errno;
        return platform::Error{code, std::strerror(code), platform::ErrorKind::Output};
    }
    struct stat named {};
    if (::fstatat(m_handle, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        int code = errno;
        return platform::Error{code, std::strerror(code), platform::ErrorKind::Output};
    }
    if (S_ISLNK(named.st_mode))
        return platform::Error{ELOOP, "it is a symbolic link", platform::ErrorKind::Output};
    if (!S_ISREG(named.st_mode))
        return platform::Error{EINVAL, "it is not a regular file", platform::ErrorKind::Output};
    fd = ::openat(m_handle, name.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int code = errno;
        return platform::Error{code, std::strerror(code), platform::ErrorKind::Output};
    }
    struct stat st {};
    std::optional<platform::Error> refused;
    if (::fstat(fd, &st) != 0)
        refused = platform::Error{errno, std::strerror(errno), platform::ErrorKind::Output};
    else if (!S_ISREG(st.st_mode))
        refused = platform::Error{EINVAL, "it is not a regular file", platform::ErrorKind::Output};
    else if (st.st_nlink != 1)
        refused = platform::Error{EMLINK, "it has other names (" + std::to_string(st.st_nlink) +
                                              " hard links): lines added would go to a file elsewhere too", platform::ErrorKind::Output};
    if (refused) {
        ::close(fd);
        return *refused;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

platform::Result<int> Directory::openInside(const std::string& relative) const {
    int dir = ::fcntl(m_handle, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") {
            ::close(dir);
            return platform::Error{EINVAL, std::strerror(EINVAL), platform::ErrorKind::Output};
        }
        // Non-blocking, so that a FIFO planted under the name cannot stall the reader.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (slash == std::string::npos ? 0 : O_DIRECTORY);
        int next = ::openat(dir, part.c_str(), flags);
        int code = errno;
        ::close(dir);
        if (next < 0)
            return platform::Error{code, std::strerror(code), platform::ErrorKind::Output};
        if (slash == std::string::npos) {
            struct stat st {};
            if (::fstat(next, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(next);
                return platform::Error{EINVAL, std::strerror(EINVAL) + std::string(" (not a regular file)"), platform::ErrorKind::Output};
            }
            ::fcntl(next, F_SETFL, 0);
            return next;
        }
        dir = next;
        start = slash + 1;
    }
}

void Directory::giveToInvokingUser() const {
    platform::giveToInvokingUser(m_handle);
}

StagedFile::~StagedFile() {
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed && m_dir && !m_tempName.empty())
        ::unlinkat(m_dir->native(), m_tempName.c_str(), 0);
}

platform::Result<StagedFile> StagedFile::create(const Directory& dir, const std::string& finalName) {
    const int dirFd = dir.native();
    // The file is made without any name at all and linked into place when done: nothing shows in
    // the directory before then, even if the program is killed, and a taken name fails the link.
    // Needs O_TMPFILE from the filesystem and /proc to link through; else a named temporary file.
    static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
    if (procFds) {
        int fd = ::openat(dirFd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644);
        if (fd >= 0) {
            platform::giveToInvokingUser(fd);
            return StagedFile(dir, fd, std::string(), finalName);
        }
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        static const std::string prefix = ".vandrel-" + std::to_string(::getpid()) + "-";
        std::string temp = prefix + std::to_string(g_stagedCounter++) + ".part";
        int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            platform::giveToInvokingUser(fd);
            return StagedFile(dir, fd, temp, finalName);
        }
        if (errno != EEXIST) {
            int code = errno;
            return platform::Error{code, "cannot create a file beside " + finalName + ": " + std::strerror(code), platform::ErrorKind::Output};
        }
    }
    return platform::Error{EEXIST, "cannot find a free temporary name beside " + finalName, platform::ErrorKind::Output};
}

void StagedFile::expectHoles() {}

int StagedFile::setLength(std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(INT64_MAX))
        return EFBIG;
    return ::ftruncate(m_fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

void StagedFile::setModificationTime(std::uint64_t fileTime) {
    platform::UnixTime unix = platform::fileTimeToUnix(fileTime);
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unix.seconds);
    times[1].tv_nsec = unix.nanoseconds;
    ::futimens(m_fd, times);
}

std::optional<platform::Error> StagedFile::commit(bool replace, const std::string& name) {
    const int dirFd = m_dir->native();
    if (m_tempName.empty()) {
        std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        // Replacing: linked under a temporary name first, then renamed over the old file, so
        // that the final name is never without a whole file.
        std::string linked =
            replace ? ".vandrel-" + std::to_string(::getpid()) + "-" + std::to_string(g_stagedCounter++) + ".part"
                    : name;
        if (::linkat(AT_FDCWD, self.c_str(), dirFd, linked.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            int code = errno;
            return platform::Error{code, "cannot name the file " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
        }
        if (replace && ::renameat(dirFd, linked.c_str(), dirFd, name.c_str()) != 0) {
            int code = errno;
            ::unlinkat(dirFd, linked.c_str(), 0);
            return platform::Error{code, "cannot name the file " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
        }
        int closed = ::close(m_fd);
        int code = errno;
        m_fd = -1;
        if (closed != 0) {
            ::unlinkat(dirFd, name.c_str(), 0);
            return platform::Error{code, "cannot finish writing " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
        }
        m_committed = true;
        m_finalName = name;
        return std::nullopt;
    }
    if (m_fd >= 0 && ::close(m_fd) != 0) {
        int code = errno;
        m_fd = -1;
        return platform::Error{code, "cannot finish writing " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
    }
    m_fd = -1;
    int done = replace ? ::renameat(dirFd, m_tempName.c_str(), dirFd, name.c_str())
                       : ::renameat2(dirFd, m_tempName.c_str(), dirFd, name.c_str(), RENAME_NOREPLACE);
    if (done != 0 && !replace && errno == EINVAL) {
        // A filesystem without no-replace renames: a hard link fails the same way on a taken name.
        done = ::linkat(dirFd, m_tempName.c_str(), dirFd, name.c_str(), 0);
        if (done == 0)
            ::unlinkat(dirFd, m_tempName.c_str(), 0);
    }
    if (done != 0) {
        int code = errno;
        return platform::Error{code, "cannot name the file " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
    }
    m_committed = true;
    m_finalName = name;
    return std::nullopt;
}

} // namespace vandrel::recovery
