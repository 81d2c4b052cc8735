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

// What the evidence is, for `info` and `volumes`: its format, and what a container records
// about its acquisition.
struct SourceDescription {
    std::string format = "raw image"; // "E01", "VHDX", "BitLocker (XTS-AES 128) in E01"...
    std::vector<std::pair<std::string, std::string>> details; // ("case number", "2026-17")...
    std::string storedMd5, storedSha1; // lowercase hex as the container holds them, or empty
};

class Volume {
public:
    virtual ~Volume() = default;
    // Reads up to out.size() bytes at an absolute byte offset; returns the count read. A short
    // count means the end of the volume or an I/O error; the bytes past it are left untouched.
    virtual std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
    virtual std::uint64_t size() const = 0;
    // errno of this thread's last read that came back short, 0 when it stopped at the end of the
    // volume. Like errno, it is the calling thread's own: two threads may read one volume.
    virtual int lastReadError() const { return 0; }
    // This handle will be read from start to end, in large pieces: the system may read ahead.
    virtual void adviseSequential() {}
    // Every file the bytes are read from (an image, each segment of a split image, a device):
    // output must go to none of them, nor to a filesystem mounted from any of them.
    virtual std::vector<std::string> backingFiles() const { return {}; }
    // Whether two threads may read it at once: the scan then reads ahead on a thread of its own.
    virtual bool concurrentReads() const { return false; }
    // The sector size reads are best made in (a volume read in 512-byte sectors says 512).
    virtual std::uint32_t sectorSize() const { return 512; }
    virtual SourceDescription describe() const { return {}; }

protected:
    // What lastReadError() answers: the code of this thread's last short read of this volume.
    void noteReadError(int code) const;
    int notedReadError() const;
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

// A whole file or device opened read-only.
class FileVolume final : public Volume {
public:
    // `alignment`: the device reads only whole sectors from sector boundaries (Windows disks and
    // volumes); reads are then made through an aligned buffer.
    FileVolume(NativeHandle handle, std::uint64_t length, std::string path, std::uint32_t alignment = 1)
        : m_handle(handle), m_length(length), m_path(std::move(path)), m_alignment(alignment) {}
    ~FileVolume() override;
    FileVolume(const FileVolume&) = delete;
    FileVolume& operator=(const FileVolume&) = delete;
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return m_length; }
    int lastReadError() const override { return notedReadError(); }
    void adviseSequential() override;
    std::vector<std::string> backingFiles() const override { return {m_path}; }
    bool concurrentReads() const override { return true; }
    std::uint32_t sectorSize() const override { return m_alignment > 1 ? m_alignment : 512; }

private:
    NativeHandle m_handle;
    std::uint64_t m_length;
    std::string m_path;
    std::uint32_t m_alignment;
};

// [base, base + length) of another volume, seen as a volume of its own: a partition, or a
// volume that starts at a given sector. Reads stop at the slice's end.
class SliceVolume final : public Volume {
public:
    SliceVolume(std::shared_ptr<Volume> whole, std::uint64_t base, std::uint64_t length)
        : m_whole(std::move(whole)), m_base(base), m_length(length) {}
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override;
    std::uint64_t size() const override { return m_length; }
    int lastReadError() const override { return m_whole->lastReadError(); }
    void adviseSequential() override { m_whole->adviseSequential(); }
    std::vector<std::string> backingFiles() const override { return m_whole->backingFiles(); }
    bool concurrentReads() const override { return m_whole->concurrentReads(); }
    std::uint32_t sectorSize() const override { return m_whole->sectorSize(); }
    SourceDescription describe() const override { return m_whole->describe(); }

private:
    std::shared_ptr<Volume> m_whole;
    std::uint64_t m_base;
    std::uint64_t m_length;
};

// The parts of a volume name: "PATH", "PATH@N" (partition N of the disk or image at PATH), or
// "PATH@sN" (the volume that starts at 512-byte sector N of PATH, when no partition table says),
// each followed or not by ":vssK" (the volume's K-th shadow copy).
// A name that does not exist and ends in an "@" part meant as one of these that cannot be one
// (PATH@0, PATH@s-1, a sector past 15 digits) has a `problem`: the name is malformed, not missing.
struct VolumeName {
    std::string path;
    int partition = 0; // 0: the whole path
    std::optional<std::uint64_t> startSector;
    int shadowCopy = 0;  // NAME:vssK, the K-th shadow copy of the volume NAME names; 0: the volume itself
    std::string problem; // empty when the name reads as one of the forms above
};
inline constexpr std::uint64_t kVolumeNameSectorBytes = 512;
VolumeName parseVolumeName(const std::string& name);

// Opens a whole file or device read-only. Error.code is errno.
Result<std::unique_ptr<Volume>> openWholeVolume(const std::string& path);

// Whatever opens the examined volume by name; each scan opens it once through one of these, and
// tests substitute their own.
class VolumeOpener {
public:
    virtual ~VolumeOpener() = default;
    virtual Result<std::shared_ptr<Volume>> open(const std::string& name) = 0;
};

} // namespace vandrel::platform
