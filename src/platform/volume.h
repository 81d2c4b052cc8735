// SPDX-License-Identifier: Apache-2.0
// Read-only access to a volume: a block device, an image file, a partition inside either, or
// bytes in memory. Nothing here can write to what it reads; the file is opened read-only (O_RDONLY,
// GENERIC_READ on Windows) and the interface has no write operation at all.
#pragma once

#include "platform/result.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vandrel::platform {

class Volume {
public:
    virtual ~Volume() = default;
    // Reads up to out.size() bytes at an absolute byte offset; returns the count read. A short
    // count means the end of the volume or an I/O error; the bytes past it are left untouched.
    virtual std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    virtual std::uint64_t size() const = 0;
    // errno of the last read that came back short, 0 when it stopped at the end of the volume.
    virtual int lastReadError() const { return 0; }
    // This handle will be read from start to end, in large pieces: the system may read ahead.
    virtual void adviseSequential() {}
};

class MemoryVolume final : public Volume {
public:
    explicit MemoryVolume(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return m_bytes.size(); }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Bytes held elsewhere, seen as a volume without a copy: for callers that open the same bytes
// many times (every path lookup opens the volume). The bytes must outlive it.
class ViewVolume final : public Volume {
public:
    explicit ViewVolume(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return m_bytes.size(); }

private:
    std::span<const std::uint8_t> m_bytes;
};

// What the system opens a file as: a descriptor on POSIX systems, a HANDLE on Windows.
#ifdef _WIN32
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// A file or device opened read-only, optionally restricted to a window [base, base + length).
class FileVolume final : public Volume {
public:
    // `alignment`: the device reads only whole sectors from sector boundaries (Windows disks and
    // volumes); reads are then made through an aligned buffer.
    FileVolume(NativeHandle handle, std::uint64_t base, std::uint64_t length, std::uint32_t alignment = 1)
        : m_handle(handle), m_base(base), m_length(length), m_alignment(alignment) {}
    ~FileVolume() override;
    FileVolume(const FileVolume&) = delete;
    FileVolume& operator=(const FileVolume&) = delete;
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return m_length; }
    int lastReadError() const override { return m_lastError; }
    void adviseSequential() override;

private:
    NativeHandle m_handle;
    // Two views of one handle may be read from two threads (the scan reads ahead).
    std::atomic<int> m_lastError = 0;
    std::uint64_t m_base;
    std::uint64_t m_length;
    std::uint32_t m_alignment;
};

// The parts of a volume name: "PATH", "PATH@N" (partition N of the disk or image at PATH), or
// "PATH@sN" (the volume that starts at 512-byte sector N of PATH, when no partition table says).
// A name that does not exist and ends in an "@" part meant as one of these that cannot be one
// (PATH@0, PATH@s-1, a sector past 15 digits) has a `problem`: the name is malformed, not missing.
struct VolumeName {
    std::string path;
    int partition = 0; // 0: the whole path
    std::optional<std::uint64_t> startSector;
    std::string problem; // empty when the name reads as one of the forms above
};
inline constexpr std::uint64_t kVolumeNameSectorBytes = 512;
VolumeName parseVolumeName(const std::string& name);

// Opens a whole file or device read-only. Error.code is errno.
Result<std::unique_ptr<Volume>> openWholeVolume(const std::string& path);

// Opens [base, base + length) of a file or device read-only, on a handle of its own.
Result<std::unique_ptr<Volume>> openVolumeWindow(const std::string& path, std::uint64_t base, std::uint64_t length);
// Opens a volume by name, partitions included. Error.code is errno when the system refused the
// open, and a message says what and where in every case.
Result<std::unique_ptr<Volume>> openVolume(const std::string& name);

// Whatever opens volumes by name; the scan, the path lookups and the recovery each open their
// own handle through one of these, and tests substitute their own.
class VolumeOpener {
public:
    virtual ~VolumeOpener() = default;
    virtual Result<std::unique_ptr<Volume>> open(const std::string& name) = 0;
};

class SystemVolumeOpener final : public VolumeOpener {
public:
    Result<std::unique_ptr<Volume>> open(const std::string& name) override { return openVolume(name); }
};

// Opens each volume once and hands out views of that one handle: a batch that recovers tens of
// thousands of files would otherwise spend most of its system calls opening the same image.
class SharedVolumeOpener final : public VolumeOpener {
public:
    explicit SharedVolumeOpener(VolumeOpener& inner) : m_inner(inner) {}
    Result<std::unique_ptr<Volume>> open(const std::string& name) override;

private:
    VolumeOpener& m_inner;
    std::string m_name;
    std::unique_ptr<Volume> m_volume;
};

} // namespace vandrel::platform
