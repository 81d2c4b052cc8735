// SPDX-License-Identifier: Apache-2.0
#include "ntfs/boot_sector.h"

#include <array>
#include <cstring>

#include "ntfs/layout.h"
#include "platform/byte_reader.h"

#include <cstdio>

namespace vandrel::ntfs {

namespace boot = layout::boot;

bool hasNtfsSignature(std::span<const std::uint8_t> boot) {
    return boot.size() >= boot::kOemId + 4 && boot[boot::kOemId] == 'N' && boot[boot::kOemId + 1] == 'T' &&
           boot[boot::kOemId + 2] == 'F' && boot[boot::kOemId + 3] == 'S';
}

bool holdsNtfs(platform::Volume& volume) {
    std::array<std::uint8_t, boot::kOemId + 4> head{};
    // A failed or short read counts as not NTFS.
    return volume.readAt(0, head) == head.size() && hasNtfsSignature(head);
}

// Values up to 0x80 are the count itself; larger ones are negative powers of two. 0xF4 (244) gives
// shift 12, so 4096 sectors. Shifts of 32 or more, such as from 0xE0, would be undefined and give
// 0, meaning unusable.
std::uint32_t decodeSectorsPerCluster(std::uint8_t value) {
    if (value <= 0x80)
        return value;
    unsigned shift = 256u - value; // 1..127
    return shift < 32 ? (1u << shift) : 0;
}

std::uint32_t decodeBytesPerFileRecord(std::uint32_t value, std::uint32_t bytesPerCluster) {
    if (value < 128) {
        // Counted in clusters. Record sizes of 64 KiB and more are not NTFS; rather than keep
        // the low 16 bits (a plausible but wrong size) the value is marked unusable.
        std::uint64_t bytes = std::uint64_t{value} * bytesPerCluster;
        // One cluster of 4096 bytes gives 4096; 16 of them make 65536 and give 0.
        return bytes <= 0xFFFF ? static_cast<std::uint32_t>(bytes) : 0;
    }
    // Only the low five bits of the exponent are kept: 0xF6 (246) gives 10, so 1024 bytes. 0xF0
    // gives 16, which is too large and becomes 0.
    unsigned e = (256u - value) & 31u;
    return e < 16 ? (1u << e) : 0;
}

Geometry parseGeometry(std::span<const std::uint8_t> bootBytes) {
    platform::ByteReader r(bootBytes);
    Geometry g;
    g.BytesPerSector = r.u16or0(boot::kBytesPerSector);
    g.SectorsPerCluster = decodeSectorsPerCluster(r.u8or0(boot::kSectorsPerCluster));
    std::uint64_t cluster = std::uint64_t{g.BytesPerSector} * g.SectorsPerCluster;
    // Zero marks a cluster size over 2 GiB as unusable, and geometryProblem refuses it. The record
    // size below depends on this value, so it must be set first.
    g.BytesPerCluster = cluster <= 0x80000000u ? static_cast<std::uint32_t>(cluster) : 0;
    g.BytesPerFileRecord = decodeBytesPerFileRecord(r.u32or0(boot::kClustersPerRecord), g.BytesPerCluster);
    g.totalSectors = r.u64or0(boot::kTotalSectors);
    g.mftCluster = r.u64or0(boot::kMftCluster);
    g.mftMirrorCluster = r.u64or0(boot::kMftMirrorCluster);
    // Computed in 64 bits (wrapping like the on-disk arithmetic would); the geometry check
    // refuses locations that did not fit.
    g.MFTLocation = static_cast<std::int64_t>(g.mftCluster * cluster);
    g.serial = r.u32or0(boot::kSerial);
    return g;
}

static bool powerOfTwoIn(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    // Zero would pass the bit test, so low must be above 0. 512 & 511 is 0, while 768 & 767 is 512
    // and fails.
    return value >= low && value <= high && (value & (value - 1)) == 0;
}

std::optional<std::string> geometryProblem(const Geometry& g) {
    if (!powerOfTwoIn(g.BytesPerSector, 256, 32768))
        return "Bytes Per Sector : " + std::to_string(g.BytesPerSector);
    // Must come before the MFT test: a non-zero cluster size also means a non-zero
    // SectorsPerCluster, so neither division there can be by zero.
    if (g.BytesPerCluster == 0)
        return "Bytes Per Cluster : " + std::to_string(g.BytesPerCluster);
    if (!powerOfTwoIn(g.BytesPerFileRecord, 256, 32768))
        return "Bytes Per File Record : " + std::to_string(g.BytesPerFileRecord);
    // The first limit keeps the MFT's byte offset within a signed 64-bit number. For the second,
    // 1000 sectors at 8 per cluster give 125 + 1, so cluster 125 passes and 126 is refused.
    if (g.mftCluster != 0 && (g.mftCluster > INT64_MAX / g.BytesPerCluster ||
                              g.mftCluster >= g.totalSectors / g.SectorsPerCluster + 1))
        return "MFT cluster " + std::to_string(g.mftCluster) + " lies beyond the volume";
    return std::nullopt;
}

// Returns the replaced sector count, or nothing when the claim stands. A volume of 1,000,000 bytes
// has 1953 sectors of 512: a claim of 1900 stays, while 5000 or 0 becomes 1953.
std::optional<std::uint64_t> fitToVolume(Geometry& g, std::uint64_t volumeBytes) {
    if (g.BytesPerSector == 0)
        return std::nullopt;
    std::uint64_t real = volumeBytes / g.BytesPerSector;
    if (g.totalSectors != 0 && g.totalSectors <= real)
        return std::nullopt;
    std::uint64_t claimed = g.totalSectors;
    g.totalSectors = real;
    return claimed;
}

namespace {

// Why a boot sector cannot be used to read the volume; empty when it can.
std::string bootProblem(std::span<const std::uint8_t> bytes, std::uint64_t volumeBytes) {
    if (!hasNtfsSignature(bytes))
        return "no NTFS identifier";
    Geometry g = parseGeometry(bytes);
    // Fitting comes first so that the MFT cluster is measured against the real volume, not an
    // inflated claim. Only this local copy is changed; callers must fit their own Geometry.
    fitToVolume(g, volumeBytes);
    if (auto problem = geometryProblem(g))
        return *problem;
    return {};
}

} // namespace

BootSector readBootSector(platform::Volume& volume) {
    BootSector primary;
    primary.bytes.assign(layout::boot::kSize, 0);
    primary.bytesRead = volume.readAt(0, primary.bytes);
    if (primary.bytesRead < primary.bytes.size())
        primary.readError = volume.lastReadError();
    std::string problem = primary.readError ? std::string("unreadable: ") + std::strerror(primary.readError)
                                            : bootProblem(primary.bytes, volume.size());
    if (problem.empty())
        return primary;
    // The backup sits in the volume's last sector, whose size cannot be taken from a bad primary,
    // so both common sizes are tried.
    for (std::uint64_t sector : {512u, 4096u}) {
        // With fewer than two sectors the last one would be the primary itself.
        if (volume.size() < 2 * sector)
            continue;
        BootSector backup;
        // Rounds down to whole sectors, then steps back one: 1,000,000 bytes at 512 give 999,936,
        // then 999,424.
        backup.offset = volume.size() / sector * sector - sector;
        backup.bytes.assign(layout::boot::kSize, 0);
        backup.bytesRead = volume.readAt(backup.offset, backup.bytes);
        // The backup must be read in full and pass the same tests as the primary.
        if (backup.bytesRead == backup.bytes.size() && bootProblem(backup.bytes, volume.size()).empty()) {
            backup.primaryProblem = problem;
            return backup;
        }
    }
    // No backup would do, so the primary comes back despite its problem; the caller still has to
    // check its bytes.
    return primary;
}

std::string serialText(std::uint32_t serial) {
    char buffer[16];
    // 0x1234ABCD becomes 1234-ABCD, nine characters and a terminator.
    std::snprintf(buffer, sizeof buffer, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    return buffer;
}

std::uint64_t volumeSizeBytes(const Geometry& g) {
    // After fitToVolume this cannot exceed the real volume size; before it, it is only the boot
    // sector's claim.
    return g.totalSectors * g.BytesPerSector;
}

} // namespace vandrel::ntfs
