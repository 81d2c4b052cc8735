// SPDX-License-Identifier: Apache-2.0
#include "ntfs/mft_layout.h"

#include "ntfs/attribute.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "ntfs/mft_map.h"
#include "platform/byte_reader.h"

#include <algorithm>
#include <map>

namespace vandrel::ntfs {
namespace {

// Gathers the runs of the MFT's own $DATA into one list in VCN order. Record 0's runs come first,
// because the extension records lie in the MFT itself and are found through a map made of those
// runs. The attribute list's entries then name further records, and a piece is kept, under its
// first VCN, once its record reads, fixes up and agrees with its entry. The last loop joins the
// pieces, so the order of the entries does not matter.
struct Piece {
    std::uint64_t firstVcn;
    std::uint64_t lastVcn;
    std::vector<Run> runs;
};

} // namespace

platform::Result<MftLayout> readMftLayout(platform::Volume& volume, std::span<const std::uint8_t> record0,
                                          std::span<const std::uint8_t> data, std::uint32_t bytesPerSector,
                                          std::uint32_t bytesPerCluster, std::uint32_t bytesPerFileRecord) {
    DataAttribute base = readDataAttribute(data);
    auto baseRuns = decodeRunList(runListBytes(data));
    if (!baseRuns)
        return baseRuns.error();
    std::map<std::uint64_t, Piece> pieces; // by first VCN
    pieces[base.firstVcn] = {base.firstVcn, base.lastVcn, *baseRuns};

    auto list = findAttribute(record0, layout::attr::kAttributeList, false);
    std::size_t extensions = 0;
    if (!list.empty()) {
        std::vector<std::uint8_t> entries = attributeListContents(volume, list, bytesPerCluster);
        // Extension records are located with record 0's runs alone: one lying in a part of the MFT
        // that another extension record describes is not reached, and its piece becomes a gap.
        MftMap known = MftMap::fromRuns(*baseRuns, bytesPerCluster, bytesPerFileRecord);
        platform::ByteReader r(entries);
        std::size_t at = 0;
        namespace e = layout::attr_list;
        while (r.has(at, e::kMinimum)) {
            std::uint16_t length = r.u16or0(at + e::kLength);
            // The length is also the step to the next entry; zero would keep the loop on this one
            // for ever.
            if (length < e::kMinimum)
                break;
            std::uint64_t record = r.u64or0(at + e::kReference) & layout::kRecordNumberMask;
            std::uint64_t startVcn = r.u64or0(at + e::kStartVcn);
            // Record 0's own piece is in the map already, and a start VCN seen before keeps the
            // piece it has.
            if (r.u32or0(at + e::kType) == layout::attr::kData && r.u8or0(at + e::kNameLength) == 0 &&
                record != 0 && !pieces.count(startVcn)) {
                std::vector<std::uint8_t> extension(bytesPerFileRecord);
                if (known.readRecord(volume, record, extension) && !fixupRecord(extension, bytesPerSector)) {
                    auto piece = findAttribute(extension, layout::attr::kData, false);
                    DataAttribute info = readDataAttribute(piece);
                    auto runs = decodeRunList(runListBytes(piece));
                    // The piece must start where its entry says, or its runs would be joined at
                    // the wrong VCN.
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
        // With 100 clusters from VCN 0 and the next piece at VCN 150, `next` is 100 and a hole of
        // 50 clusters goes between.
        if (first > next)
            layout.runs.push_back({Run::kSparse, first - next});
        layout.runs.insert(layout.runs.end(), piece.runs.begin(), piece.runs.end());
        std::uint64_t covered = 0;
        for (const Run& run : piece.runs)
            covered += run.clusters;
        // Counted from the runs rather than from lastVcn, since the runs are what give later
        // records their places.
        next = first + covered;
        layout.lastVcn = piece.lastVcn;
    }
    return layout;
}

} // namespace vandrel::ntfs
