// SPDX-License-Identifier: Apache-2.0
#include "scan/deleted_file_finder.h"

#include "ntfs/data_runs.h"
#include "ntfs/fixup.h"
#include "ntfs/index_entries.h"
#include "ntfs/layout.h"
#include "platform/byte_reader.h"
#include "platform/text.h"

#include <algorithm>
#include <unordered_set>

namespace vandrel::scan {

namespace {

using platform::Severity;
namespace layout = ntfs::layout;

// The same limit serves two lists: the ranges of unreadable record numbers, and the damaged
// records that can still say which file they held. Past it the totals keep counting, so the log
// stays short however many records are lost.
constexpr std::size_t kRangesNamed = 8;
// examine() cuts this many characters off the front of a fix-up failure's message to get the bare
// reason. It has to match how those messages begin: another length would cut the reason in the
// wrong place, and substr throws when the message is shorter than this.
const std::string kFixupPrefix = "Unable to Fixup the Update Sequence : Invalid Record Data : ";
// Deleted records kept until the end of the pass (files spanning several records): past this, a
// damaged or hostile MFT cannot make the scan hold it all.
constexpr std::uint64_t kMaxKeptRecordBytes = 256ull << 20;
// Records below it hold the volume's own metadata files.
constexpr std::uint32_t kFirstUserRecord = 16;
constexpr std::uint32_t kIndexAllocation = 0xA0;
// Rows from index slack: stale copies of entries are many on a busy volume.
constexpr std::uint64_t kMaxSlackRows = 1'000'000;

// What a record whose fix-up failed past its first block still says of itself: that block was
// checked and restored, so the name and size it holds are the record's own. Nothing when the
// first block is not known to be whole or names no file.
std::optional<std::string> heldByDamaged(std::span<const std::uint8_t> record, const ntfs::FixupFailure& failure,
                                         std::uint32_t bytesPerSector) {
    // A mismatch in sector 1 leaves no restored block to read from, and the other kinds of failure
    // say nothing about which blocks were checked, so both give up here.
    if (failure.kind != ntfs::FixupFailure::Kind::CorruptSector || failure.sector < 2)
        return std::nullopt;
    // The count in the record header covers the sequence number itself plus one saved value per
    // protected block, hence the minus one.
    const std::size_t blocks = platform::ByteReader(record).u16or0(layout::record::kFixupCount) - 1u;
    // Blocks are 512 bytes when that size accounts for the whole record, else one sector of the
    // volume. A 1024-byte record with a count of 3 has 2 blocks, and 2 * 512 is 1024, so the
    // stride is 512 even on a volume with 4096-byte sectors.
    const std::size_t stride = blocks * 512 == record.size() ? 512 : bytesPerSector;
    // The attributes are read from the first block alone: the bytes after it may come from another
    // write of the record and would mix two files.
    ntfs::FileAttributes attributes = ntfs::gatherAttributes(record.first(std::min(stride, record.size())), {});
    if (attributes.fileName.empty())
        return std::nullopt;
    std::string text = "\"" + ntfs::readFileName(attributes.fileName).name() + "\"";
    if (const ntfs::DataStream* data = attributes.stream(""))
        text += ", " + std::to_string(ntfs::listedDataSize(data->pieces.front())) + " Bytes";
    const bool deleted = ntfs::recordFlags(record) == layout::record::kFlagsDeletedFile;
    return (deleted ? "the deleted file " : "the file ") + text;
}

} // namespace

// Builds the test that listFile() puts to a record in use. Nothing means the file is still in
// today's volume; a text says how it was lost and becomes the start of the row's note. The closure
// shares ownership of the volume, so it can outlive the caller's pointer.
StillThereTest goneFrom(std::shared_ptr<const ntfs::NtfsVolume> today, std::string where) {
    return [today = std::move(today), where = std::move(where)](std::uint64_t record, std::uint16_t sequence,
                                                                const std::string&) -> std::optional<std::string> {
        std::vector<std::uint8_t> bytes(today->recordSize());
        // The range test comes first so that a number past today's MFT is not read. A record that
        // cannot be read or fixed up counts as the file being gone.
        if (record >= static_cast<std::uint64_t>(today->recordsCount()) || !today->readRecord(record, bytes) ||
            ntfs::fixupRecord(bytes, today->bytesPerSector()))
            return where + ", not in the current volume";
        // Both flags and sequence number decide. With 5 expected, a live file record numbered 5 is
        // the same file still there; a live one numbered 6 took the record over and falls through
        // to the last answer, as a directory does.
        const std::uint16_t flags = ntfs::recordFlags(bytes);
        if (flags == layout::record::kFlagsLiveFile && ntfs::recordSequence(bytes) == sequence)
            return std::nullopt;
        if (flags == layout::record::kFlagsDeletedFile &&
            ntfs::fitReference(sequence, ntfs::recordSequence(bytes)) != ntfs::ReferenceFit::Other)
            return where + ", deleted since";
        return where + ", its record holds another file in the current volume";
    };
}

// Members are initialised in the order the header declares them, so m_ntfs must stand before
// m_volume, m_initializedRecords and m_mirrorUsed, which read it. Records are then fed in through
// examine() or examineLost(), and finish() or finishLost() lists those that had to wait for
// others.
DeletedFileFinder::DeletedFileFinder(VolumeState& state, ScanReporter& reporter, bool retrieveTree,
                                     std::shared_ptr<const ntfs::ClusterBitmap> bitmap, ScanLosses& losses)
    : m_state(state), m_r(reporter), m_retrieveTree(retrieveTree), m_ntfs(state.volume), m_volume(&m_ntfs->volume()),
      m_bitmap(std::move(bitmap)), m_losses(losses), m_resolver(state),
      m_initializedRecords(m_ntfs->mftSize().initializedRecords),
      m_mirrorUsed(m_ntfs->mft() && m_ntfs->mft()->primaryFailure) {
    // The MFT's own creation time dates the format of the volume. It is taken from record 0 once
    // that is fixed up; listFile() and lostNote() test the value before they compare with it,
    // since it may not have been found.
    if (m_ntfs->mft() && m_ntfs->mft()->fixedUp()) {
        ntfs::FileAttributes own = ntfs::gatherAttributes(m_ntfs->mft()->record0, {});
        if (!own.standard.empty())
            m_mftCreated = ntfs::readStandardInformation(own.standard).creationTime;
    }
}

// Records past the initialized part of the MFT held no file yet, so failing to read one is no loss
// and is left out of the count. The optional warning is logged either way, with the record number
// counted from one.
void DeletedFileFinder::unreadable(std::uint64_t index) {
    if (index < m_initializedRecords)
        countUnreadable(index);
    if (m_r.showWarnings())
        m_r.Log("Warning : File Record " + std::to_string(index + 1) + " out of " +
                    std::to_string(m_ntfs->recordsCount()) + " : Unable to read the whole File Record",
                Severity::Warning);
}

void DeletedFileFinder::finish() {
    listGathered();
}

// Builds the text of ranges as the records come, which relies on the pass going upwards: the
// records 3, 4, 5, 9 turn it into "3", "3-4", "3-5" and "3-5, 9".
void DeletedFileFinder::countUnreadable(std::uint64_t index) {
    ++m_losses.unreadableRecords;
    // Consecutive records make one range; the first few ranges are named.
    if (m_lastUnreadable != UINT64_MAX && index == m_lastUnreadable + 1) {
        // Once the limit is passed, the text ends in the ellipsis and a growing range must not be
        // appended to it.
        if (m_rangesShown <= kRangesNamed) {
            std::string& text = m_losses.unreadableRanges;
            std::size_t dash = text.rfind('-'), comma = text.rfind(", ");
            // The last range already has an end only if the last dash lies after the last comma.
            // In "3-5, 9" the dash belongs to the earlier range, so 10 gives "3-5, 9-10" and
            // leaves "3-5" alone.
            if (dash != std::string::npos && (comma == std::string::npos || dash > comma))
                text.erase(dash);
            text += "-" + std::to_string(index);
        }
    } else if (++m_rangesShown <= kRangesNamed) {
        m_losses.unreadableRanges += (m_losses.unreadableRanges.empty() ? "" : ", ") + std::to_string(index);
    } else if (m_rangesShown == kRangesNamed + 1) {
        m_losses.unreadableRanges += ", ...";
    }
    // Updated for unnamed ranges too, so that a long run of bad records past the limit still
    // counts as one range.
    m_lastUnreadable = index;
}

// The total counts every damaged record; the lines with names are held back for reportLosses() and
// stop at the limit.
void DeletedFileFinder::countDamaged(std::uint64_t index, const std::string& why, std::optional<std::string> held) {
    ++m_losses.damagedRecords;
    if (held && m_damagedNamed.size() < kRangesNamed)
        m_damagedNamed.push_back("Warning : File Record " + std::to_string(index) + " (" + why + ") held " + *held +
                                 " : it is not listed.");
}

// Turns the loss counters into log lines. It has to come after finish() or finishLost(), since the
// records listed there can still add to the damaged and unknown counts.
void DeletedFileFinder::reportLosses() {
    const ScanLosses& l = m_losses;
    if (l.unreadableRecords)
        m_r.Log("Warning : " + std::to_string(l.unreadableRecords) + " File Records could not be read (" +
                    l.unreadableRanges + ") : the files they held are not listed.",
                Severity::Warning);
    if (l.damagedRecords)
        m_r.Log("Warning : " + std::to_string(l.damagedRecords) +
                    " File Records are damaged (no valid File Record) : the files they held are not listed.",
                Severity::Warning);
    for (const std::string& line : m_damagedNamed)
        m_r.Log(line, Severity::Warning);
    if (l.damagedListed)
        m_r.Log("Warning : " + std::to_string(l.damagedListed) +
                    " deleted files are listed from File Records whose attributes end in damage : what lay past "
                    "the damage (streams, times) may be missing from the list.",
                Severity::Warning);
    if (l.reuseUnknownFiles)
        m_r.Log("Warning : The volume's $Bitmap could not be read for " + std::to_string(l.reuseUnknownFiles) +
                    " listed files : whether their clusters were reused is not known.",
                Severity::Warning);
    if (l.unscannedRecords)
        m_r.Log("Warning : " + std::to_string(l.unscannedRecords) +
                    " File Records the MFT's size claims lie past the end of the volume : they were not scanned.",
                Severity::Warning);
}

// Sorts one MFT record: damaged, a directory to look into later, an extension of another record, a
// file whose attributes span records, or a file that can be listed at once. The record is writable
// because the fix-up restores the block ends in place, and everything after it reads the restored
// bytes.
void DeletedFileFinder::examine(std::uint64_t index, std::span<std::uint8_t> record, PathResolver& resolver) {
    if (auto failure = ntfs::fixupRecord(record, m_ntfs->bytesPerSector())) {
        // Never-used records are blank; anything else that is no valid record was one, or held
        // one, and is damaged.
        // Unless the MFT's own first record was wiped too: blank records are then most likely
        // wiped ones.
        if (index < m_initializedRecords &&
            (m_mirrorUsed || std::any_of(record.begin(), record.end(), [](std::uint8_t b) { return b != 0; })))
            countDamaged(index, failure->message().substr(kFixupPrefix.size()),
                         heldByDamaged(record, *failure, m_ntfs->bytesPerSector()));
        if (m_r.showWarnings())
            m_r.Log("Warning : File Record " + std::to_string(index + 1) + " out of " +
                        std::to_string(m_ntfs->recordsCount()) + " : " + failure->message(),
                    Severity::Warning);
        // Nothing below may read a record whose fix-up failed: its flags and attribute offsets
        // could be half old and half new.
        return;
    }
    const std::uint16_t flags = ntfs::recordFlags(record);
    // Directories small enough to have no $INDEX_ALLOCATION are left out, since listIndexSlack()
    // looks at the nodes outside the root alone.
    if (m_collectDirectories && flags == layout::record::kFlagsLiveDirectory &&
        !ntfs::findAttribute(record, kIndexAllocation, false).empty())
        m_indexedDirectories.push_back(index);
    // Deleted files pass. Files in use pass only when there is a test for what today's volume has
    // lost, and listFile() then puts that test to them. Directories end here.
    if (flags != layout::record::kFlagsDeletedFile && !(m_goneFromToday && flags == layout::record::kFlagsLiveFile))
        return;
    const std::uint64_t n = index;
    // A nonzero base reference marks an extension record, which holds part of another record's
    // attributes and is no file by itself.
    if (std::uint64_t base = ntfs::baseReference(record)) {
        // Its base may come later in the pass: kept until the end.
        std::uint64_t baseIndex = base & layout::kRecordNumberMask;
        // A file reference packs the record number in the low 48 bits and the sequence number in
        // the top 16: 0x0005000000000040 is record 64 with sequence 5. The sequence is kept so
        // that listGathered() can tell whether the base still belongs to the same file.
        Extension extension{n, static_cast<std::uint16_t>(base >> 48), {}, std::nullopt};
        // A record naming itself as its base would be filed as its own extension. The test stands
        // before keep() so that such a record takes nothing from the memory budget.
        if (baseIndex != n && keep(extension.bytes, record)) {
            m_extensions[baseIndex].push_back(std::move(extension));
            m_state.extensionRecords[baseIndex].push_back(n);
        }
        return;
    }
    ntfs::FileAttributes attributes = ntfs::gatherAttributes(record, {});
    // An attribute list says that attributes lie in other records, which may come later in the
    // pass, so the record waits for listGathered(). When the budget is spent, it falls through and
    // is listed from what it holds itself.
    if (!attributes.attributeList.empty()) {
        Kept kept{n, {}, std::nullopt};
        if (keep(kept.bytes, record)) {
            m_withList.push_back(std::move(kept));
            return;
        }
    }
    listFile(n, record, attributes, resolver);
}

// Works back from where a record was found to where record 0 of its MFT would lie. Record 100 of
// 1024 bytes found at byte 1126400 gives 1126400 - 102400 = 1024000. Without a number, or when the
// start would fall before the volume, the answer is -1.
std::int64_t DeletedFileFinder::mftStartOf(const LostOrigin& origin) const {
    if (!origin.number)
        return -1;
    const std::uint64_t before = static_cast<std::uint64_t>(*origin.number) * m_ntfs->recordSize();
    return before <= origin.location ? static_cast<std::int64_t>(origin.location - before) : -1;
}

// The counterpart of examine() for records found outside the current MFT. It applies no fix-up, so
// the bytes must arrive with it done. Files go to listFile() with m_origin set, directories to
// m_lostDirectories, and the rows wait for finishLost().
void DeletedFileFinder::examineLost(const LostOrigin& origin, std::span<const std::uint8_t> record) {
    const std::uint16_t flags = ntfs::recordFlags(record);
    const std::uint16_t sequence = ntfs::recordSequence(record);
    const std::int64_t mftStart = mftStartOf(origin);
    // Records that agree on a start most likely come from one MFT. They are counted before any of
    // the returns below, so directories, metadata files and copies of current records also help
    // lostNote() to recognise that MFT.
    if (mftStart >= 0) {
        MftGroup& group = m_recordsByMftStart[mftStart];
        ++group.records;
        if (*origin.number < group.lowest) {
            group.lowest = *origin.number;
            group.lowestAt = origin.location;
        }
    }
    // The record of that number and sequence number in the current MFT is the same file's: the
    // scan of the MFT speaks for it (a copy left behind by a moved MFT is not a lost file).
    if (origin.number && m_ntfs->ready() && *origin.number < static_cast<std::uint64_t>(m_ntfs->recordsCount())) {
        m_current.resize(m_ntfs->recordSize());
        if (m_ntfs->readRecord(*origin.number, m_current) && !ntfs::fixupRecord(m_current, m_ntfs->bytesPerSector()) &&
            ntfs::recordSequence(m_current) == sequence)
            return;
    }
    // This tests the directory bit, which deleted and live directories share, so both are
    // gathered: either can be the parent of a lost file.
    const bool directory = (flags & layout::record::kFlagsDeletedDirectory) != 0;
    const std::uint64_t baseReference = ntfs::baseReference(record);
    if (directory) {
        // Files find their parent by record number, so a directory without one could not be looked
        // up. An extension record of a directory is not the directory itself.
        if (!origin.number || baseReference != 0)
            return;
        ntfs::FileAttributes attributes = ntfs::gatherAttributes(record, {});
        if (attributes.fileName.empty())
            return;
        ntfs::FileName name = ntfs::readFileName(attributes.fileName);
        // The start of the MFT goes in with the number because two old MFTs can each have a record
        // 500, and a path must not mix them.
        m_lostDirectories.add(*origin.number,
                              LostDirectories::Directory{mftStart, sequence,
                                                         flags == layout::record::kFlagsLiveDirectory,
                                                         name.parentReference, name.name()});
        return;
    }
    // The metadata files of an MFT gone by are no user's files.
    if (flags > layout::record::kFlagsLiveFile || (origin.number && *origin.number < kFirstUserRecord))
        return;
    const std::uint64_t n = origin.number.value_or(0);
    if (baseReference) {
        std::uint64_t baseIndex = baseReference & layout::kRecordNumberMask;
        Extension extension{n, static_cast<std::uint16_t>(baseReference >> 48), {}, origin};
        // The origin travels with the kept bytes, so that listGathered() can set m_origin again
        // when it lists them.
        if (baseIndex != n && keep(extension.bytes, record))
            m_extensions[baseIndex].push_back(std::move(extension));
        return;
    }
    ntfs::FileAttributes attributes = ntfs::gatherAttributes(record, {});
    if (!attributes.attributeList.empty()) {
        Kept kept{n, {}, origin};
        if (keep(kept.bytes, record)) {
            m_withList.push_back(std::move(kept));
            return;
        }
    }
    // m_origin acts as a hidden argument of listFile(): while it is set, the row is held back as
    // lost and its path is left for later. It is reset right after the call so that the next
    // record is not taken for a lost one.
    m_origin = origin;
    listFile(n, record, attributes, m_resolver);
    m_origin.reset();
}

// Indexes the journal's deletions by record number for listFile() and its deleted directories by
// full reference for resolveWithJournal(). Both maps store positions in the deletions list, as
// m_deletionListed does, so all three belong to this one journal. It must come before the pass for
// rows to get their deletion times.
void DeletedFileFinder::useJournal(std::shared_ptr<const ntfs::UsnJournal> journal) {
    m_journal = std::move(journal);
    m_deletionsByRecord.clear();
    m_deletedDirectories.clear();
    if (!m_journal)
        return;
    m_deletionListed.assign(m_journal->deletions.size(), false);
    for (std::size_t i = 0; i < m_journal->deletions.size(); ++i) {
        const ntfs::UsnDeletion& d = m_journal->deletions[i];
        m_deletionsByRecord.emplace(d.fileReference & layout::kRecordNumberMask, i);
        if (d.directory())
            m_deletedDirectories.emplace(d.fileReference, i);
    }
}

// A directory whose record holds something else now is still named by the journal that saw it
// deleted, under the very reference its files point at.
ResolvedPath DeletedFileFinder::resolveWithJournal(std::uint64_t parentReference, PathResolver& resolver,
                                                   std::size_t depth) {
    // The volume's own records come first; the journal is asked only where they do not know the
    // parent or hold something else in its place.
    ResolvedPath resolved = resolver.resolve(parentReference);
    const bool lostLink =
        resolved.confidence == PathConfidence::Unknown || resolved.confidence == PathConfidence::ParentReused;
    // The depth limit ends the climb when damaged or circular references would have directories
    // name each other as parents.
    if (!lostLink || m_deletedDirectories.empty() || depth > 64)
        return resolved;
    auto it = m_deletedDirectories.find(parentReference);
    if (it == m_deletedDirectories.end())
        return resolved;
    const ntfs::UsnDeletion& d = m_journal->deletions[it->second];
    ResolvedPath above = resolveWithJournal(d.parentReference, resolver, depth + 1);
    above.path += "\\" + d.name;
    // The directory itself is known to be deleted, so a path through it cannot be exact even if
    // everything above it is. A weaker confidence from above is kept as it is.
    if (above.confidence == PathConfidence::Exact)
        above.confidence = PathConfidence::ParentDeleted;
    return above;
}

// Builds the part shared by the rows of listKnown() and listIndexSlack(), which have a name and a
// reference but no record behind them. The path is resolved only when the tree was asked for.
FoundFile DeletedFileFinder::knownRow(std::uint64_t reference, const std::string& name, std::uint64_t parentReference) {
    FoundFile file;
    file.kind = RowKind::Known;
    file.recordIndex = reference & layout::kRecordNumberMask;
    file.sequence = static_cast<std::uint16_t>(reference >> 48);
    file.name = name;
    file.path = "*\\";
    if (m_retrieveTree) {
        ResolvedPath resolved = resolveWithJournal(parentReference, m_resolver);
        file.path = resolved.path + "\\";
        file.pathConfidence = resolved.confidence;
    }
    return file;
}

// Lists the files of which the journal's deletion entry is all that is left. It runs after
// finish(), because listFile() marks the deletions that a row already stands for, and before
// listIndexSlack(), which skips the references gathered here.
std::uint64_t DeletedFileFinder::listKnown() {
    if (!m_journal)
        return 0;
    std::unordered_set<std::uint64_t> listed; // a file deleted twice under one reference is one row
    std::vector<std::uint8_t> now(m_ntfs->recordSize());
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < m_journal->deletions.size(); ++i) {
        const ntfs::UsnDeletion& d = m_journal->deletions[i];
        // The insertion comes last in the test, so a reference is taken as listed only when this
        // entry really becomes a row.
        if (m_deletionListed[i] || d.directory() || d.name.empty() || !listed.insert(d.fileReference).second)
            continue;
        m_knownReferences.insert(d.fileReference);
        FoundFile file = knownRow(d.fileReference, d.name, d.parentReference);
        file.deletedTime = d.time;
        // What became of its record says why no row stands for it.
        std::string record = "its File Record cannot be read";
        // The number from the journal may lie past the end of the MFT, so it is checked before the
        // read. If any step fails, the note keeps its default wording.
        if (file.recordIndex < static_cast<std::uint64_t>(m_ntfs->recordsCount()) &&
            m_ntfs->readRecord(file.recordIndex, now) && !ntfs::fixupRecord(now, m_ntfs->bytesPerSector())) {
            const std::uint16_t flags = ntfs::recordFlags(now);
            const bool same = ntfs::fitReference(file.sequence, ntfs::recordSequence(now)) != ntfs::ReferenceFit::Other;
            // The journal saw it deleted: a record in use holds another file, whatever its number.
            record = flags & layout::record::kFlagsLiveFile ? "its File Record holds another file now"
                     : same                                  ? "its File Record no longer holds its data"
                                                             : "its File Record held another file since";
        }
        file.note = "named only by the change journal: " + record + "; its contents cannot be recovered from a record";
        m_r.addRow(file);
        ++count;
    }
    m_listed += count;
    return count;
}

// Lists names left in the unused space of directory indexes. It reads the directories that
// examine() gathered, collects the stale entries of each, and drops those whose file is still
// there or has its own record.
std::uint64_t DeletedFileFinder::listIndexSlack() {
    std::vector<std::uint8_t> directory(m_ntfs->recordSize()), now(m_ntfs->recordSize());
    std::uint64_t count = 0;
    std::uint64_t unread = 0;
    // The pass begins past the metadata files: the root directory is one of them.
    constexpr std::uint64_t kRoot = 5;
    m_indexedDirectories.insert(m_indexedDirectories.begin(), kRoot);
    for (std::uint64_t index : m_indexedDirectories) {
        // Directories are read again here because the pass kept their numbers alone. One that
        // fails is counted and the others go on.
        if (!m_ntfs->readRecord(index, directory) || ntfs::fixupRecord(directory, m_ntfs->bytesPerSector())) {
            ++unread;
            continue;
        }
        std::vector<ntfs::IndexEntry> found;
        // The callback gathers entries from the nodes outside the root. Looking up their records
        // waits until the directory has been walked.
        auto read = ntfs::forEachIndexNode(*m_ntfs, directory, index, [&](std::span<const std::uint8_t> node, bool root) {
            if (!root)
                ntfs::forEachSlackEntry(node, index, [&](const ntfs::IndexEntry& e) { found.push_back(e); });
        });
        // A walk that broke off still counts as unread, yet the entries found before the break are
        // used below.
        if (!read)
            ++unread;
        for (const ntfs::IndexEntry& e : found) {
            // The limit is tested first, so past it no more references are stored either. A stale
            // name is often left in several nodes; the set gives each reference one chance,
            // whether or not it becomes a row.
            if (count >= kMaxSlackRows || (e.flags & 0x10000000u) || !m_knownReferences.insert(e.fileReference).second)
                continue;
            // A stale copy of an entry whose file is still there, or that a row stands for, says
            // nothing new.
            const std::uint64_t n = e.fileReference & layout::kRecordNumberMask;
            const auto sequence = static_cast<std::uint16_t>(e.fileReference >> 48);
            std::string what = "its File Record cannot be read";
            if (n < static_cast<std::uint64_t>(m_ntfs->recordsCount()) && m_ntfs->readRecord(n, now) &&
                !ntfs::fixupRecord(now, m_ntfs->bytesPerSector())) {
                const ntfs::ReferenceFit fit = ntfs::fitReference(sequence, ntfs::recordSequence(now));
                const bool live = (ntfs::recordFlags(now) & layout::record::kFlagsLiveFile) != 0;
                // A matching sequence number means the file still has its record, and so does one
                // that fits a record freed since, as long as nothing uses it now. Such a file is
                // there or was up to the pass to list; the others lost their record to another
                // file.
                if (fit == ntfs::ReferenceFit::Same || (fit == ntfs::ReferenceFit::Freed && !live))
                    continue;
                what = live ? "its File Record holds another file now" : "its File Record held another file since";
            }
            FoundFile file = knownRow(e.fileReference, e.name, e.parentReference);
            file.size = e.dataSize;
            file.nameTimes = e.times;
            file.note = "named only by an entry left in its directory's index: " + what +
                        "; its contents cannot be recovered from a record";
            m_r.addRow(file);
            ++count;
        }
    }
    if (unread)
        m_r.Log("Warning : The indexes of " + std::to_string(unread) +
                    " directories could not be read whole : entries left in them are not listed.",
                Severity::Warning);
    m_listed += count;
    return count;
}

// Says where a lost file's record lay. It needs the finished counts in m_recordsByMftStart, so it
// is called from finishLost() and not while records still come in.
std::string DeletedFileFinder::lostNote(const PendingLost& pending) const {
    const ntfs::Geometry& g = m_ntfs->geometry();
    const bool mftOpened = m_ntfs->ready();
    std::string where;
    auto group = m_recordsByMftStart.find(pending.mftStart);
    // One record proves no MFT, as a stray copy gives some start too, so at least two must agree.
    // The start must also lie on a cluster boundary: with 4096-byte clusters, 1024000 is cluster
    // 250 exactly. The test for a zero cluster size guards this remainder and the divisions below.
    const bool inAnMft = pending.mftStart >= 0 && group != m_recordsByMftStart.end() && group->second.records > 1 &&
                         g.BytesPerCluster && static_cast<std::uint64_t>(pending.mftStart) % g.BytesPerCluster == 0;
    // Records that lie where their numbers put them from the MFT's known start, or from record
    // 0, are that MFT's; others are one of its later extents, whose start is not known.
    const bool fromItsStart = inAnMft && (pending.mftStart == g.MFTLocation || group->second.lowest == 0);
    if (fromItsStart && pending.mftStart == g.MFTLocation && !mftOpened) {
        where = "in the volume's MFT, which cannot be opened";
    } else if (inAnMft) {
        where = fromItsStart ? "old MFT at cluster " +
                                   std::to_string(static_cast<std::uint64_t>(pending.mftStart) / g.BytesPerCluster)
                             : "old MFT, records from " + std::to_string(group->second.lowest) + " at cluster " +
                                   std::to_string(group->second.lowestAt / g.BytesPerCluster);
        // The current MFT was made after the file was last written: the volume was formatted
        // over it. mkntfs stamps whole seconds, so a second's grace.
        constexpr std::uint64_t kSecond = 10'000'000;
        // Times count units of 100 nanoseconds, so kSecond is one second. A zero on either side
        // means the time is not known, and nothing is claimed.
        if (mftOpened && m_mftCreated && pending.lastWritten && pending.lastWritten < m_mftCreated + kSecond)
            where += ", volume reformatted after it was written";
    } else {
        where = "record outside the MFT";
    }
    if (pending.deletedThere)
        where += ", deleted there";
    return where;
}

// Lists the lost files after the last examineLost(): until then a parent directory or another
// record of the same MFT could still turn up. listGathered() comes first because it adds rows of
// its own to m_pendingLost.
void DeletedFileFinder::finishLost() {
    listGathered();
    const std::string& root = m_state.pathRoot();
    for (PendingLost& pending : m_pendingLost) {
        FoundFile& row = pending.row;
        // A row without a parent reference had no name attribute, and keeps the placeholder path
        // from listFile().
        if (m_retrieveTree && pending.parentReference) {
            ResolvedPath resolved = m_lostDirectories.resolve(*pending.parentReference, pending.mftStart, root);
            row.path = resolved.path + "\\";
            row.pathConfidence = resolved.confidence;
        }
        // Where the record lay comes first in the note, followed by what listFile() had to say
        // about the file.
        row.note = lostNote(pending) + (row.note.empty() ? "" : "; " + row.note);
        m_r.addRow(row);
    }
    // Gives back the rows and keeps a second call from adding them again.
    m_pendingLost = {};
}

// Copies a record that has to wait, since the caller's buffer is not assumed to outlive the call.
// All kept records share one budget. On false nothing was copied: a base record is then listed by
// itself, and an extension record is dropped.
bool DeletedFileFinder::keep(std::vector<std::uint8_t>& into, std::span<const std::uint8_t> record) {
    if (m_keptBytes + record.size() > kMaxKeptRecordBytes) {
        if (!m_budgetWarned)
            m_r.Log("Warning : Too many deleted files span several File Records : those past the first " +
                        std::to_string(kMaxKeptRecordBytes >> 20) +
                        " MiB of them are listed from their base record alone.",
                    Severity::Warning);
        m_budgetWarned = true;
        return false;
    }
    m_keptBytes += record.size();
    into.assign(record.begin(), record.end());
    return true;
}

// For a live file the allocated clusters are its own, so they are counted with none as reused and
// the bitmap is not asked. The size is replaced by that of the assembled runs; if they cannot be
// assembled, the caller's size stands.
ClusterReuse DeletedFileFinder::ownClusters(const ntfs::DataStream& stream, std::uint64_t& size) {
    ClusterReuse own;
    if (stream.resident())
        return own;
    auto assembled = ntfs::assembleStream(stream, m_ntfs->bytesPerCluster());
    if (!assembled)
        return own;
    size = assembled->sizes.dataSize;
    for (const ntfs::Run& run : assembled->runs)
        if (run.lcn >= 0)
            own.clusters += run.clusters;
    claim(assembled->runs, size, m_ntfs->bytesPerCluster());
    return own;
}

// Notes the byte ranges that a listed file's data takes up, when a caller asked for them. With
// 4096-byte clusters, a size of 10000 needs 3. Runs of 2 clusters at 100 and 5 at 300 give 409600
// to 417792 and, cut to one cluster, 1228800 to 1232896.
void DeletedFileFinder::claim(const std::vector<ntfs::Run>& runs, std::uint64_t size, std::uint32_t clusterBytes) {
    if (!m_claims)
        return;
    // The clusters its data lies in (the last one's slack is the file's too, not free space
    // holding the start of another); what the runs give past its size held nothing of it, and a
    // damaged record's run of billions of clusters does not hide the free space.
    const std::uint64_t volumeBytes = m_volume->size();
    // Rounding up through the remainder avoids adding to the size, which a damaged record can
    // bring close to the 64-bit limit.
    const std::uint64_t used = size / clusterBytes + (size % clusterBytes != 0);
    std::uint64_t vcn = 0;
    for (ntfs::Run run : runs) {
        if (vcn >= used)
            break;
        // The run is a copy, so cutting it leaves the caller's list whole. The position moves on
        // before the tests below, because sparse runs and runs past the volume still cover part of
        // the file.
        run.clusters = std::min(run.clusters, used - vcn);
        vcn += run.clusters;
        std::uint64_t first = 0, bytes = 0;
        if (run.lcn < 0 ||
            __builtin_mul_overflow(static_cast<std::uint64_t>(run.lcn), std::uint64_t{clusterBytes}, &first) ||
            __builtin_mul_overflow(run.clusters, std::uint64_t{clusterBytes}, &bytes) || first >= volumeBytes)
            continue;
        // Ranges are half open, and one that reaches past the volume is cut at its end.
        m_claims->emplace_back(first, first + std::min(bytes, volumeBytes - first));
    }
}

// Counts how many of a file's clusters the volume has since given to something else. Nothing means
// that this is not known, while an empty count means there were no clusters to lose, as for data
// held inside the record. The size is updated from the runs when they can be assembled.
std::optional<ClusterReuse> DeletedFileFinder::reuseOf(const ntfs::DataStream& stream, std::uint64_t& size,
                                                       std::uint32_t clusterBytes) {
    if (stream.resident())
        return ClusterReuse{};
    auto assembled = ntfs::assembleStream(stream, clusterBytes);
    if (!assembled)
        return std::nullopt;
    size = assembled->sizes.dataSize;
    // The claim comes before the bitmap is looked at, so the ranges are noted even when reuse
    // cannot be told.
    claim(assembled->runs, size, clusterBytes);
    if (!m_bitmap) {
        ++m_losses.reuseUnknownFiles;
        return std::nullopt;
    }
    // The runs count clusters of the record's own size; the bitmap, the volume's of today.
    ClusterReuse reuse;
    const std::uint64_t volumeBytes = m_volume->size();
    const std::uint64_t ours = m_ntfs->bytesPerCluster();
    std::uint64_t vcn = 0;
    const std::uint64_t usedClusters = (size + clusterBytes - 1) / clusterBytes;
    for (const ntfs::Run& run : assembled->runs) {
        if (vcn >= usedClusters)
            break;
        std::uint64_t clusters = std::min(run.clusters, usedClusters - vcn);
        vcn += clusters;
        // A sparse run has no clusters on the disk, so it counts neither as reused nor as intact.
        if (run.lcn < 0)
            continue;
        std::uint64_t firstByte = 0, bytes = 0;
        if (__builtin_mul_overflow(static_cast<std::uint64_t>(run.lcn), std::uint64_t{clusterBytes}, &firstByte) ||
            __builtin_mul_overflow(clusters, std::uint64_t{clusterBytes}, &bytes) || firstByte >= volumeBytes)
            continue;
        bytes = std::min(bytes, volumeBytes - firstByte);
        const std::uint64_t first = firstByte / ours;
        // The byte range is widened to whole clusters of today's volume. Five old clusters of 1024
        // bytes from cluster 10 are bytes 10240 to 15360; with 4096-byte clusters now, that
        // touches clusters 2 and 3, so first is 2 and clusters is 2.
        clusters = (firstByte + bytes + ours - 1) / ours - first;
        auto used = m_bitmap->countAllocated(*m_volume, first, clusters);
        // One unreadable part of the bitmap makes the whole answer unknown: a count from the other
        // runs would look better than the truth.
        if (!used) {
            ++m_losses.reuseUnknownFiles;
            return std::nullopt;
        }
        reuse.clusters += clusters;
        reuse.reused += *used;
    }
    return reuse;
}

// Used where extension records were gathered. They are passed on besides the attributes because,
// when there is no base record, the sequence number and cluster size have to come from the first
// of them.
void DeletedFileFinder::listFile(std::uint64_t index, ntfs::Bytes base, std::span<const ntfs::Bytes> extensions,
                    PathResolver& resolver, std::optional<LostBase> lostBase) {
    listFile(index, base, ntfs::gatherAttributes(base, extensions), resolver, lostBase, extensions);
}

// Turns one file into rows, one for each of its streams. Rows of the MFT go straight to the
// reporter, those with m_origin set to m_pendingLost. An empty base is allowed only with at least
// one extension record.
void DeletedFileFinder::listFile(std::uint64_t index, ntfs::Bytes base, const ntfs::FileAttributes& attributes,
                    PathResolver& resolver, std::optional<LostBase> lostBase,
                    std::span<const ntfs::Bytes> extensions) {
    // What is left of a file without its base record is worth listing for its data alone, and
    // so is a file whose name went with a record some drivers empty on deletion (the extension
    // record that held $FILE_NAME).
    const bool nameless = !lostBase && attributes.fileName.empty() && !attributes.standard.empty();
    // Without a lost base, what is needed is $STANDARD_INFORMATION; a name may be absent. A record
    // without it is dropped, and counted as a loss only if its attributes show damage.
    if (!lostBase && !nameless && (attributes.standard.empty() || attributes.fileName.empty())) {
        if (attributes.damaged)
            countDamaged(index, "its attributes are damaged", std::nullopt);
        return;
    }
    // A stream whose attribute header is cut would list as empty: it is damage, not a file.
    std::vector<const ntfs::DataStream*> streams;
    for (const ntfs::DataStream& stream : attributes.streams)
        if (ntfs::headerWhole(stream.pieces.front()))
            streams.push_back(&stream);
    // Fewer streams than were gathered means at least one header was cut. If others are whole they
    // are still listed, with a note.
    const bool cut = streams.size() < attributes.streams.size();
    if (streams.empty()) {
        if (attributes.damaged || cut)
            countDamaged(index, cut ? "its $DATA attribute is cut short" : "its attributes are damaged", std::nullopt);
        return;
    }
    FoundFile file;
    std::optional<std::uint64_t> parentReference;
    // Stands in for the name until $FILE_NAME is read. Record 41 becomes "record-41" when just its
    // name is gone, and "record-41.bin" when it is listed from extension records.
    std::string name = "record-" + std::to_string(index) + (nameless ? "" : ".bin");
    if (nameless)
        file.note = "no name left in its records";
    if (attributes.damaged)
        file.note += std::string(file.note.empty() ? "" : "; ") + "its attributes end in damage";
    if (cut)
        file.note += std::string(file.note.empty() ? "" : "; ") + "a stream's attribute is cut short, not listed";
    if (attributes.damaged || cut)
        ++m_losses.damagedListed;
    if (!attributes.fileName.empty()) {
        ntfs::FileName fileName = ntfs::readFileName(attributes.fileName);
        name = fileName.name();
        file.nameTimes = fileName.times;
        if (!platform::utf16leWellFormed(fileName.nameBytes))
            file.note = "the name holds unpaired UTF-16 surrogates, shown as U+FFFD" +
                        (file.note.empty() ? "" : "; " + file.note);
        // The parent's number belongs to the lost record's own MFT and would point at some other
        // file in the current one. It is kept for finishLost(), when the lost directories are all
        // known.
        if (m_origin)
            parentReference = fileName.parentReference;
        else if (m_retrieveTree) {
            ResolvedPath resolved = resolveWithJournal(fileName.parentReference, resolver);
            file.path = resolved.path + "\\";
            file.pathConfidence = resolved.confidence;
        }
    }
    if (file.path.empty())
        file.path = "*\\";
    ntfs::StandardInformation times = ntfs::readStandardInformation(attributes.standard);
    file.recordIndex = index;
    file.location = m_origin ? m_origin->location : m_ntfs->mftMap().recordLocation(index).value_or(0);
    file.sequence = ntfs::recordSequence(base.empty() ? extensions.front() : base);
    const bool live = !base.empty() && ntfs::recordFlags(base) == layout::record::kFlagsLiveFile;
    // A made-up name cannot match the journal's, and a lost record's number belongs to another
    // MFT, so neither is looked up.
    if (m_journal && !m_origin && !nameless) {
        auto [from, to] = m_deletionsByRecord.equal_range(index);
        for (auto it = from; it != to; ++it) {
            const ntfs::UsnDeletion& d = m_journal->deletions[it->second];
            // The record number alone is not enough, since the journal can hold deletions of
            // several files that used the record in turn. Name and sequence number must fit as
            // well.
            if (d.name == name &&
                ntfs::fitReference(static_cast<std::uint16_t>(d.fileReference >> 48), file.sequence) !=
                    ntfs::ReferenceFit::Other) {
                // Several matching deletions leave the latest time. Each is marked, so that
                // listKnown() adds no second row for it.
                file.deletedTime = std::max(file.deletedTime, d.time);
                m_deletionListed[it->second] = true;
            }
        }
    }
    if (m_origin)
        file.kind = RowKind::Lost;
    else if (live) {
        // In use here: listed only when today's volume has lost it, and then whole.
        std::optional<std::string> gone = m_goneFromToday ? m_goneFromToday(index, file.sequence, name) : std::nullopt;
        if (!gone)
            return;
        file.note = *gone + (file.note.empty() ? "" : "; " + file.note);
        if (m_inUseAreLost)
            file.kind = RowKind::Lost;
    }
    file.times = times.times();
    file.attributes = times.fileAttributes;
    constexpr std::uint64_t kDay = 24ull * 3600 * 10'000'000;
    // Files created over a day before the MFT point to a volume whose contents were written back
    // with their old times. The first test keeps the unsigned subtraction from wrapping; the day
    // allows for clocks and time zones.
    if (!m_origin && !live && m_mftCreated > kDay && file.times.created && file.times.created < m_mftCreated - kDay)
        ++m_olderThanMft;
    if (lostBase) {
        // Indexed by the value of LostBase::State, so the texts must stay in the order in which
        // that enum declares Damaged, Reused and NotFound.
        static const char* const kStates[] = {", which is damaged", ", which belongs to another file now",
                                              ", whose base record was not found"};
        file.note += std::string(file.note.empty() ? "" : "; ") + "extension records of File Record " +
                     std::to_string(lostBase->index) + kStates[static_cast<int>(lostBase->state)];
    }
    // A record from a format with clusters of another size counts its runs in those.
    std::uint32_t clusterBytes = m_ntfs->bytesPerCluster();
    if (m_origin) {
        // Only a record whose streams are whole in it says its cluster size for certain.
        const ntfs::RecordClusters own = ntfs::recordClusterSize(base.empty() ? extensions.front() : base);
        // The record's own cluster size replaces the volume's only if it is certain and the
        // attributes lie in this one record. Otherwise the volume's size is used and the note says
        // so: runs counted in the wrong unit would point at other places on the disk.
        if (own.size && *own.size != clusterBytes && own.certain && attributes.attributeList.empty() && !lostBase) {
            clusterBytes = *own.size;
            file.note += std::string(file.note.empty() ? "" : "; ") + "clusters of " + std::to_string(clusterBytes) +
                         " Bytes then";
        } else if (own.size && *own.size != clusterBytes) {
            file.note += std::string(file.note.empty() ? "" : "; ") + "its cluster size is uncertain";
        }
    }
    const ntfs::FileTimes& t = file.times;
    // The time of last access is left out: reading a file does not show that it was written before
    // a reformat.
    const std::uint64_t lastWritten = std::max({t.created, t.modified, t.mftChanged});
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const ntfs::DataStream& stream = *streams[i];
        // Each stream starts from the same filled-in row. The last takes it over instead of
        // copying it, so nothing may read the shared row after that.
        FoundFile row = i + 1 == streams.size() ? std::move(file) : file;
        row.stream = stream.name;
        row.name = stream.name.empty() ? name : name + ":" + stream.name;
        // The size in the attribute is a first value; the reuse check below may replace it through
        // its reference argument.
        row.size = ntfs::listedDataSize(stream.pieces.front());
        row.allocatedSize = ntfs::allocatedSize(stream.pieces.front());
        // A lost file's clusters were its own in its MFT; what matters is whether the current
        // volume gave them to anything since.
        row.reuse = live && !m_origin ? ownClusters(stream, row.size) : reuseOf(stream, row.size, clusterBytes);
        ++m_listed;
        if (m_origin)
            m_pendingLost.push_back(PendingLost{std::move(row), parentReference, mftStartOf(*m_origin), !live,
                                                lastWritten});
        else
            m_r.addRow(row);
    }
}

// Files whose attributes span several records, once the pass has seen every extension record;
// then the extension records whose base record is no longer theirs, as files of their own.
void DeletedFileFinder::listGathered() {
    // A resolver of its own serves this stage, which comes after the pass has gone through the
    // records.
    PathResolver resolver(m_state);
    // Picks the extension records whose base reference fits the given sequence number, so parts of
    // an earlier file in the same record are not mixed in. The result views bytes held in
    // m_extensions, which must not change while it is in use.
    auto extensionsOf = [&](std::uint64_t base, std::uint16_t sequence) {
        std::vector<ntfs::Bytes> out;
        auto it = m_extensions.find(base);
        if (it == m_extensions.end())
            return out;
        for (Extension& e : it->second)
            if (ntfs::fitReference(e.baseSequence, sequence) != ntfs::ReferenceFit::Other)
                out.push_back(e.bytes);
        return out;
    };
    std::unordered_set<std::uint64_t> claimed;
    for (Kept& kept : m_withList) {
        auto extensions = extensionsOf(kept.index, ntfs::recordSequence(kept.bytes));
        // Claiming goes by base number: once one extension fits, the others filed under that
        // number are no orphans either.
        if (!extensions.empty())
            claimed.insert(kept.index);
        // Set for each record, to nothing for those of the MFT, so that one file's origin does not
        // carry over to the next.
        m_origin = kept.origin;
        listFile(kept.index, kept.bytes, extensions, resolver);
    }

    std::vector<std::uint64_t> orphans;
    for (auto& [base, extensions] : m_extensions)
        if (!claimed.count(base))
            orphans.push_back(base);
    // Sorting gives the rows a fixed order by base record, whatever order the map yields.
    std::sort(orphans.begin(), orphans.end());
    std::vector<std::uint8_t> record(m_ntfs->recordSize());
    for (std::uint64_t base : orphans) {
        // A deleted base record listed on its own: its extensions add nothing it names.
        bool damaged = false;
        std::vector<Extension>& group = m_extensions[base];
        // Records found outside the MFT have no MFT to read their base from: a base that was
        // found was kept with them.
        const bool lost = group.front().origin.has_value();
        if (!lost && m_ntfs->mftMap().readRecord(*m_volume, base, record)) {
            damaged = ntfs::fixupRecord(record, m_ntfs->bytesPerSector()).has_value();
            // Such a base was listed during the pass, or from its own record when the budget ran
            // out. It must be a base record itself, deleted, and fit at least one of the
            // extensions; otherwise they are listed as a file of their own.
            if (!damaged && ntfs::recordFlags(record) == layout::record::kFlagsDeletedFile &&
                ntfs::baseReference(record) == 0 && !extensionsOf(base, ntfs::recordSequence(record)).empty())
                continue;
        }
        std::sort(group.begin(), group.end(), [](const Extension& x, const Extension& y) { return x.index < y.index; });
        std::vector<ntfs::Bytes> views;
        for (Extension& e : group)
            views.push_back(e.bytes);
        using State = LostBase::State;
        m_origin = group.front().origin;
        listFile(group.front().index, {}, views, resolver,
                 LostBase{base, lost ? State::NotFound : damaged ? State::Damaged : State::Reused});
    }
    // A value left over here would turn later rows into lost ones.
    m_origin.reset();
}

// Rounds down but keeps the two ends exact: 3 of 8 is 37, and 1 of 1000 would round to 0 but shows
// as 1. So 0 means that no reuse was counted, and 100 that every cluster was reused.
std::uint32_t ClusterReuse::percent() const {
    if (reused == 0 || clusters == 0)
        return 0;
    if (reused >= clusters)
        return 100;
    auto share = static_cast<std::uint32_t>(reused * 100 / clusters);
    return std::clamp<std::uint32_t>(share, 1, 99);
}

} // namespace vandrel::scan
