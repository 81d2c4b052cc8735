#include "ntfs/mft_layout.h"

#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "ntfs/mft_map.h"
#include "platform/byte_reader.h"

#include <algorithm>
#include <map>

namespace vandrel::ntfs {
namespace {

constexpr std::uint32_t kAttributeList = 0x20;
constexpr std::uint64_t kMaxAttributeListBytes = 1 << 20;

// $ATTRIBUTE_LIST entry fields.
constexpr std::size_t kEntryType = 0x00;      // u32
constexpr std::size_t kEntryLength = 0x04;    // u16
constexpr std::size_t kEntryNameLength = 0x06; // u8
constexpr std::size_t kEntryStartVcn = 0x08;  // u64
constexpr std::size_t kEntryReference = 0x10; // u64, record number in the low 48 bits
constexpr std::size_t kEntryMinimum = 0x1A;

struct Piece {
    std::uint64_t firstVcn;
    std::uint64_t lastVcn;
    std::vector<Run> runs;
};

std::vector<std::uint8_t> attributeListContents(Volume& volume, std::span<const std::uint8_t> list,
                                                std::uint32_t bytesPerCluster) {
    DataAttribute info = readDataAttribute(list);
    if (info.nonResidentFlag != 1) {
        auto content = residentContent(list);
        return {content.begin(), content.end()};
    }
    if (info.dataSize > kMaxAttributeListBytes)
        return {};
    auto stream = ProcessDataRuns(list, volume, bytesPerCluster);
    if (!stream || !stream->complete())
        return {};
    return {stream->bytes.begin(), stream->bytes.end()};
}

} // namespace

Result<MftLayout> readMftLayout(Volume& volume, std::span<const std::uint8_t> record0, std::span<const std::uint8_t> data,
                                std::uint32_t bytesPerSector, std::uint32_t bytesPerCluster,
                                std::uint32_t bytesPerFileRecord) {
    DataAttribute base = readDataAttribute(data);
    auto baseRuns = decodeRunList(runListBytes(data));
    if (!baseRuns)
        return baseRuns.error();
    std::map<std::uint64_t, Piece> pieces; // by first VCN
    pieces[base.firstVcn] = {base.firstVcn, base.lastVcn, *baseRuns};

    auto list = findAttribute(record0, kAttributeList, false);
    std::size_t extensions = 0;
    if (!list.empty()) {
        std::vector<std::uint8_t> entries = attributeListContents(volume, list, bytesPerCluster);
        MftMap known = MftMap::fromRuns(*baseRuns, bytesPerCluster, bytesPerFileRecord);
        ByteReader r(entries);
        std::size_t at = 0;
        while (r.has(at, kEntryMinimum)) {
            std::uint16_t length = r.u16or0(at + kEntryLength);
            if (length < kEntryMinimum)
                break;
            std::uint64_t record = r.u64or0(at + kEntryReference) & 0xFFFFFFFFFFFFull;
            std::uint64_t startVcn = r.u64or0(at + kEntryStartVcn);
            if (r.u32or0(at + kEntryType) == layout::attr::kData && r.u8or0(at + kEntryNameLength) == 0 &&
                record != 0 && !pieces.count(startVcn)) {
                std::vector<std::uint8_t> extension(bytesPerFileRecord);
                if (known.readRecord(volume, record, extension) && !fixupRecord(extension, bytesPerSector)) {
                    auto piece = findAttribute(extension, layout::attr::kData, false);
                    DataAttribute info = readDataAttribute(piece);
                    auto runs = decodeRunList(runListBytes(piece));
                    if (!piece.empty() && info.nonResidentFlag == 1 && info.firstVcn == startVcn && runs &&
                        info.lastVcn >= info.firstVcn) {
                        pieces[startVcn] = {info.firstVcn, info.lastVcn, *runs};
                        ++extensions;
                    }
                }
            }
            at += length;
        }
    }

    // Join the pieces in VCN order; a gap between two (a piece that could not be read) becomes a
    // hole, so the records after it keep their places.
    MftLayout layout;
    layout.extensionPieces = extensions;
    std::uint64_t next = 0;
    for (auto& [first, piece] : pieces) {
        if (first < next)
            continue; // overlaps what came before: damaged, left out
        if (first > next)
            layout.runs.push_back({Run::kSparse, first - next});
        layout.runs.insert(layout.runs.end(), piece.runs.begin(), piece.runs.end());
        std::uint64_t covered = 0;
        for (const Run& run : piece.runs)
            covered += run.clusters;
        next = first + covered;
        layout.lastVcn = piece.lastVcn;
    }
    return layout;
}

} // namespace vandrel::ntfs
