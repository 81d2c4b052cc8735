// SPDX-License-Identifier: Apache-2.0
#include "scan/record_sweep.h"

#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "ntfs/mft_map.h"
#include "platform/byte_reader.h"
#include "scan/record_chunks.h"

#include <algorithm>
#include <cstring>

namespace vandrel::scan {

namespace {

namespace layout = ntfs::layout;

constexpr std::size_t kChunkBytes = 4 << 20;
constexpr std::size_t kUsedSize = 0x18;      // u32, bytes of the record in use
constexpr std::size_t kAllocatedSize = 0x1C; // u32, the record's size
constexpr std::size_t kRecordNumber = 0x2C;  // u32, where the update sequence array begins at 0x30 or later
constexpr std::size_t kHeaderWithNumber = 0x30;
constexpr std::size_t kSmallestHeader = 0x28;

bool fileSignature(const std::uint8_t* at) {
    return std::memcmp(at, "FILE", 4) == 0;
}

} // namespace

Candidate checkCandidate(std::span<std::uint8_t> block, std::uint32_t recordSize, std::uint32_t bytesPerSector) {
    Candidate c;
    if (recordSize < 512 || block.size() < recordSize || !fileSignature(block.data()))
        return c;
    std::span<std::uint8_t> record = block.first(recordSize);
    platform::ByteReader r(record);
    const std::uint32_t fixupOffset = r.u16or0(layout::record::kFixupOffset);
    const std::uint32_t fixupCount = r.u16or0(layout::record::kFixupCount);
    const std::uint32_t firstAttribute = r.u16or0(layout::record::kFirstAttr);
    const std::uint32_t used = r.u32or0(kUsedSize);
    const std::uint32_t allocated = r.u32or0(kAllocatedSize);
    // Another size or another stamp stride: the record of a volume formatted otherwise (an image
    // held as a file here, or what an earlier format left), whose clusters are not this volume's.
    const std::uint32_t stride = fixupCount > 1 && (fixupCount - 1) * 512u == recordSize ? 512u : bytesPerSector;
    if (allocated != recordSize || fixupCount < 2 || (fixupCount - 1) * stride != recordSize) {
        c.fault = CandidateFault::OtherGeometry;
        return c;
    }
    const std::uint32_t fixupEnd = fixupOffset + fixupCount * 2;
    if (fixupOffset < kSmallestHeader || fixupOffset % 2 != 0 || firstAttribute < fixupEnd ||
        firstAttribute % 8 != 0 || used > allocated || firstAttribute + 8 > used) {
        c.fault = CandidateFault::BadHeader;
        return c;
    }
    if (ntfs::fixupRecord(record, bytesPerSector)) {
        c.fault = CandidateFault::Torn;
        return c;
    }
    c.fault = CandidateFault::None;
    if (fixupOffset >= kHeaderWithNumber)
        c.number = r.u32or0(kRecordNumber);
    return c;
}

SweepFigures sweepForRecords(platform::Volume& volume, std::uint32_t recordSize, std::uint32_t bytesPerSector,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skip, bool ahead,
                             const std::function<void(std::uint64_t, std::optional<std::uint32_t>,
                                                      std::span<std::uint8_t>)>& found,
                             const std::function<bool(std::uint64_t, std::uint64_t)>& progress) {
    SweepFigures figures;
    const std::uint64_t sector = bytesPerSector;
    if (sector == 0 || recordSize < sector || recordSize % sector != 0)
        return figures;
    const std::uint64_t units = volume.size() / sector;
    const std::size_t unitsPerRecord = recordSize / sector;
    // The whole volume read as one run of sectors: the chunk reader retries a short read sector
    // by sector, so a bad sector costs only itself.
    const ntfs::MftMap whole = ntfs::MftMap::contiguous(0, units * sector, static_cast<std::uint32_t>(sector));
    RecordChunks chunks(volume, whole, sector, 0, static_cast<std::int64_t>(units), kChunkBytes, ahead);

    std::vector<std::uint8_t> scratch(recordSize);
    std::uint64_t nextFree = 0; // the sectors of a record just taken are not looked at again
    std::size_t skipIndex = 0;
    // A candidate that begins in one chunk and ends in the next.
    std::size_t carried = 0;
    std::uint64_t carryAt = 0;
    bool carryWhole = true;

    auto evaluate = [&](std::uint64_t at) {
        Candidate c = checkCandidate(scratch, recordSize, bytesPerSector);
        switch (c.fault) {
        case CandidateFault::None:
            ++figures.records;
            nextFree = at + recordSize;
            found(at, c.number, scratch);
            break;
        case CandidateFault::OtherGeometry:
            ++figures.otherGeometry;
            break;
        case CandidateFault::BadHeader:
        case CandidateFault::Torn:
            ++figures.torn;
            break;
        case CandidateFault::NoSignature:
            break;
        }
    };
    auto stillWanted = [&] { return progress(figures.sweptBytes, figures.records); };

    while (const RecordSource::Chunk* chunk = chunks.next(stillWanted)) {
        const std::uint64_t base = static_cast<std::uint64_t>(chunk->first) * sector;
        const auto count = static_cast<std::size_t>(chunk->count);
        const std::uint8_t* bytes = chunk->bytes.data();
        for (std::size_t u = 0; u < count; ++u)
            if (!chunk->read[u]) {
                figures.unreadableBytes += sector;
                figures.firstUnreadable = std::min(figures.firstUnreadable, base + u * sector);
            }
        std::size_t u = 0;
        if (carried) {
            const std::size_t wanted = std::min<std::size_t>(unitsPerRecord - carried / sector, count);
            for (std::size_t k = 0; k < wanted; ++k)
                carryWhole = carryWhole && chunk->read[k];
            std::memcpy(scratch.data() + carried, bytes, wanted * sector);
            carried += wanted * sector;
            if (carried == recordSize) {
                if (carryWhole)
                    evaluate(carryAt);
                carried = 0;
            }
        }
        for (; u < count; ++u) {
            const std::uint64_t at = base + u * sector;
            if (at < nextFree || !chunk->read[u])
                continue;
            while (skipIndex < skip.size() && skip[skipIndex].second <= at)
                ++skipIndex;
            if (skipIndex < skip.size() && skip[skipIndex].first <= at) {
                const std::uint64_t end = skip[skipIndex].second;
                u = static_cast<std::size_t>(std::min<std::uint64_t>((end - base + sector - 1) / sector, count)) - 1;
                continue;
            }
            const std::uint8_t* block = bytes + u * sector;
            if (!fileSignature(block))
                continue;
            if (u + unitsPerRecord <= count) {
                bool readWhole = true;
                for (std::size_t k = 1; k < unitsPerRecord && readWhole; ++k)
                    readWhole = chunk->read[u + k];
                if (!readWhole)
                    continue;
                std::memcpy(scratch.data(), block, recordSize);
                evaluate(at);
            } else {
                // What follows it in this chunk is looked at only as part of it: a second record
                // beginning inside a torn one that straddles two chunks is missed.
                carried = (count - u) * sector;
                carryAt = at;
                carryWhole = true;
                for (std::size_t k = u + 1; k < count; ++k)
                    carryWhole = carryWhole && chunk->read[k];
                std::memcpy(scratch.data(), block, carried);
                break;
            }
        }
        figures.sweptBytes = base + count * sector;
        if (!progress(figures.sweptBytes, figures.records)) {
            figures.stopped = true;
            return figures;
        }
    }
    figures.stopped = figures.sweptBytes < units * sector;
    return figures;
}

} // namespace vandrel::scan
