// SPDX-License-Identifier: Apache-2.0
// Where output must not go on a POSIX system: the examined image or device, a link to it, and any
// filesystem mounted from it, by device number, through a loop device, or served by a FUSE
// daemon that holds it open.
#include "recovery/output_file.h"

#include "platform/volume.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace vandrel::recovery {
namespace {

std::string sysBlock(dev_t dev) {
    return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The whole disk a partition device belongs to; 0 when `dev` is not a partition.
dev_t diskOf(dev_t dev) {
    std::string node = sysBlock(dev);
    if (::access((node + "/partition").c_str(), F_OK) != 0)
        return 0;
    unsigned maj = 0, min = 0;
    if (std::sscanf(firstLine(node + "/../dev").c_str(), "%u:%u", &maj, &min) != 2)
        return 0;
    return makedev(maj, min);
}

// The file behind a loop device (or behind the loop device a partition belongs to).
std::string loopBackingFile(dev_t dev) {
    for (dev_t d : {dev, diskOf(dev)}) {
        if (d == 0)
            continue;
        std::string backing = firstLine(sysBlock(d) + "/loop/backing_file");
        if (!backing.empty())
            return backing;
    }
    return {};
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// mountinfo writes blanks, tabs, newlines and backslashes in paths as octal escapes.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int value = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                octal &= c >= '0' && c <= '7';
                value = value * 8 + (c - '0');
            }
            if (octal) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

struct MountSource {
    std::string type; // "ext4", "fuse", "fuseblk", "fuse.sshfs"...
    std::string source;
};

// What each filesystem mounted with device number `dev` was mounted from, as the mount table
// names it: a block device, or for a FUSE filesystem such as ntfs-3g often the image file itself
// (by the path it had when it was mounted).
std::vector<MountSource> mountSources(dev_t dev) {
    std::vector<MountSource> sources;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    const std::string id = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string mountId, parentId, majorMinor;
        fields >> mountId >> parentId >> majorMinor;
        if (majorMinor != id)
            continue;
        std::size_t dash = line.find(" - ");
        if (dash == std::string::npos)
            continue;
        std::istringstream rest(line.substr(dash + 3));
        std::string type, source;
        rest >> type >> source;
        sources.push_back({type, unescapeMountField(source)});
    }
    return sources;
}

// The device number of each mount this process sees, by mount ID (as fdinfo gives it).
std::map<int, dev_t> mountDevices() {
    std::map<int, dev_t> devices;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        int id = 0, parent = 0;
        unsigned maj = 0, min = 0;
        if (std::sscanf(line.c_str(), "%d %d %u:%u", &id, &parent, &maj, &min) == 4)
            devices[id] = makedev(maj, min);
    }
    return devices;
}

// The /dev/fuse descriptors of the system's processes and the files they hold open, to find the
// daemon that serves a FUSE filesystem and what it serves it from.
struct FuseDaemon {
    std::optional<unsigned long> connection; // from the descriptor's fdinfo, where the kernel says
    std::vector<struct stat> files;          // what else the process holds open (device, inode, type)
};
struct FuseDaemons {
    std::vector<FuseDaemon> daemons;
    bool unreadable = false; // some process's descriptors could not be read
};

FuseDaemons fuseDaemons() {
    FuseDaemons found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        found.unreadable = true;
        return found;
    }
    const std::map<int, dev_t> devices = mountDevices();
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
            continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) {
            // A process that ended meanwhile holds nothing; one that may not be looked at might.
            found.unreadable |= errno != ENOENT;
            continue;
        }
        FuseDaemon process;
        std::vector<unsigned long> connections;
        bool servesFuse = false;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.')
                continue;
            char target[64] = {};
            ::readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
            std::ifstream info("/proc/" + pid + "/fdinfo/" + fd->d_name);
            std::string key;
            std::optional<unsigned long> connection, inode;
            std::optional<int> mount;
            while (info >> key) {
                unsigned long value = 0;
                if (key == "fuse_connection:" && info >> value)
                    connection = value;
                else if (key == "ino:" && info >> value)
                    inode = value;
                else if (key == "mnt_id:" && info >> value)
                    mount = static_cast<int>(value);
            }
            if (connection || std::strcmp(target, "/dev/fuse") == 0) {
                servesFuse = true;
                if (connection)
                    connections.push_back(*connection);
                continue;
            }
            struct stat st {};
            auto device = mount ? devices.find(*mount) : devices.end();
            if (inode && device != devices.end() && std::strncmp(target, "/dev/", 5) != 0) {
                // From fdinfo: a stat() through the link would ask the file's filesystem, which
                // may be a FUSE daemon that never answers.
                st.st_dev = device->second;
                st.st_ino = static_cast<ino_t>(*inode);
                st.st_mode = S_IFREG;
            } else if (::stat((fdDir + "/" + fd->d_name).c_str(), &st) != 0) {
                continue;
            }
            process.files.push_back(st);
        }
        ::closedir(fds);
        if (!servesFuse)
            continue;
        if (connections.empty()) {
            found.daemons.push_back(std::move(process));
            continue;
        }
        for (unsigned long connection : connections) {
            FuseDaemon one = process;
            one.connection = connection;
            found.daemons.push_back(std::move(one));
        }
    }
    ::closedir(proc);
    return found;
}

} // namespace

struct OutputGuard::State {
    // Every file the examined volume is read from (an image, each segment of a split image, a
    // device), and the file behind any of them that is a loop device: writing to one, or to a
    // filesystem mounted from one, is writing to the examined volume too.
    std::vector<struct stat> examined;
    std::vector<struct stat> backing;

    bool known() const { return !examined.empty(); }
    bool isExamined(const struct stat& st) const {
        for (const auto* files : {&examined, &backing})
            for (const struct stat& e : *files)
                if (sameFile(st, e))
                    return true;
        return false;
    }
    std::map<dev_t, std::optional<std::string>> filesystems; // verdict per filesystem

    const std::optional<std::string>& filesystem(dev_t dev) {
        auto it = filesystems.find(dev);
        if (it == filesystems.end())
            it = filesystems.emplace(dev, judge(dev)).first;
        return it->second;
    }

    // Whether a filesystem on the block device `dev` (or one mounted from `dev`) is the
    // examined volume's.
    std::optional<std::string> judgeDevice(dev_t dev) const {
        for (const struct stat& e : examined) {
            if (!S_ISBLK(e.st_mode))
                continue;
            dev_t device = e.st_rdev;
            if (dev == device || diskOf(dev) == device || diskOf(device) == dev)
                return "it lies on a filesystem mounted from the examined device";
        }
        std::string file = loopBackingFile(dev);
        struct stat st {};
        if (!file.empty() && ::stat(file.c_str(), &st) == 0 && isExamined(st))
            return "it lies on a filesystem mounted from the examined image";
        return std::nullopt;
    }

    std::optional<std::string> judge(dev_t dev) const {
        if (!known())
            return std::nullopt;
        std::optional<FuseDaemons> daemons;
        return judgeAt(dev, daemons, 0);
    }

    // `daemons`: the system's FUSE daemons, looked up once when first needed; `depth`: how many
    // FUSE filesystems were crossed to get here.
    std::optional<std::string> judgeAt(dev_t dev, std::optional<FuseDaemons>& daemons, int depth) const {
        if (auto refused = judgeDevice(dev))
            return refused;
        // A FUSE filesystem (ntfs-3g) has a device number of its own; the mount table says what
        // it was mounted from.
        bool fuse = false;
        for (const MountSource& mount : mountSources(dev)) {
            fuse |= mount.type.starts_with("fuse");
            struct stat st {};
            if (mount.source.empty() || ::stat(mount.source.c_str(), &st) != 0)
                continue;
            if (isExamined(st))
                return "it lies on a filesystem mounted from the examined volume";
            if (S_ISBLK(st.st_mode))
                if (auto refused = judgeDevice(st.st_rdev))
                    return refused;
        }
        return fuse ? judgeFuse(dev, daemons, depth) : std::nullopt;
    }

    // A daemon's open file is the examined volume, a device it lies on, or a file on a
    // filesystem itself served from it: ntfs-3g serving the volume inside dislocker's decrypted
    // view of the examined image writes to the examined image too. No real stack of FUSE
    // filesystems is this deep; a loop of them ends here.
    static constexpr int kMaximumFuseDepth = 4;
    bool holdsExamined(const struct stat& st, std::optional<FuseDaemons>& daemons, int depth) const {
        if (isExamined(st) || (S_ISBLK(st.st_mode) && judgeDevice(st.st_rdev)))
            return true;
        if (depth >= kMaximumFuseDepth || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
            return false;
        bool onFuse = false;
        for (const MountSource& mount : mountSources(st.st_dev))
            onFuse |= mount.type.starts_with("fuse");
        return onFuse && judgeAt(st.st_dev, daemons, depth + 1).has_value();
    }

    // The mount table names a FUSE filesystem's source by the path it had when it was mounted:
    // the image may have been renamed since, or named through a link. What the filesystem is
    // served from is the daemon's open files; the daemon is the process whose /dev/fuse
    // descriptor carries the filesystem's connection (its device number).
    std::optional<std::string> judgeFuse(dev_t dev, std::optional<FuseDaemons>& daemons, int depth) const {
        const unsigned long connection = (static_cast<unsigned long>(major(dev)) << 20) | minor(dev);
        if (!daemons)
            daemons = fuseDaemons();
        const FuseDaemons& found = *daemons;
        bool tied = false, untiedHoldsIt = false, untied = false;
        for (const FuseDaemon& daemon : found.daemons) {
            if (daemon.connection && *daemon.connection != connection)
                continue;
            bool holds = false;
            for (const struct stat& st : daemon.files)
                holds = holds || holdsExamined(st, daemons, depth);
            if (daemon.connection) {
                if (*daemon.connection != connection)
                    continue;
                tied = true;
                if (holds)
                    return "it lies on a FUSE filesystem served from the examined volume";
            } else {
                untied = true;
                untiedHoldsIt |= holds;
            }
        }
        if (tied)
            return std::nullopt;
        // A kernel that does not say which filesystem a daemon serves: a daemon that holds the
        // examined volume may be this filesystem's.
        if (untiedHoldsIt)
            return "it lies on a FUSE filesystem whose daemon holds the examined volume open";
        if (found.unreadable || !untied)
            return "it lies on a FUSE filesystem whose daemon cannot be examined";
        return std::nullopt;
    }
};

OutputGuard::OutputGuard(const std::vector<std::string>& examinedFiles) : m_state(std::make_unique<State>()) {
    for (const std::string& path : examinedFiles) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0)
            continue;
        m_state->examined.push_back(st);
        if (!S_ISBLK(st.st_mode))
            continue;
        std::string file = loopBackingFile(st.st_rdev);
        struct stat behind {};
        if (!file.empty() && ::stat(file.c_str(), &behind) == 0)
            m_state->backing.push_back(behind);
    }
}

OutputGuard::~OutputGuard() = default;

std::optional<std::string> OutputGuard::refusal(const Directory& dir, const std::string& name) const {
    struct stat target {};
    if (::fstatat(dir.native(), name.c_str(), &target, 0) == 0) {
        if (S_ISBLK(target.st_mode) || S_ISCHR(target.st_mode))
            return "it is a device";
        if (S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode))
            return "it is a FIFO or a socket";
        if (m_state->isExamined(target))
            return "it is the examined volume";
        if (S_ISDIR(target.st_mode))
            return "it is a directory";
    }
    return directoryRefusal(dir);
}

std::optional<std::string> OutputGuard::directoryRefusal(const Directory& dir) const {
    struct stat st {};
    if (::fstat(dir.native(), &st) != 0)
        return std::string("its directory cannot be examined: ") + std::strerror(errno);
    return m_state->filesystem(st.st_dev);
}

std::optional<std::string> OutputGuard::descriptorRefusal(int fd) const {
    struct stat target {};
    if (::fstat(fd, &target) != 0)
        return std::string("it cannot be examined: ") + std::strerror(errno);
    if (S_ISBLK(target.st_mode))
        return "it is a block device";
    if (!S_ISREG(target.st_mode))
        return std::nullopt; // a terminal or a pipe
    if (m_state->isExamined(target))
        return "it is the examined volume";
    return m_state->filesystem(target.st_dev);
}


} // namespace vandrel::recovery
