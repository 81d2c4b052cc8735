// SPDX-License-Identifier: Apache-2.0
#include "ntfs/mft_map.h"

#include <algorithm>

namespace vandrel::ntfs {

// Translates between offsets in a stream and byte offsets on the volume through a list of extents.
// The three builders lay extents end to end from stream offset 0, which keeps them sorted and
// without gaps; a part with no place on the volume stays in the list with offset -1. The look-ups
// from stream to volume, and the reads built on them, go through extentAt, which depends on that
// order. The way back, from volume to record, walks the whole list, because volume offsets follow
// no order.
MftMap MftMap::contiguous(std::uint64_t location, std::uint64_t lengthBytes, std::uint32_t bytesPerFileRecord) {
    MftMap map;
    map.m_recordSize = bytesPerFileRecord;
    if (lengthBytes > 0 && location <= INT64_MAX)
        map.m_extents.push_back({0, lengthBytes, static_cast<std::int64_t>(location)});
    return map;
}

MftMap MftMap::fromRanges(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                          std::uint32_t bytesPerUnit) {
    MftMap map;
    map.m_recordSize = bytesPerUnit;
    std::uint64_t stream = 0;
    for (const auto& [first, end] : ranges) {
        // An empty or reversed range takes no room in the stream, so the next one follows directly
        // on the last one kept.
        if (end <= first || first > INT64_MAX)
            continue;
        map.m_extents.push_back({stream, end - first, static_cast<std::int64_t>(first)});
        stream += end - first;
    }
    return map;
}

MftMap MftMap::fromRuns(const std::vector<Run>& runs, std::uint32_t bytesPerCluster, std::uint32_t bytesPerFileRecord) {
    MftMap map;
    map.m_recordSize = bytesPerFileRecord;
    std::uint64_t stream = 0;
    for (const Run& run : runs) {
        std::uint64_t length = 0;
        if (__builtin_mul_overflow(run.clusters, std::uint64_t{bytesPerCluster}, &length) ||
            __builtin_add_overflow(stream, length, &stream)) {
            break; // a damaged run list: map what came before
        }
        std::uint64_t volumeOffset = 0;
        // A hole, or a run whose place cannot be expressed, still gets its extent, so that the
        // records after it keep their numbers.
        bool mapped = run.lcn >= 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(run.lcn),
                                                              std::uint64_t{bytesPerCluster}, &volumeOffset) &&
                      volumeOffset <= INT64_MAX;
        // `stream` has moved past this run already, hence the subtraction. With 4096-byte
        // clusters, 2 clusters at LCN 10 and then a hole of 3 give {0, 8192, 40960} and {8192,
        // 12288, -1}.
        if (length > 0)
            map.m_extents.push_back({stream - length, length, mapped ? static_cast<std::int64_t>(volumeOffset) : -1});
    }
    return map;
}

const MftMap::Extent* MftMap::extentAt(std::uint64_t streamOffset) const {
    // Finds the first extent that starts after the offset; the one before it is the candidate, and
    // its length decides whether the offset is past the end of the stream.
    auto it = std::upper_bound(m_extents.begin(), m_extents.end(), streamOffset,
                               [](std::uint64_t value, const Extent& e) { return value < e.streamOffset; });
    if (it == m_extents.begin())
        return nullptr;
    --it;
    if (streamOffset - it->streamOffset >= it->length)
        return nullptr;
    return &*it;
}

std::optional<std::uint64_t> MftMap::recordLocation(std::uint64_t index) const {
    std::uint64_t streamOffset = 0;
    if (__builtin_mul_overflow(index, std::uint64_t{m_recordSize}, &streamOffset))
        return std::nullopt;
    const Extent* e = extentAt(streamOffset);
    if (!e || e->volumeOffset < 0)
        return std::nullopt;
    // Holds for the record's first byte; a record may cross into another extent, which read()
    // follows.
    return static_cast<std::uint64_t>(e->volumeOffset) + (streamOffset - e->streamOffset);
}

std::optional<std::uint64_t> MftMap::recordIndexAt(std::uint64_t volumeOffset) const {
    if (m_recordSize == 0)
        return std::nullopt;
    for (const Extent& e : m_extents) {
        if (e.volumeOffset < 0 || volumeOffset < static_cast<std::uint64_t>(e.volumeOffset))
            continue;
        std::uint64_t into = volumeOffset - static_cast<std::uint64_t>(e.volumeOffset);
        // Alignment is judged in the stream, not on the volume. With 1024-byte records, an extent
        // from volume offset 40960 at stream offset 8192 gives 43008 the stream offset 10240,
        // record 10.
        if (into < e.length && (e.streamOffset + into) % m_recordSize == 0)
            return (e.streamOffset + into) / m_recordSize;
    }
    return std::nullopt;
}

std::size_t MftMap::read(platform::Volume& volume, std::uint64_t streamOffset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const Extent* e = extentAt(streamOffset + done);
        if (!e || e->volumeOffset < 0)
            break;
        std::uint64_t into = streamOffset + done - e->streamOffset;
        // extentAt guarantees that `into` is below the length, so a piece has at least one byte
        // and the loop moves on.
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, e->length - into));
        std::size_t got = volume.readAt(static_cast<std::uint64_t>(e->volumeOffset) + into, out.subspan(done, piece));
        done += got;
        if (got < piece)
            break;
    }
    return done;
}

bool MftMap::readRecord(platform::Volume& volume, std::uint64_t index, std::span<std::uint8_t> out) const {
    std::uint64_t streamOffset = 0;
    if (__builtin_mul_overflow(index, std::uint64_t{m_recordSize}, &streamOffset))
        return false;
    // The size of `out` sets how much is read, so the caller passes a buffer of one record.
    return read(volume, streamOffset, out) == out.size();
}

std::uint64_t MftMap::endOnVolume(std::uint64_t volumeBytes) const {
    std::uint64_t end = 0;
    for (const Extent& e : m_extents) {
        if (e.volumeOffset < 0 || static_cast<std::uint64_t>(e.volumeOffset) >= volumeBytes)
            continue;
        // The extent is cut on the volume, but the result counts in the stream: 8192 bytes from
        // stream offset 4096, with 1000 of them on the volume, end at 5096.
        std::uint64_t inside = std::min(e.length, volumeBytes - static_cast<std::uint64_t>(e.volumeOffset));
        end = std::max(end, e.streamOffset + inside);
    }
    return end;
}

std::uint64_t MftMap::mappedBytes() const {
    return m_extents.empty() ? 0 : m_extents.back().streamOffset + m_extents.back().length;
}

} // namespace vandrel::ntfs
