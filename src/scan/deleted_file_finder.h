// SPDX-License-Identifier: Apache-2.0
// Examining file records one by one, wherever they come from (the MFT read in order today): a
// deleted file's record becomes rows of the list, extension records are gathered by their base,
// and what cannot be examined is counted and named. The scan feeds it; so does the fuzzer.
#pragma once

#include "ntfs/attribute.h"
#include "ntfs/cluster_bitmap.h"
#include "ntfs/file_record.h"
#include "scan/path_resolver.h"
#include "scan/scan_engine.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel::scan {

// Whether `today` still has the file a record of an older state of it (a shadow copy) holds: in
// use under the same record and sequence number. When not, the note its row gets: `where` it was
// found, and what became of it ("deleted since", its record reused, or beyond today's MFT).
StillThereTest goneFrom(std::shared_ptr<const ntfs::NtfsVolume> today, std::string where);

class DeletedFileFinder {
public:
    // Records are read through `state.volume` when a file spans several of them or a path is
    // rebuilt (`retrieveTree`); `bitmap` (may be empty) says which clusters are in use again;
    // what cannot be examined is added to `losses`.
    DeletedFileFinder(VolumeState& state, ScanReporter& reporter, bool retrieveTree,
                      std::shared_ptr<const ntfs::ClusterBitmap> bitmap, ScanLosses& losses);

    // A record as its source read it, not fixed up yet (it is fixed up in place).
    void examine(std::uint64_t index, std::span<std::uint8_t> record) { examine(index, record, m_resolver); }
    // Also lists the files in use whose record `gone` says today's volume no longer holds.
    void listInUseGoneFromToday(StillThereTest gone) { m_goneFromToday = std::move(gone); }
    // A record its source could not read whole.
    void unreadable(std::uint64_t index);
    // Once every record was given: the files spanning several records, then the extension
    // records whose base record is no longer theirs.
    void finish();
    // The losses in the log, in a line each.
    void reportLosses();

    std::uint64_t listed() const { return m_listed; }
    // Every deleted record spanning several was kept to the end (none past the memory budget).
    bool keptEverything() const { return !m_budgetWarned; }

private:
    void examine(std::uint64_t index, std::span<std::uint8_t> record, PathResolver& resolver);
    // Keeps a record's bytes for the end of the pass; false when the budget for them is spent.
    bool keep(std::vector<std::uint8_t>& into, std::span<const std::uint8_t> record);
    // Lists a file's streams. `lostBase`: the extension records of a file whose base record is
    // gone, listed as a file of their own (`index` is the first of them, `base` empty).
    struct LostBase {
        std::uint64_t index;
        bool damaged; // its record is there but no valid record; else it holds another file now
    };
    void listFile(std::uint64_t index, ntfs::Bytes base, std::span<const ntfs::Bytes> extensions, PathResolver& resolver,
                  std::optional<LostBase> lostBase = std::nullopt);
    void listFile(std::uint64_t index, ntfs::Bytes base, const ntfs::FileAttributes& attributes, PathResolver& resolver,
                  std::optional<LostBase> lostBase = std::nullopt, std::span<const ntfs::Bytes> extensions = {});
    void listGathered();
    std::optional<ClusterReuse> reuseOf(const ntfs::DataStream& stream, std::uint64_t& size);
    // A file in use: its clusters, none reused.
    ClusterReuse ownClusters(const ntfs::DataStream& stream, std::uint64_t& size);
    void countUnreadable(std::uint64_t index);
    void countDamaged(std::uint64_t index, const std::string& why, std::optional<std::string> held);

    // A deleted extension record, kept until its base record is known.
    struct Extension {
        std::uint64_t index;
        std::uint16_t baseSequence; // as its base reference gives it
        std::vector<std::uint8_t> bytes;
    };
    struct Kept {
        std::uint64_t index;
        std::vector<std::uint8_t> bytes;
    };

    VolumeState& m_state;
    ScanReporter& m_r;
    const bool m_retrieveTree;
    std::shared_ptr<ntfs::NtfsVolume> m_ntfs;
    platform::Volume* m_volume; // m_ntfs's
    std::shared_ptr<const ntfs::ClusterBitmap> m_bitmap;
    ScanLosses& m_losses;
    StillThereTest m_goneFromToday;
    PathResolver m_resolver;
    std::uint64_t m_listed = 0;
    // Deleted base records with an attribute list, listed once every extension record is known.
    std::vector<Kept> m_withList;
    std::unordered_map<std::uint64_t, std::vector<Extension>> m_extensions; // by base record number
    std::uint64_t m_keptBytes = 0;
    bool m_budgetWarned = false;
    // The first damaged records, each with what it held when that can still be read.
    std::vector<std::string> m_damagedNamed;
    std::uint64_t m_lastUnreadable = UINT64_MAX;
    // Records past the MFT's initialized size were never written: whatever their clusters hold
    // is not a lost record.
    std::uint64_t m_initializedRecords;
    std::size_t m_rangesShown = 0;
};

} // namespace vandrel::scan
