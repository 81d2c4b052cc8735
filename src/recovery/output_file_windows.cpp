// SPDX-License-Identifier: Apache-2.0
// Recovered files on Windows. A directory is held open without leave to delete it, which also
// keeps it (and, on NTFS, every directory above it) from being renamed while it is open, so the
// full path it was opened by keeps naming it; files are made by that path and the name, never
// through a link or junction, and renamed into place through their own open handle.
#include "recovery/output_file.h"

#include "platform/volume.h"
#include "platform/win32.h"

// windows.h first: winioctl.h builds on its types.
#include <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vandrel::recovery {
namespace {

using platform::windows::errnoOf;
using platform::windows::messageOf;
using platform::windows::narrow;
using platform::windows::widen;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Held directories: others may read and write in them, not delete or rename them.
constexpr DWORD kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;

platform::Error systemError(const std::string& what, DWORD code = GetLastError()) {
    return platform::Error{errnoOf(code), what + ": " + messageOf(code), platform::ErrorKind::Output};
}

class Handle {
public:
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle() {
        if (valid())
            CloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return m_h != INVALID_HANDLE_VALUE && m_h != nullptr; }
    HANDLE get() const { return m_h; }
    HANDLE release() { return std::exchange(m_h, INVALID_HANDLE_VALUE); }

private:
    HANDLE m_h;
};

// A drive's root ("\\?\D:\") ends in the separator already.
std::string joined(const std::string& directory, const std::string& name) {
    return directory.ends_with('\\') ? directory + name : directory + "\\" + name;
}

std::wstring childPath(const Directory& dir, const std::string& name) {
    return widen(joined(dir.path(), name));
}

// A name is one component: ":" would name a stream of another file (of the examined image, even),
// "\" and "/" another directory.
std::optional<platform::Error> badName(const std::string& name) {
    if (name.find_first_of(":\\/") == std::string::npos)
        return std::nullopt;
    return platform::Error{EINVAL, "the name " + name +
                                       " holds \":\", \"\\\" or \"/\", which Windows reads as "
                                       "a stream or another directory", platform::ErrorKind::Output};
}

// Opened to be looked at only: no right to its contents.
HANDLE openToExamine(const std::wstring& path, bool followLinks) {
    return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

bool isLink(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool isDirectory(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The path the system gives an open file, "\\?\C:\..." or "\\?\UNC\...": long names allowed and
// nothing in it rewritten. Empty when the system cannot say.
std::wstring finalPathOf(HANDLE h, DWORD flags = VOLUME_NAME_DOS) {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 FILE_NAME_NORMALIZED | flags);
        if (length == 0)
            return {};
        if (length < buffer.size())
            return std::wstring(buffer.data(), length);
        buffer.resize(length + 1);
    }
}

// Whether an open file is where it was asked to be: a directory on the way that was made a
// junction meanwhile (an empty one can be, by anyone who may write its attributes) sends a
// path elsewhere.
bool isAt(HANDLE h, const std::wstring& expected) {
    const std::wstring actual = finalPathOf(h);
    return !actual.empty() && CompareStringOrdinal(actual.data(), static_cast<int>(actual.size()), expected.data(),
                                                   static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

platform::Error movedError(const std::string& name) {
    return platform::Error{EXDEV, "cannot write " + name + ": its directory was replaced by a link meanwhile", platform::ErrorKind::Output};
}

void deleteOpenFile(HANDLE h) {
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
}

struct Extent {
    DWORD disk;
    std::uint64_t start, length;
};

// The disks and byte ranges a volume occupies; nothing when the system does not say.
std::optional<std::vector<Extent>> extentsOf(HANDLE volume) {
    std::vector<std::uint8_t> buffer(sizeof(VOLUME_DISK_EXTENTS) + 31 * sizeof(DISK_EXTENT));
    DWORD returned = 0;
    while (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer.data(),
                            static_cast<DWORD>(buffer.size()), &returned, nullptr)) {
        if (GetLastError() != ERROR_MORE_DATA || buffer.size() > (1u << 20))
            return std::nullopt;
        buffer.resize(buffer.size() * 4);
    }
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(buffer.data());
    const std::size_t room = (buffer.size() - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    std::vector<Extent> out;
    for (DWORD i = 0; i < extents->NumberOfDiskExtents && i < room; ++i)
        out.push_back({extents->Extents[i].DiskNumber,
                       static_cast<std::uint64_t>(extents->Extents[i].StartingOffset.QuadPart),
                       static_cast<std::uint64_t>(extents->Extents[i].ExtentLength.QuadPart)});
    return out;
}

// Where the volume holding an open file or directory lies; nothing when the system cannot say
// (a network share, a volume without a volume manager).
std::optional<std::vector<Extent>> extentsOfVolumeHolding(HANDLE h) {
    const std::wstring path = finalPathOf(h, VOLUME_NAME_GUID); // "\\?\Volume{...}\dir\file"
    const std::size_t end = path.find(L'}');
    if (end == std::wstring::npos)
        return std::nullopt;
    Handle volume(CreateFileW(path.substr(0, end + 1).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    return volume.valid() ? extentsOf(volume.get()) : std::nullopt;
}

bool isRemote(HANDLE h) {
    FILE_REMOTE_PROTOCOL_INFO info{};
    return GetFileInformationByHandleEx(h, FileRemoteProtocolInfo, &info, sizeof info) != 0;
}

bool overlap(const std::vector<Extent>& a, const std::vector<Extent>& b) {
    for (const Extent& x : a)
        for (const Extent& y : b)
            if (x.disk == y.disk && x.start < y.start + y.length && y.start < x.start + x.length)
                return true;
    return false;
}

bool isPhysicalDrive(const std::string& path, DWORD& number) {
    const std::string prefix = "\\\\.\\PhysicalDrive";
    if (path.size() <= prefix.size() || _strnicmp(path.c_str(), prefix.c_str(), prefix.size()) != 0)
        return false;
    number = 0;
    for (std::size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9' || number > 100000)
            return false;
        number = number * 10 + static_cast<DWORD>(path[i] - '0');
    }
    return true;
}

std::atomic<unsigned> g_stagedCounter{0};

} // namespace

struct OutputGuard::State {
    // Image files (a split image has several): each recognised by its volume's serial number
    // and its file index.
    std::vector<std::pair<DWORD, std::uint64_t>> files;
    // A disk or a volume: where it lies, and a volume's serial number.
    bool isDevice = false;
    std::vector<Extent> extents;
    std::optional<DWORD> volumeSerial;
    std::map<DWORD, std::optional<std::string>> filesystems; // verdict per volume serial

    bool isExamined(const BY_HANDLE_FILE_INFORMATION& info) const {
        const std::uint64_t index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
        for (const auto& [serial, fileIndex] : files)
            if (info.dwVolumeSerialNumber == serial && index == fileIndex)
                return true;
        return false;
    }

    // Whether the volume holding the open `h` (serial `serial`) is the examined device or lies
    // on it. Where that cannot be told of a local volume while a device is examined, it is refused.
    const std::optional<std::string>& filesystem(DWORD serial, HANDLE h) {
        auto it = filesystems.find(serial);
        if (it == filesystems.end()) {
            std::optional<std::string> verdict;
            if (isDevice) {
                std::optional<std::vector<Extent>> where = extentsOfVolumeHolding(h);
                if ((volumeSerial && *volumeSerial == serial) || (where && overlap(extents, *where)))
                    verdict = "it lies on a filesystem mounted from the examined device";
                else if (!where && !isRemote(h))
                    verdict = "the disk it lies on cannot be told, and it might be the examined device";
            }
            it = filesystems.emplace(serial, verdict).first;
        }
        return it->second;
    }
};

OutputGuard::OutputGuard(const std::vector<std::string>& examinedFiles) : m_state(std::make_unique<State>()) {
    for (const std::string& path : examinedFiles)
        guard(path);
}

void OutputGuard::guard(const std::string& path) {
    DWORD disk = 0;
    if (isPhysicalDrive(path, disk)) {
        m_state->isDevice = true;
        m_state->extents.push_back({disk, 0, UINT64_MAX});
        return;
    }
    if (path.starts_with("\\\\.\\") || path.starts_with("\\\\?\\")) {
        m_state->isDevice = true;
        Handle volume(CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
        if (volume.valid())
            m_state->extents = extentsOf(volume.get()).value_or(std::vector<Extent>{});
        // "\\.\C:": the file system Windows mounted from it has the volume's serial number.
        if (path.size() == 6 && path[5] == ':') {
            DWORD serial = 0;
            if (GetVolumeInformationW(widen(path.substr(4) + "\\").c_str(), nullptr, 0, &serial, nullptr, nullptr,
                                      nullptr, 0))
                m_state->volumeSerial = serial;
        }
        return;
    }
    Handle file(openToExamine(widen(path), true));
    BY_HANDLE_FILE_INFORMATION info{};
    if (file.valid() && GetFileInformationByHandle(file.get(), &info))
        m_state->files.emplace_back(info.dwVolumeSerialNumber,
                                    (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
}

OutputGuard::~OutputGuard() = default;

std::optional<std::string> OutputGuard::refusal(const Directory& dir, const std::string& name) const {
    if (name.find(':') != std::string::npos)
        return "it names a stream of another file";
    // Through any link: what a write there would reach.
    Handle target(openToExamine(childPath(dir, name), true));
    BY_HANDLE_FILE_INFORMATION info{};
    if (target.valid() && GetFileInformationByHandle(target.get(), &info)) {
        if (GetFileType(target.get()) == FILE_TYPE_CHAR)
            return "it is a device";
        if (m_state->isExamined(info))
            return "it is the examined volume";
        if (isDirectory(info))
            return "it is a directory";
    }
    return directoryRefusal(dir);
}

std::optional<std::string> OutputGuard::directoryRefusal(const Directory& dir) const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(dir.native(), &info))
        return "its directory cannot be examined: " + messageOf(GetLastError());
    return m_state->filesystem(info.dwVolumeSerialNumber, dir.native());
}

std::optional<std::string> OutputGuard::descriptorRefusal(int fd) const {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return std::string("it cannot be examined: ") + std::strerror(errno);
    if (GetFileType(h) != FILE_TYPE_DISK)
        return std::nullopt; // a console or a pipe
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) {
        // A handle opened for writing only (a shell's "> file") may not read attributes; the same
        // file opened again to be looked at can.
        Handle again(ReOpenFile(h, FILE_READ_ATTRIBUTES, kShareAll, 0));
        if (!again.valid() || !GetFileInformationByHandle(again.get(), &info))
            return "it cannot be examined: " + messageOf(GetLastError());
    }
    if (m_state->isExamined(info))
        return "it is the examined volume";
    return m_state->filesystem(info.dwVolumeSerialNumber, h);
}

void Directory::close() {
    if (m_handle)
        CloseHandle(m_handle);
    m_handle = nullptr;
}

platform::Result<Directory> Directory::open(const std::string& path) {
    Handle h(CreateFileW(widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareHeld, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid())
        return systemError("cannot open the directory " + path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) || !isDirectory(info))
        return platform::Error{ENOTDIR, "cannot open the directory " + path + ": it is not a directory", platform::ErrorKind::Output};
    const std::wstring full = finalPathOf(h.get());
    if (full.empty())
        return systemError("cannot tell where the directory " + path + " is");
    return Directory(h.release(), narrow(full));
}

platform::Result<Directory> Directory::openOrMake(const Directory& parent, const std::string& name,
                                                  const AfterMake& afterMake) {
    if (auto bad = badName(name))
        return *bad;
    const std::wstring path = childPath(parent, name);
    const bool made = CreateDirectoryW(path.c_str(), nullptr) != 0;
    if (!made && GetLastError() != ERROR_ALREADY_EXISTS)
        return systemError("cannot make the directory " + name);
    if (made && afterMake)
        afterMake(parent, name);
    Handle h(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareHeld, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid())
        return systemError("cannot open the directory " + name);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) || !isDirectory(info) || isLink(info))
        return platform::Error{EEXIST, "the name " + name + " is taken by something that is not a directory", platform::ErrorKind::Output};
    if (!isAt(h.get(), path))
        return movedError(name);
    return Directory(h.release(), joined(parent.path(), name));
}

// Each directory is held open without leave to rename it while the next one is made in it, so
// the full paths kept of those made name them until they are closed.
platform::Result<Directory> Directory::makePath(const std::string& path, MadeDirectories& madeSoFar,
                                                const AfterMake& afterMake) {
    MadeDirectories made; // this call's, taken away again on a failure
    auto utf8 = [](const std::filesystem::path& p) {
        const std::u8string text = p.u8string();
        return std::string(text.begin(), text.end());
    };
    std::error_code ec;
    std::filesystem::path existing = std::filesystem::absolute(std::filesystem::u8path(path), ec).lexically_normal();
    while (!existing.has_filename() && existing.has_relative_path())
        existing = existing.parent_path();
    std::vector<std::string> missing;
    while (!std::filesystem::is_directory(existing, ec) && existing.has_relative_path()) {
        missing.push_back(utf8(existing.filename()));
        existing = existing.parent_path();
    }
    auto opened = Directory::open(utf8(existing));
    if (!opened)
        return platform::Error{opened.error().code, "cannot open the directory " + path + ": " + opened.error().message, platform::ErrorKind::Output};
    Directory current = std::move(*opened);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::wstring child = childPath(current, *it);
        const bool existed = GetFileAttributesW(child.c_str()) != INVALID_FILE_ATTRIBUTES;
        auto next = openOrMake(current, *it, afterMake);
        if (!next) {
            current = Directory();
            made.remove();
            return platform::Error{next.error().code, "cannot open the directory " + path + ": " + next.error().message, platform::ErrorKind::Output};
        }
        if (!existed)
            made.m_made.push_back({Directory(), Directory(), narrow(child)});
        current = std::move(*next);
    }
    for (auto& m : made.m_made)
        madeSoFar.m_made.push_back(std::move(m));
    return current;
}

void MadeDirectories::giveToInvokingUser() const {}

void MadeDirectories::remove() {
    // Held directories cannot go: the caller closes them first.
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it)
        RemoveDirectoryW(widen(it->name).c_str()); // refused unless empty
    m_made.clear();
}

platform::Result<int> Directory::openAppending(const std::string& name) const {
    if (auto bad = badName(name))
        return *bad;
    const std::wstring path = childPath(*this, name);
    // Not shared for writing: a second run cannot open the receipt until the first is done, so
    // their lines cannot mix.
    Handle h(CreateFileW(path.c_str(), FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
        DWORD code = GetLastError();
        return platform::Error{errnoOf(code), messageOf(code), platform::ErrorKind::Output};
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) || isLink(info) || isDirectory(info))
        return platform::Error{EINVAL, "it is a link, a junction or a directory", platform::ErrorKind::Output};
    if (info.nNumberOfLinks != 1)
        return platform::Error{EMLINK, "it has other names (" + std::to_string(info.nNumberOfLinks) +
                                           " hard links): lines added would go to a file elsewhere too", platform::ErrorKind::Output};
    if (!isAt(h.get(), path))
        return movedError(name);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_RDWR | _O_APPEND | _O_BINARY);
    if (fd < 0)
        return platform::Error{errno, std::strerror(errno), platform::ErrorKind::Output};
    h.release(); // the descriptor's now
    return fd;
}

platform::Result<int> Directory::openInside(const std::string& relative) const {
    std::string path = m_path;
    // Each directory on the way stays open (and so in place) until the file is.
    std::vector<std::unique_ptr<Handle>> held;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = relative.find('/', start);
        const bool last = slash == std::string::npos;
        std::string part = relative.substr(start, last ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || badName(part))
            return platform::Error{EINVAL, std::strerror(EINVAL), platform::ErrorKind::Output};
        path = joined(path, part);
        auto h = std::make_unique<Handle>(
            CreateFileW(widen(path).c_str(), last ? GENERIC_READ : FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                        last ? kShareAll : kShareHeld, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h->valid()) {
            DWORD code = GetLastError();
            return platform::Error{errnoOf(code), messageOf(code), platform::ErrorKind::Output};
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h->get(), &info) || isLink(info) || isDirectory(info) == last)
            return platform::Error{EINVAL, std::strerror(EINVAL), platform::ErrorKind::Output};
        if (last) {
            int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h->get()), _O_RDONLY | _O_BINARY);
            if (fd < 0)
                return platform::Error{errno, std::strerror(errno), platform::ErrorKind::Output};
            h->release();
            return fd;
        }
        held.push_back(std::move(h));
        start = slash + 1;
    }
}

// Windows runs a program with raised rights as the same user: what it makes is the user's.
void Directory::giveToInvokingUser() const {}

StagedFile::~StagedFile() {
    if (m_committed || m_fd < 0)
        return;
    // Deleted through its handle: whatever name it has now, it is this file that goes.
    deleteOpenFile(reinterpret_cast<HANDLE>(_get_osfhandle(m_fd)));
    _close(m_fd);
}

platform::Result<StagedFile> StagedFile::create(const Directory& dir, const std::string& finalName) {
    if (auto bad = badName(finalName))
        return *bad;
    static const std::string prefix = ".vandrel-" + std::to_string(GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string temp = prefix + std::to_string(g_stagedCounter++) + ".part";
        const std::wstring path = childPath(dir, temp);
        // CREATE_NEW fails on any existing name, a link's included. Reading attributes is for
        // the C runtime, whose lseek() and write() look at the file.
        Handle h(CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES | DELETE, FILE_SHARE_READ, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (h.valid()) {
            if (!isAt(h.get(), path)) {
                deleteOpenFile(h.get());
                return movedError(finalName);
            }
            int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h.get()), _O_BINARY | _O_WRONLY);
            if (fd < 0) {
                const int code = errno;
                deleteOpenFile(h.get());
                return platform::Error{code, "cannot create a file beside " + finalName + ": " + std::strerror(code), platform::ErrorKind::Output};
            }
            h.release();
            return StagedFile(dir, fd, temp, finalName);
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
            return systemError("cannot create a file beside " + finalName, code);
    }
    return platform::Error{EEXIST, "cannot find a free temporary name beside " + finalName, platform::ErrorKind::Output};
}

void StagedFile::expectHoles() {
    // Best effort: a file system without sparse files gets the zeros written.
    DWORD returned = 0;
    DeviceIoControl(reinterpret_cast<HANDLE>(_get_osfhandle(m_fd)), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                    nullptr);
}

int StagedFile::setLength(std::uint64_t length) {
    // Through the handle: the C runtime's ftruncate() wants free space for the whole hole.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(std::min<std::uint64_t>(length, INT64_MAX));
    if (length > static_cast<std::uint64_t>(INT64_MAX) ||
        !SetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(m_fd)), FileEndOfFileInfo, &end,
                                    sizeof end))
        return length > static_cast<std::uint64_t>(INT64_MAX) ? EFBIG : errnoOf(GetLastError());
    return 0;
}

void StagedFile::setModificationTime(std::uint64_t fileTime) {
    FILETIME modified{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    SetFileTime(reinterpret_cast<HANDLE>(_get_osfhandle(m_fd)), nullptr, nullptr, &modified);
}

std::optional<platform::Error> StagedFile::commit(bool replace, const std::string& name) {
    if (auto bad = badName(name))
        return *bad;
    // Renamed through its open handle: the file written is the file named, whatever happened to
    // its temporary name meanwhile. Without `replace`, a taken name fails and nothing moves.
    const std::wstring target = childPath(*m_dir, name);
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = replace ? TRUE : FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(m_fd));
    if (!SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
        const DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
            return platform::Error{EEXIST, "cannot name the file " + name + ": " + messageOf(code), platform::ErrorKind::Output};
        return systemError("cannot name the file " + name, code);
    }
    if (!isAt(h, target)) {
        deleteOpenFile(h); // it went wherever the junction led; it goes away again
        _close(m_fd);
        m_fd = -1;
        return movedError(name);
    }
    const int closed = _close(m_fd);
    const int code = errno;
    m_fd = -1;
    if (closed != 0) {
        DeleteFileW(target.c_str());
        return platform::Error{code, "cannot finish writing " + name + ": " + std::strerror(code), platform::ErrorKind::Output};
    }
    m_committed = true;
    m_finalName = name;
    return std::nullopt;
}

} // namespace vandrel::recovery
