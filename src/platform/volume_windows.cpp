// SPDX-License-Identifier: Apache-2.0
// Volumes on Windows: image files, and disks and volumes (\\.\PhysicalDrive0, \\.\C:) opened for
// reading only, shared with every other reader and writer, read in whole sectors.
#include "platform/volume.h"
#include "platform/win32.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vandrel::platform {
namespace {

// Disks and volumes read whole sectors into sector-aligned memory; a page is a multiple of
// every sector size in use (512 and 4096 bytes).
constexpr std::uint32_t kDeviceAlignment = 4096;

bool isDevicePath(const std::string& path) {
    return path.size() > 4 && path.compare(0, 4, "\\\\.\\") == 0;
}

struct AlignedFree {
    void operator()(std::uint8_t* p) const { _aligned_free(p); }
};

// Reads at most `count` bytes at `offset`; false on an error (its code in `error`).
bool readSome(HANDLE handle, std::uint64_t offset, std::uint8_t* to, std::uint32_t count, std::uint32_t& got,
              int& error) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    if (!ReadFile(handle, to, count, &read, &at)) {
        const DWORD code = GetLastError();
        got = read;
        if (code == ERROR_HANDLE_EOF)
            return true;
        error = windows::errnoOf(code);
        return false;
    }
    got = read;
    return true;
}

Error openError(const std::string& path, DWORD code) {
    const int number = windows::errnoOf(code);
    if (code == ERROR_ACCESS_DENIED && isDevicePath(path))
        return Error{number, "permission denied opening " + path + " (run it as Administrator)", ErrorKind::Io};
    return Error{number, "cannot open " + path + ": " + windows::messageOf(code), ErrorKind::Io};
}

Result<std::unique_ptr<FileVolume>> openHandle(const std::string& path) {
    const std::wstring wide = windows::widen(path);
    const bool device = isDevicePath(path);
    if (!device) {
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return Error{EISDIR, "cannot open " + path + ": it is a directory", ErrorKind::Io};
    }
    // Only ever GENERIC_READ: nothing opened here can be written through.
    HANDLE handle = CreateFileW(
        wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        device ? FILE_FLAG_NO_BUFFERING : FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return openError(path, GetLastError());
    if (device) {
        // A volume's last sectors lie outside its file system: reading them needs leave.
        DWORD returned = 0;
        DeviceIoControl(handle, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &returned, nullptr);
    }
    std::uint64_t size = 0;
    if (device) {
        GET_LENGTH_INFORMATION info{};
        DWORD returned = 0;
        if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &info, sizeof info, &returned, nullptr))
            size = static_cast<std::uint64_t>(info.Length.QuadPart);
    } else {
        LARGE_INTEGER bytes{};
        if (GetFileSizeEx(handle, &bytes))
            size = static_cast<std::uint64_t>(bytes.QuadPart);
    }
    return std::make_unique<FileVolume>(handle, size, path, device ? kDeviceAlignment : 1);
}

} // namespace

FileVolume::~FileVolume() {
    CloseHandle(static_cast<HANDLE>(m_handle));
}

void FileVolume::adviseSequential() {}

std::size_t FileVolume::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    noteReadError(0);
    if (offset >= m_length)
        return 0;
    const std::size_t wanted = std::min<std::uint64_t>(out.size(), m_length - offset);
    HANDLE handle = static_cast<HANDLE>(m_handle);
    std::size_t done = 0;
    int error = 0;
    if (m_alignment <= 1) {
        while (done < wanted) {
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(wanted - done, 1u << 30));
            std::uint32_t got = 0;
            const bool ok = readSome(handle, offset + done, out.data() + done, count, got, error);
            done += got;
            if (!ok || got == 0)
                break;
        }
    } else {
        // Whole sectors through an aligned buffer (one per thread, kept), a megabyte at a time.
        constexpr std::size_t kPiece = std::size_t{1} << 20;
        thread_local std::unique_ptr<std::uint8_t, AlignedFree> buffer(
            static_cast<std::uint8_t*>(_aligned_malloc(kPiece + kDeviceAlignment, kDeviceAlignment)));
        if (!buffer) {
            noteReadError(ENOMEM);
            return 0;
        }
        // The device ends at a whole sector, which may not be a whole page: no read goes past it.
        constexpr std::uint64_t kSmallestSector = 512;
        const std::uint64_t deviceEnd = (m_length + kSmallestSector - 1) / kSmallestSector * kSmallestSector;
        while (done < wanted) {
            const std::uint64_t at = offset + done;
            const std::uint64_t start = at - at % m_alignment;
            const std::size_t skip = static_cast<std::size_t>(at - start);
            const std::size_t take = std::min(wanted - done, kPiece);
            const std::size_t span = static_cast<std::size_t>(std::min<std::uint64_t>(
                (skip + take + m_alignment - 1) / m_alignment * m_alignment, deviceEnd - start));
            std::uint32_t got = 0;
            const bool ok = readSome(handle, start, buffer.get(), static_cast<std::uint32_t>(span), got, error);
            const std::size_t useful = got > skip ? std::min<std::size_t>(got - skip, take) : 0;
            std::memcpy(out.data() + done, buffer.get() + skip, useful);
            done += useful;
            if (!ok || useful < take)
                break;
        }
    }
    if (done < wanted)
        noteReadError(error);
    return done;
}

Result<std::unique_ptr<Volume>> openWholeVolume(const std::string& path) {
    auto opened = openHandle(path);
    if (!opened)
        return opened.error();
    return std::unique_ptr<Volume>(std::move(*opened));
}

} // namespace vandrel::platform
