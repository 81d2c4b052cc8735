// SPDX-License-Identifier: Apache-2.0
// Examining file records one by one, wherever they come from (the MFT read in order today): a
// deleted file's record becomes rows of the list, extension records are gathered by their base,
// and what cannot be examined is counted and named. The scan feeds it; so does the fuzzer.
#pragma once

#include "ntfs/attribute.h"
#include "ntfs/cluster_bitmap.h"
#include "ntfs/file_record.h"
#include "ntfs/usn_journal.h"
#include "scan/lost_paths.h"
#include "scan/path_resolver.h"
#include "scan/scan_engine.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vandrel::scan {

// Whether `today` still has the file a record of an older state of it (a shadow copy) holds: in
// use under the same record and sequence number. When not, the note its row gets: `where` it was
// found, and what became of it ("deleted since", its record reused, or beyond today's MFT).
StillThereTest goneFrom(std::shared_ptr<const ntfs::NtfsVolume> today, std::string where);

// Where a record a deep scan found outside the current MFT lies.
struct LostOrigin {
    std::uint64_t location = 0;          // byte offset on the volume
    std::optional<std::uint32_t> number; // from its header
};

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
    // Also lists the files in use, as lost, with `note`: the volume they are on cannot be
    // mounted as it is, so they are as lost to their owner as the deleted ones.
    void listInUseAsLost(std::string note) {
        m_goneFromToday = [note = std::move(note)](std::uint64_t, std::uint16_t, const std::string&) {
            return std::optional<std::string>(note);
        };
        m_inUseAreLost = true;
    }
    // A record its source could not read whole.
    void unreadable(std::uint64_t index);
    // A record found outside the current MFT, fixed up already. A file the current MFT does not
    // account for (it has no record of that number and sequence number) becomes rows of kind
    // lost, in use or deleted when its MFT was lost; they are listed by finishLost(), once every
    // directory record is known. A finder takes records of one kind: these, or the MFT's.
    void examineLost(const LostOrigin& origin, std::span<const std::uint8_t> record);
    // The lost rows, with their paths and notes.
    void finishLost();
    // The change journal's deletions: a deleted row it names gets its deletion time. Given
    // before the first record.
    void useJournal(std::shared_ptr<const ntfs::UsnJournal> journal);
    // Once every record was given: the files the journal says were deleted and no row stands
    // for (their record holds another file now), as rows of kind known. Returns how many.
    std::uint64_t listKnown();
    // Also adds the byte ranges of the volume each listed file's clusters take to `into`, so that
    // a carving pass leaves the files a record already names alone.
    void collectClaims(std::vector<std::pair<std::uint64_t, std::uint64_t>>* into) { m_claims = into; }
    // Also keeps the directories in use whose index has blocks, for listIndexSlack().
    void collectDirectories() { m_collectDirectories = true; }
    // Entries left in those directories' index blocks that name files no row or record of today
    // stands for, as rows of kind known. Returns how many.
    std::uint64_t listIndexSlack();
    // Once every record was given: the files spanning several records, then the extension
    // records whose base record is no longer theirs.
    void finish();
    // The losses in the log, in a line each.
    void reportLosses();

    std::uint64_t listed() const { return m_listed; }
    // Deleted files listed whose creation time is more than a day before the MFT's own: files of
    // a volume that stood here before this one was formatted.
    std::uint64_t olderThanTheMft() const { return m_olderThanMft; }
    std::uint64_t mftCreated() const { return m_mftCreated; }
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
        enum class State { Damaged, Reused, NotFound } state;
    };
    void listFile(std::uint64_t index, ntfs::Bytes base, std::span<const ntfs::Bytes> extensions, PathResolver& resolver,
                  std::optional<LostBase> lostBase = std::nullopt);
    void listFile(std::uint64_t index, ntfs::Bytes base, const ntfs::FileAttributes& attributes, PathResolver& resolver,
                  std::optional<LostBase> lostBase = std::nullopt, std::span<const ntfs::Bytes> extensions = {});
    void listGathered();
    std::optional<ClusterReuse> reuseOf(const ntfs::DataStream& stream, std::uint64_t& size,
                                        std::uint32_t clusterBytes);
    // A file in use: its clusters, none reused.
    ClusterReuse ownClusters(const ntfs::DataStream& stream, std::uint64_t& size);
    void countUnreadable(std::uint64_t index);
    void countDamaged(std::uint64_t index, const std::string& why, std::optional<std::string> held);

    // A deleted extension record, kept until its base record is known.
    struct Extension {
        std::uint64_t index;
        std::uint16_t baseSequence; // as its base reference gives it
        std::vector<std::uint8_t> bytes;
        std::optional<LostOrigin> origin;
    };
    struct Kept {
        std::uint64_t index;
        std::vector<std::uint8_t> bytes;
        std::optional<LostOrigin> origin;
    };
    // A lost row, until the paths and the MFTs the records came from are known.
    struct PendingLost {
        FoundFile row;
        std::optional<std::uint64_t> parentReference;
        std::int64_t mftStart;
        bool deletedThere;
        std::uint64_t lastWritten; // the latest of its times
    };
    std::int64_t mftStartOf(const LostOrigin& origin) const;
    std::string lostNote(const PendingLost& pending) const;

    VolumeState& m_state;
    ScanReporter& m_r;
    const bool m_retrieveTree;
    std::shared_ptr<ntfs::NtfsVolume> m_ntfs;
    platform::Volume* m_volume; // m_ntfs's
    std::shared_ptr<const ntfs::ClusterBitmap> m_bitmap;
    ScanLosses& m_losses;
    StillThereTest m_goneFromToday;
    bool m_inUseAreLost = false;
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
    const bool m_mirrorUsed; // the MFT was opened through $MFTMirr
    std::size_t m_rangesShown = 0;

    // Records found outside the MFT: the one being examined, the directories among them, how
    // many records each MFT start accounts for, and the rows waiting for their paths.
    std::optional<LostOrigin> m_origin;
    LostDirectories m_lostDirectories;
    struct MftGroup {
        std::uint64_t records = 0;
        std::uint32_t lowest = UINT32_MAX; // the lowest record number found, and where it lies
        std::uint64_t lowestAt = 0;
    };
    std::unordered_map<std::int64_t, MftGroup> m_recordsByMftStart;
    std::vector<PendingLost> m_pendingLost;
    std::vector<std::uint8_t> m_current; // a record of the current MFT, read to compare

    std::shared_ptr<const ntfs::UsnJournal> m_journal;
    std::unordered_multimap<std::uint64_t, std::size_t> m_deletionsByRecord;
    std::vector<bool> m_deletionListed; // a row stands for it
    std::unordered_map<std::uint64_t, std::size_t> m_deletedDirectories; // by reference
    std::unordered_set<std::uint64_t> m_knownReferences; // listed as known already
    bool m_collectDirectories = false;
    std::vector<std::uint64_t> m_indexedDirectories;
    ResolvedPath resolveWithJournal(std::uint64_t parentReference, PathResolver& resolver, std::size_t depth = 0);
    // A row of kind known: its reference, name and directory; what else is known is the caller's.
    FoundFile knownRow(std::uint64_t reference, const std::string& name, std::uint64_t parentReference);
    std::vector<std::pair<std::uint64_t, std::uint64_t>>* m_claims = nullptr;
    void claim(const std::vector<ntfs::Run>& runs, std::uint64_t size, std::uint32_t clusterBytes);
    std::uint64_t m_mftCreated = 0;      // when the current MFT was made, from its own record
    std::uint64_t m_olderThanMft = 0;
};

} // namespace vandrel::scan
