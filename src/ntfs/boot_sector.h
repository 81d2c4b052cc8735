// SPDX-License-Identifier: Apache-2.0
// The boot sector's fields and the volume geometry derived from them.
#pragma once

#include "platform/volume.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vandrel::ntfs {

struct Geometry {
    std::uint16_t BytesPerSector = 0;
    std::uint32_t SectorsPerCluster = 0; // decoded count: a byte above 0x80 means 2^(256 - v)
    std::uint32_t BytesPerCluster = 0;   // 0 when the product does not fit 32 bits
    std::uint32_t BytesPerFileRecord = 0; // 0 when the encoded size is unusable
    std::int64_t MFTLocation = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t mftCluster = 0;
    std::uint64_t mftMirrorCluster = 0;
    std::uint32_t serial = 0;
};

// Bytes 3-6 are "NTFS", exactly; bytes 7-10 are not looked at.
bool hasNtfsSignature(std::span<const std::uint8_t> boot);
// The same test on the volume's first sector, for listing volumes.
bool holdsNtfs(platform::Volume& volume);

// Reads the geometry from a boot sector buffer (missing bytes read as zero).
Geometry parseGeometry(std::span<const std::uint8_t> boot);

// Decodes the sectors-per-cluster byte.
std::uint32_t decodeSectorsPerCluster(std::uint8_t value);

// Decodes the clusters-per-file-record value into a byte count (0 when unusable).
std::uint32_t decodeBytesPerFileRecord(std::uint32_t value, std::uint32_t bytesPerCluster);

// A total-sector count of 0, or one larger than the device or image holds, is replaced by the
// sectors the volume really has (a boot sector rewritten by a resizing tool, or an image cut
// short). Returns the count the boot sector gave when it was replaced.
std::optional<std::uint64_t> fitToVolume(Geometry& geometry, std::uint64_t volumeBytes);

struct BootSector {
    std::vector<std::uint8_t> bytes; // 512 bytes, zeros where nothing could be read
    std::size_t bytesRead = 0;
    std::uint64_t offset = 0;        // 0, or where the backup copy was found
    // Why the copy at offset 0 was passed over for the backup; empty when it was used.
    std::string primaryProblem;
    // The errno of a failed read of the copy at offset 0 (0: it was read whole, or the volume
    // ended); such a copy is unreadable, which is not the same as not NTFS.
    int readError = 0;
};

// The boot sector at offset 0; when that one is not NTFS or its geometry cannot be used, the
// backup copy NTFS keeps in the volume's last sector (of 512 or 4096 bytes), if that one can be.
// Without a usable backup, the copy at offset 0 is returned as it is, for the caller to refuse.
BootSector readBootSector(platform::Volume& volume);

// Why the geometry cannot be used for reading records, or nothing when it can.
std::optional<std::string> geometryProblem(const Geometry& geometry);

// "HHHH-LLLL" of the serial's high and low 16 bits.
std::string serialText(std::uint32_t serial);

// Volume size in bytes as the size label shows it (total sectors x bytes per sector, 64 bits).
std::uint64_t volumeSizeBytes(const Geometry& geometry);

} // namespace vandrel::ntfs
