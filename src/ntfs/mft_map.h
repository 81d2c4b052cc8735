// SPDX-License-Identifier: Apache-2.0
// Where the MFT's records lie on the volume. The MFT is a file like any other and may lie in
// several extents; its own $DATA run list (in record 0) says where each part is.
#pragma once

#include "ntfs/data_runs.h"
#include "platform/volume.h"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vandrel::ntfs {

class MftMap {
public:
    MftMap() = default;
    // A contiguous MFT at `location` (used when nothing better is known, and by tests).
    static MftMap contiguous(std::uint64_t location, std::uint64_t lengthBytes, std::uint32_t bytesPerFileRecord);
    // A stream made of byte ranges [first, end) of the volume, one after the other in the order
    // given (free space read as one stream of clusters).
    static MftMap fromRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                             std::uint32_t bytesPerUnit);
    // From the runs of the MFT's $DATA, the first run being the start of the MFT.
    static MftMap fromRuns(const std::vector<Run>& runs, std::uint32_t bytesPerCluster, std::uint32_t bytesPerFileRecord);

    std::uint32_t bytesPerFileRecord() const { return m_recordSize; }
    // Byte location on the volume of the record's first byte; none when it is not mapped.
    std::optional<std::uint64_t> recordLocation(std::uint64_t index) const;
    // The index of the record that starts at a byte location of the volume; none when no record
    // of the map starts there.
    std::optional<std::uint64_t> recordIndexAt(std::uint64_t volumeOffset) const;
    // Reads `out.size()` bytes of the MFT stream from `streamOffset`, extent by extent; returns
    // how many leading bytes were read before a gap, a hole or a short read.
    std::size_t read(platform::Volume& volume, std::uint64_t streamOffset, std::span<std::uint8_t> out) const;
    // Reads record `index` whole; false when any byte of it could not be read.
    bool readRecord(platform::Volume& volume, std::uint64_t index, std::span<std::uint8_t> out) const;
    // Length of the mapped stream, holes included.
    std::uint64_t mappedBytes() const;
    // Where the last byte of the stream that lies on a volume of `volumeBytes` ends (a stream
    // offset); records past it cannot be read.
    std::uint64_t endOnVolume(std::uint64_t volumeBytes) const;

    struct Extent {
        std::uint64_t streamOffset; // bytes into the MFT
        std::uint64_t length;       // bytes
        std::int64_t volumeOffset;  // -1 for a hole
    };
    const std::vector<Extent>& extents() const { return m_extents; }

private:
    const Extent* extentAt(std::uint64_t streamOffset) const;
    std::vector<Extent> m_extents;
    std::uint32_t m_recordSize = 0;
};

} // namespace vandrel::ntfs
