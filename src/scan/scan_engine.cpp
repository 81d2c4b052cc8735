// SPDX-License-Identifier: Apache-2.0
#include "scan/scan_engine.h"

#include "ntfs/boot_sector.h"
#include "ntfs/format.h"
#include "ntfs/layout.h"
#include "ntfs/mft_open.h"
#include "ntfs/ntfs_volume.h"
#include "ntfs/usn_journal.h"
#include "platform/date_time.h"
#include "ntfs/volume_label.h"
#include "scan/carving.h"
#include "scan/deleted_file_finder.h"
#include "scan/record_chunks.h"
#include "scan/record_sweep.h"

#include <algorithm>

#include <cstring>

namespace vandrel::scan {

namespace {

using platform::Severity;
namespace layout = ntfs::layout;

// Records are read in chunks of about this many bytes; each record's bytes are the same as a
// read of its own would give. The reading is sequential and the system reads ahead of it, so a
// chunk need not be larger for the disk's sake, and one that stays in the cache is parsed faster.
constexpr std::size_t kChunkBytes = 1 << 20;
// Records 0 to 15 are kept by NTFS for its own metadata files, so the pass over the MFT begins
// after them.
constexpr std::int64_t kFirstScannedRecord = 16;
// Progress is shown and a stop request heard at each record number divisible by this: first at
// 256, then at 512.
constexpr std::int64_t kProgressEvery = 256;
// A volume of 16 TiB in 4 KiB clusters has a bitmap of 512 MiB; up to this much is read at once.
constexpr std::uint64_t kMaxLoadedBitmapBytes = 256ull << 20;
// Records a deep scan examines outside the MFT: about a volume of 4 million files, a few GiB of
// rows and directories at most.
constexpr std::uint64_t kMaxSweptRecords = 4'000'000;
// Files carved: a volume of free space full of tiny matches (text, a hostile one) stops there.
constexpr std::uint64_t kMaxCarvedFiles = 4'000'000;
// Runs of free space carved: a few hundred MiB of lists at most.
constexpr std::size_t kMaxFreeRuns = 8'000'000;

std::string bytesText(std::uint64_t n) {
    return std::to_string(n);
}

// One scan, from opening the drive to the last row. run() calls the other steps in order, and each
// leaves in the members what later ones need: m_bitmap and m_journal go to the finders, the
// finders fill m_claims for freeSpace(), and m_stoppedAt keeps later passes from starting. What
// could not be read or listed gathers in m_losses, which the caller reads after run().
class Scan {
public:
    Scan(const ScanRequest& request, ScanReporter& reporter, VolumeState& state, platform::VolumeOpener& opener)
        : m_request(request), m_r(reporter), m_state(state), m_opener(opener) {}

    ScanOutcome run();
    const ScanLosses& losses() const { return m_losses; }

private:
    // Pairs the scanStarted() of run() with its scanEnded(). The missing drive name returns before
    // scanStarted() and so does not come through here.
    ScanOutcome fail(ScanOutcome outcome) {
        m_r.scanEnded(false);
        return outcome;
    }
    // Logs, shows the box and ends the scan, except for a bad MFT in a deep scan: there it only
    // logs and sets mftUnreadable, which run() tests to tell "go on" from "already ended". The
    // first failure recorded is kept; a later one does not replace it.
    ScanOutcome failWith(ScanOutcome outcome, const std::string& logLine, const std::string& boxText,
                         platform::Error why = {}) {
        // A deep scan goes on without the MFT: the sweep finds its records where they lie.
        if (outcome == ScanOutcome::BadMft && m_request.deep) {
            m_r.Log(logLine, Severity::Error);
            m_losses.mftUnreadable = true;
            return outcome;
        }
        if (!m_losses.failure)
            m_losses.failure = std::move(why);
        m_r.Log(logLine, Severity::Error);
        m_r.tell(platform::Severity::Error, boxText);
        return fail(outcome);
    }
    // The size logged is what the reporter says was written, which can be less than what was
    // given.
    void writeDump(const std::string& fileName, std::span<const std::uint8_t> bytes, const std::string& logPrefix) {
        platform::WriteOutcome written = m_r.writeDebugFile(fileName, bytes);
        m_r.Log(logPrefix + fileName + " (" + bytesText(written.bytesWritten) + " Bytes)", Severity::Detail);
    }
    ScanOutcome readMft();
    void openBitmap();
    void readJournal();
    void scanRecords();
    void warnOfRecordsPastTheEnd();
    void sweep();
    void carve();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> freeSpace();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> currentMftRanges() const;

    // A reference: the request must outlive the scan. ScanBtnClick() keeps its adjusted copy in a
    // local for that long.
    const ScanRequest& m_request;
    ScanReporter& m_r;
    VolumeState& m_state;
    platform::VolumeOpener& m_opener;
    std::shared_ptr<ntfs::NtfsVolume> m_ntfs;
    platform::Volume* m_volume = nullptr; // m_ntfs's
    std::shared_ptr<const ntfs::ClusterBitmap> m_bitmap;
    std::shared_ptr<const ntfs::UsnJournal> m_journal;
    ScanLosses m_losses;
    // Empty when the MFT could not be read. m_lostFinder is made by sweep() and so exists only in
    // a deep scan; each use in run() depends on which of the two passes ran.
    std::optional<DeletedFileFinder> m_finder;
    std::optional<DeletedFileFinder> m_lostFinder;
    std::optional<std::int64_t> m_stoppedAt; // the first record the pass did not examine
    // The clusters listed files take, by byte range: carving leaves them alone.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_claims;
    // Kept from carve() for run(), which adds it to the rows listed when deciding what to tell
    // scanEnded().
    std::uint64_t m_carved = 0;
};

// Steps run from what the rest depends on to what depends on it: boot sector, geometry, MFT,
// bitmap and journal, records, then the sweep and the carving. Each exit after scanStarted()
// reports scanEnded() once, through fail() or directly.
ScanOutcome Scan::run() {
    const std::string& drive = m_request.drive;
    m_state.SelectedDrive = drive;
    m_state.PathRoot = m_request.pathRoot.empty() ? drive : m_request.pathRoot;
    // The volume of an earlier scan must not stay behind if this one fails. It is set again only
    // when the MFT is usable or a deep scan goes on without it.
    m_state.volume.reset();
    if (drive.empty()) {
        m_r.tell(platform::Severity::Error, "No Drive Detected !\r\nUnable to continue.");
        return ScanOutcome::NoDrive;
    }
    std::string gathering = "Gathering Information concerning the drive " + drive + "\\ ...";
    m_r.scanStarted();
    m_r.Log(gathering, Severity::Info);
    m_r.progress(gathering);

    auto opened = m_opener.open(drive);
    if (!opened) {
        std::string code = std::to_string(opened.error().code);
        const std::string& why = opened.error().message;
        return failWith(ScanOutcome::OpenFailed, "Invalid Handle Value : Error " + code + " : " + why,
                        "Invalid Handle Value \r\n Error " + code + "\r\n" + why, opened.error());
    }
    m_r.Log("Drive " + drive + "\\ Successfully Opened", Severity::Success);

    // Boot sector, geometry and the MFT's first record (the label lives in record 3); what
    // opening found is reported below, each step in its place among the geometry lines.
    m_ntfs = ntfs::NtfsVolume::open(std::move(*opened));
    // Borrowed from m_ntfs, which took over the opened volume; it is good only while m_ntfs is
    // held.
    m_volume = &m_ntfs->volume();
    const ntfs::BootSector& bootSector = m_ntfs->bootSector();
    const ntfs::TDynamicCharArray& boot = bootSector.bytes;
    std::size_t bootRead = bootSector.bytesRead;
    if (!bootSector.primaryProblem.empty())
        m_r.Log("Warning : The boot sector at offset 0 cannot be used (" + bootSector.primaryProblem +
                    ") : its backup copy at offset " + ntfs::locationText(bootSector.offset) + " is used instead.",
                Severity::Warning);
    const ntfs::Geometry& g = m_ntfs->geometry();
    std::optional<std::uint64_t> claimedSectors = m_ntfs->claimedSectors();
    // The label is read through the MFT's map, so without an opened MFT it is shown as Unknown.
    // This comes before the geometry is judged, when there may be no MFT object at all, hence both
    // tests.
    const bool mftOpened = m_ntfs->mft() && m_ntfs->mft()->opened();
    m_r.setLabel(DriveLabel::Drive_NameLbl,
                 "Name : " + (mftOpened ? ntfs::volumeLabelFrom(*m_volume, m_ntfs->mftMap(), g.BytesPerSector)
                                        : std::string("Unknown")));
    m_r.setLabel(DriveLabel::Drive_SerialLbl, "Serial : " + ntfs::serialText(g.serial));
    m_r.Log("Boot Sequence Data Read : " + bytesText(bootRead) + " Bytes", Severity::Detail);

    // A boot sector that cannot be read says nothing of what the volume is.
    if (bootSector.readError && bootSector.offset == 0) {
        // Offset 0 here means that no backup copy took the place of the unreadable sector. The
        // signature test must come after this, or an unreadable volume would be reported as one
        // that is not NTFS.
        std::string why = std::strerror(bootSector.readError);
        return failWith(ScanOutcome::OpenFailed,
                        "Error : The boot sector cannot be read (" + why + ", at byte offset 0) : Unable to continue.",
                        "The boot sector cannot be read (" + why + ").\r\nUnable to continue.",
                        platform::Error{bootSector.readError, why, platform::ErrorKind::Io, 0});
    }
    // Tested on the boot sector in use, which may be the backup copy, so a volume whose first
    // sector was overwritten can still pass.
    if (!ntfs::hasNtfsSignature(boot)) {
        m_r.tell(platform::Severity::Error, "This is not a NTFS disk !\r\nUnable to continue.");
        m_r.Log("Error : This is not a NTFS disk !", Severity::Error);
        m_losses.failure = platform::Error{0, "not NTFS", platform::ErrorKind::NotNtfs, 0};
        return fail(ScanOutcome::NotNtfs);
    }
    m_r.Log("This is a NTFS disk.", Severity::Success);
    // Only once the volume is known to be NTFS: nothing is written for a path that names
    // something else.
    if (m_r.debugMode()) {
        // Read anew from offset 0 and not taken from `boot`, which may hold the backup copy. The
        // dump is cut to the bytes actually read, so a short read does not pad it with zeros.
        ntfs::TDynamicCharArray dump(layout::boot::kSize, 0);
        std::size_t got = m_volume->readAt(0, dump);
        dump.resize(got);
        writeDump("BootSequence.txt", dump, "Boot Sequence File Written : ");
    }

    if (auto claimed = claimedSectors)
        m_r.Log("Warning : The boot sector gives " + std::to_string(*claimed) + " sectors; the volume holds " +
                    std::to_string(g.totalSectors) + ", which are used instead.",
                Severity::Warning);
    m_r.Log("Bytes Per Sector : " + std::to_string(g.BytesPerSector), Severity::Detail);
    m_r.Log("Sectors Per Cluster : " + std::to_string(g.SectorsPerCluster), Severity::Detail);
    m_r.Log("Bytes Per Cluster : " + std::to_string(g.BytesPerCluster), Severity::Detail);
    m_r.setLabel(DriveLabel::Drive_SizeLbl, "Size : " + std::to_string(ntfs::volumeSizeBytes(g)) + " bytes");
    m_r.Log("Bytes Per File Record : " + std::to_string(g.BytesPerFileRecord), Severity::Detail);
    // The geometry figures are logged and shown before they are judged, so that a volume refused
    // just below still leaves them in the log.
    std::string mftLocation = "MFT Location : " + ntfs::locationText(static_cast<std::uint64_t>(g.MFTLocation));
    m_r.Log(mftLocation, Severity::Info);
    m_r.setLabel(DriveLabel::Drive_MFTLocationLbl, mftLocation);

    // Must stay ahead of readMft(), which uses the MFT object without testing that there is one,
    // and ahead of the later divisions by the cluster size.
    if (auto problem = ntfs::geometryProblem(g))
        return failWith(ScanOutcome::UnusableGeometry,
                        "Error : The volume geometry cannot be used (" + *problem + ") : Unable to continue.",
                        "The volume geometry cannot be used (" + *problem + ").\r\nUnable to continue.",
                        platform::Error{0, *problem, platform::ErrorKind::Corrupt, bootSector.offset});

    // Three results are possible: Completed; BadMft with mftUnreadable set, where the deep scan
    // goes on; and BadMft without it, where failWith() or fail() has already told the user and
    // ended the scan, so that only the outcome is passed on.
    ScanOutcome mft = readMft();
    const bool mftRead = mft == ScanOutcome::Completed;
    if (!mftRead && !m_losses.mftUnreadable)
        return mft;
    // Handed over before the sizing-only return, so that a caller who asked just for sizes has the
    // opened volume too.
    m_state.volume = m_ntfs;
    // The outcome can be Completed here although fail() is used: its scanEnded(false) only says
    // that there are no rows.
    if (m_request.stopAfterSizing)
        return fail(mftRead ? ScanOutcome::Completed : mft);
    if (!mftRead) {
        m_r.Log("The MFT cannot be read : the deep scan lists every File Record it finds on the volume.",
                Severity::Warning);
        // scanRecords() does this clearing when the MFT is readable; without it, paths and
        // extension records of an earlier scan would be taken for this volume's.
        m_state.PathCache.clear();
        m_state.extensionRecords.clear();
        m_state.extensionRecordsGathered = false;
        m_r.listingStarted();
    } else {
        // Both come before scanRecords(), which gives m_bitmap and m_journal to the finder as it
        // is set up. Either may fail and stay null: the scan then goes on with less to say about
        // each file.
        openBitmap();
        readJournal();
        scanRecords();
        // Called after a stopped pass as well, and before keptEverything() and the counts are read
        // for the report.
        m_finder->finish();
        // Records past the budget were not kept, nor those a stopped pass did not reach: a
        // recovery must look for itself then.
        m_state.extensionRecordsGathered = m_finder->keptEverything() && !m_stoppedAt;
        // A stop during the MFT pass ends the scan here, with neither sweep nor carving; the rows
        // already listed remain.
        if (m_stoppedAt) {
            m_r.Log("Scan stopped : " + std::to_string(*m_stoppedAt) + " of " +
                        std::to_string(m_ntfs->recordsCount()) + " File Records Analyzed - Found " +
                        std::to_string(m_finder->listed()) + " Deleted Entries",
                    Severity::Warning);
            m_finder->reportLosses();
            m_r.scanEnded(m_finder->listed() > 0);
            return ScanOutcome::Stopped;
        }
        m_r.Log("All File Records Analyzed (" + std::to_string(m_ntfs->recordsCount()) + ") - Found " +
                    std::to_string(m_finder->listed()) + " Deleted Entries",
                Severity::Success);
        // Reached only when the pass examined the MFT to its end. The total in the line above was
        // taken before these rows are added.
        if (const std::uint64_t known = m_finder->listKnown())
            m_r.Log("Change Journal : " + std::to_string(known) +
                        " deleted files whose File Records hold other files now are listed as known (names, paths "
                        "and deletion times, no contents)",
                    Severity::Info);
        if (m_request.deep) {
            // Asked for under the same condition as collectDirectories() in scanRecords(); the two
            // must be changed together.
            const std::uint64_t slack = m_finder->listIndexSlack();
            m_r.Log("Directory indexes : " + std::to_string(slack) +
                        " files named only by entries left in them are listed as known (names, paths, sizes and "
                        "times, no contents)",
                    Severity::Info);
        }
        // These two hints suggest a deep scan, so they are given only when this is not one.
        if (!m_request.deep) {
            warnOfRecordsPastTheEnd();
            if (const std::uint64_t older = m_finder->olderThanTheMft())
                m_r.Log("Warning : " + std::to_string(older) + " deleted files were created before the volume's MFT (made " +
                            platform::fileTimeToIso8601(m_finder->mftCreated()) +
                            "): the volume may have been formatted again; a deep scan can list what it held before",
                        Severity::Warning);
        }
    }
    // Read after listKnown() and listIndexSlack() have run; zero when there was no MFT to scan.
    std::uint64_t listed = m_finder ? m_finder->listed() : 0;
    // The sweep goes before the carving, because the files it lists add their clusters to
    // m_claims, and freeSpace() uses that list up. A sweep that was stopped sets m_stoppedAt,
    // which skips the carving.
    if (m_request.deep) {
        sweep();
        listed += m_lostFinder->listed();
    }
    if (m_request.carve && !m_stoppedAt) {
        carve();
        listed += m_carved;
    }
    // Called on one finder only, as both were given the same m_losses. Without m_finder the scan
    // is a deep one, since only then does run() get past an unreadable MFT, so sweep() has made
    // m_lostFinder.
    if (m_finder)
        m_finder->reportLosses();
    else
        m_lostFinder->reportLosses();
    m_r.scanEnded(listed > 0);
    return m_stoppedAt ? ScanOutcome::Stopped : ScanOutcome::Completed;
}

// Gives the byte ranges the sweep must leave alone, as the MFT pass has examined the records
// there. Without a usable MFT the list is empty and the sweep covers the whole volume.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Scan::currentMftRanges() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (!m_ntfs->ready())
        return ranges;
    // Space given to the MFT beyond its counted records is not skipped, so the sweep looks there.
    // With 1000 records of 1024 bytes the end is 1,024,000; an extent at stream offset 983,040 and
    // 65,536 bytes long is cut to 40,960, and one that starts at or after the end is left out.
    const std::uint64_t recordsEnd = static_cast<std::uint64_t>(m_ntfs->recordsCount()) * m_ntfs->recordSize();
    for (const ntfs::MftMap::Extent& e : m_ntfs->mftMap().extents()) {
        // A negative volume offset names no place on the volume, so there is nothing to skip.
        if (e.volumeOffset < 0 || e.streamOffset >= recordsEnd)
            continue;
        const std::uint64_t length = std::min(e.length, recordsEnd - e.streamOffset);
        ranges.emplace_back(static_cast<std::uint64_t>(e.volumeOffset), static_cast<std::uint64_t>(e.volumeOffset) + length);
    }
    // $MFTMirr's copy of the first records is the current MFT's too.
    const ntfs::Geometry& g = m_ntfs->geometry();
    // The cluster number comes from the boot sector and may be damaged. Dividing the product again
    // shows whether it overflowed, and then no range is added, rather than one at a wrong place.
    const std::uint64_t mirror = g.mftMirrorCluster * g.BytesPerCluster;
    // Four records, or one cluster where that is larger: with 1024-byte records, 4096 bytes for 4
    // KiB clusters but 65,536 for 64 KiB ones.
    if (g.mftMirrorCluster && mirror / g.BytesPerCluster == g.mftMirrorCluster)
        ranges.emplace_back(mirror, mirror + std::max<std::uint64_t>(4ull * m_ntfs->recordSize(), g.BytesPerCluster));
    // sweepForRecords() walks the list forward once and never goes back, so it needs volume order.
    // The extents come in the order of the MFT's stream, and the mirror was added last.
    std::sort(ranges.begin(), ranges.end());
    return ranges;
}

// After a format the new MFT is short and the old one's records follow where it ends.
void Scan::warnOfRecordsPastTheEnd() {
    constexpr std::size_t kLooked = 4096; // records past the end, read at most
    constexpr std::size_t kGiveUpAfter = 64; // slots without a record end the count
    const auto& extents = m_ntfs->mftMap().extents();
    // The place where the MFT ends must be known; a last extent that is not on the volume gives
    // none.
    if (extents.empty() || extents.back().volumeOffset < 0)
        return;
    const ntfs::MftMap::Extent& last = extents.back();
    const std::uint64_t recordSize = m_ntfs->recordSize();
    const auto count = static_cast<std::uint64_t>(m_ntfs->recordsCount());
    // Only when the last extent ends exactly with the last counted record does the next byte on
    // the volume lie past the MFT. Otherwise `at` would not be the place of record number `count`,
    // and the comparison of numbers below would mean nothing.
    if (last.streamOffset + last.length != count * recordSize)
        return;
    std::uint64_t at = static_cast<std::uint64_t>(last.volumeOffset) + last.length;
    std::vector<std::uint8_t> chunk(kLooked * recordSize);
    // A short read, as near the end of the volume, is cut to whole records; a read that gives
    // nothing leaves an empty buffer and the loop does not run.
    chunk.resize(m_volume->readAt(at, chunk) / recordSize * recordSize);
    std::uint64_t found = 0;
    std::size_t misses = 0;
    for (std::size_t k = 0; k * recordSize < chunk.size() && misses < kGiveUpAfter; ++k) {
        std::span<std::uint8_t> block(chunk.data() + k * recordSize, recordSize);
        // Fixes the block up in place, which changes only this buffer and nothing on the volume.
        Candidate c = checkCandidate(block, static_cast<std::uint32_t>(recordSize), m_ntfs->bytesPerSector());
        // The record must carry the number it would have if the MFT went on here: with 256
        // records, the slot at k = 10 must hold number 266. That keeps stray copies out of the
        // count. A record whose header holds no number is a miss.
        if (c.fault == CandidateFault::None && c.number == count + k) {
            ++found;
            // Begun again at each hit, so that gaps of fewer than 64 slots do not end the count.
            misses = 0;
        } else {
            ++misses;
        }
    }
    if (found)
        m_r.Log("Warning : " + std::to_string(found) +
                    " File Records lie past the end of the MFT: the volume may have been formatted again; a deep "
                    "scan can list them",
                Severity::Warning);
}

// sweepForRecords() finds the records, and a second finder judges and lists them by their place on
// the volume, since their numbers may repeat those of the current MFT or be absent. The figures it
// returns then become losses and log lines.
void Scan::sweep() {
    const std::uint64_t total = m_volume->size();
    m_r.Log("Deep scan : sweeping the whole volume (" + std::to_string(total) + " Bytes) for File Records...",
            Severity::Info);
    m_lostFinder.emplace(m_state, m_r, m_request.retrieveTree, m_bitmap, m_losses);
    // The same list the first finder adds to, so that carving avoids the files of both passes.
    if (m_request.carve)
        m_lostFinder->collectClaims(&m_claims);
    // Each record found costs memory until the end of the pass (rows, directories): a volume
    // strewn with copies of records (images of other volumes, a hostile one) cannot take it all.
    std::uint64_t taken = 0;
    bool capped = false;
    auto found = [&](std::uint64_t location, std::optional<std::uint32_t> number, std::span<std::uint8_t> record) {
        // Past the limit the sweep still reads on and counts, but records are dropped unexamined.
        // The count logged at the end can therefore exceed the number examined.
        if (taken >= kMaxSweptRecords) {
            capped = true;
            return;
        }
        ++taken;
        m_lostFinder->examineLost(LostOrigin{location, number}, record);
    };
    std::uint64_t lastShown = 0;
    // Called after each chunk and also while one is awaited, then with the same `swept` as before.
    // The text is renewed every 64 MiB, at the end, and on each call while nothing has been swept
    // yet; a stop is heard on each call whether or not the text changes.
    auto progress = [&](std::uint64_t swept, std::uint64_t records) {
        if (swept == 0 || swept - lastShown >= (64u << 20) || swept == total) {
            lastShown = swept;
            m_r.advance("Deep scan : " + std::to_string(swept >> 20) + " of " + std::to_string(total >> 20) +
                            " MiB swept  -  " + std::to_string(records) + " File Records found",
                        swept, total);
        }
        return !m_r.stopRequested();
    };
    m_volume->adviseSequential();
    // With concurrent reads allowed, only the reading moves to another thread: `found` and
    // `progress` are still called on this one, so the finder and the reporter need no lock.
    SweepFigures figures = sweepForRecords(*m_volume, m_ntfs->recordSize(), m_ntfs->bytesPerSector(),
                                           currentMftRanges(), m_volume->concurrentReads(), found, progress);
    // Also after a stopped sweep, and before listed() is read for either of the closing lines.
    m_lostFinder->finishLost();
    m_losses.unsweptBytes = figures.unreadableBytes;
    if (figures.torn)
        m_r.Log("Warning : " + std::to_string(figures.torn) +
                    " blocks outside the MFT begin as File Records but are torn or damaged : they are not listed.",
                Severity::Warning);
    if (figures.otherGeometry)
        m_r.Log(std::to_string(figures.otherGeometry) +
                    " File Records of another volume's geometry (an image held on this one, or an earlier format) "
                    "are not listed.",
                Severity::Info);
    if (capped) {
        m_losses.sweepCapped = true;
        m_r.Log("Warning : More than " + std::to_string(kMaxSweptRecords) +
                    " File Records lie outside the MFT : those past the first " + std::to_string(kMaxSweptRecords) +
                    " are not listed.",
                Severity::Warning);
    }
    if (figures.unreadableBytes)
        m_r.Log("Warning : " + std::to_string(figures.unreadableBytes) +
                    " Bytes of the volume could not be read (the first at byte offset " +
                    std::to_string(figures.firstUnreadable) + ") : File Records there are not listed.",
                Severity::Warning);
    // The records found so far stay listed.
    if (figures.stopped) {
        // Zero serves only as a mark here, not as a record number: run() then skips the carving
        // and returns Stopped.
        m_stoppedAt = 0;
        m_r.Log("Deep scan stopped : " + std::to_string(figures.sweptBytes) + " of " + std::to_string(total) +
                    " Bytes swept - Found " + std::to_string(m_lostFinder->listed()) + " Lost Entries",
                Severity::Warning);
        return;
    }
    m_r.Log("Deep scan : " + std::to_string(figures.records) + " File Records found outside the MFT - Found " +
                std::to_string(m_lostFinder->listed()) + " Lost Entries",
            Severity::Success);
}

// The clusters $Bitmap marks free (every cluster without it) that no listed file's record claims.
std::vector<std::pair<std::uint64_t, std::uint64_t>> Scan::freeSpace() {
    const std::uint64_t cluster = m_ntfs->bytesPerCluster();
    // Rounded down: a last part smaller than a cluster is not carved.
    const std::uint64_t clusters = m_volume->size() / cluster;
    // The bitmap covers the file system's clusters; what lies past them (a volume larger than its
    // file system) no file of it can hold.
    const ntfs::Geometry& g = m_ntfs->geometry();
    // Clusters from `ours` to `clusters` are not asked of the bitmap and so count as free. On a
    // volume of 1000 clusters with a file system of 990, the last 10 are carved unless a claim
    // covers them.
    const std::uint64_t ours = std::min(clusters, g.totalSectors * g.BytesPerSector / cluster);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;
    bool bitmapRead = false;
    if (m_bitmap) {
        // Asked a piece at a time, so that a part of it that cannot be read costs only its clusters
        // (taken as in use: nothing is carved where it cannot be told free).
        constexpr std::uint64_t kPiece = 1u << 22;
        // A piece is 4,194,304 clusters, or 512 KiB of bitmap; with 4 KiB clusters it stands for
        // 16 GiB of the volume.
        std::uint64_t unknown = 0;
        for (std::uint64_t first = 0; first < ours; first += kPiece) {
            const std::uint64_t count = std::min(kPiece, ours - first);
            auto allocated = m_bitmap->allocated(*m_volume, first, count);
            if (!allocated) {
                unknown += count;
                taken.emplace_back(first * cluster, (first + count) * cluster);
                continue;
            }
            bitmapRead = true;
            // The runs carry cluster numbers counted from the start of the volume, not of the
            // piece, so `first` is not added.
            for (const auto& [from, n] : *allocated)
                taken.emplace_back(from * cluster, (from + n) * cluster);
        }
        // Only for a bitmap read in part. One of which no piece could be read is treated below as
        // if there were none.
        if (unknown && bitmapRead) {
            m_losses.uncarvedBytes += unknown * cluster;
            m_r.Log("Warning : The volume's $Bitmap cannot be read for " + std::to_string(unknown) +
                        " clusters : they are not carved.",
                    Severity::Warning);
        }
        // Each piece was entered as in use when it failed; left there, those entries would cover
        // the file system and hardly anything would be carved.
        if (!bitmapRead)
            taken.clear();
    }
    // With no bitmap to mark them in use, the boot sector and the MFT must be entered by hand, or
    // carving would look for files inside the MFT itself.
    if (!bitmapRead) {
        m_r.Log("Warning : The volume's $Bitmap cannot be read : every cluster no File Record claims is carved, "
                "clusters in use among them.",
                Severity::Warning);
        taken.emplace_back(0, cluster); // the boot sector's
        for (const auto& range : currentMftRanges())
            taken.push_back(range);
    }
    // A cluster a file has a part of is that file's, up to its end.
    for (const auto& [first, end] : m_claims)
        taken.emplace_back(first / cluster * cluster, (end + cluster - 1) / cluster * cluster);
    // The claims are now in `taken`, rounded out to clusters: bytes 5000 to 9000 became 4096 to
    // 12,288 with 4 KiB clusters. The list can be large and its memory is given back here, so this
    // method gives a right answer only once in a scan.
    m_claims = {};
    // Once sorted by start, one walk finds the gaps although the ranges overlap. With [0, 8192),
    // [4096, 12288) and [20480, 24576) taken on a volume of 32,768 bytes, `at` goes to 8192,
    // 12,288 and 24,576, and the free space is [12288, 20480) and [24576, 32768).
    std::sort(taken.begin(), taken.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> space;
    std::uint64_t at = 0;
    const std::uint64_t end = clusters * cluster;
    for (const auto& [first, last] : taken) {
        // A claim from a damaged record can begin past the volume; the gap before it is cut at the
        // volume's end.
        if (first > at)
            space.emplace_back(at, std::min(first, end));
        // The larger of the two, as a range may lie wholly inside an earlier one and must not move
        // `at` back.
        at = std::max(at, last);
        if (at >= end)
            break;
    }
    if (at < end)
        space.emplace_back(at, end);
    // Each run costs its place in several lists: a bitmap of alternating bits (a hostile one)
    // cannot make them unbounded.
    if (space.size() > kMaxFreeRuns) {
        // The runs are in volume order, so what is dropped is everything from the first run past
        // the limit onward; its start is the offset logged.
        m_losses.carveCapped = true;
        m_r.Log("Warning : The free space lies in more than " + std::to_string(kMaxFreeRuns) +
                    " runs : carving stops at byte offset " + std::to_string(space[kMaxFreeRuns].first) + ".",
                Severity::Warning);
        space.resize(kMaxFreeRuns);
        // resize() alone would keep the memory of the dropped runs for the whole carving.
        space.shrink_to_fit();
    }
    return space;
}

// freeSpace() settles where to look, carveFreeSpace() finds the files there, and each becomes a
// row at once. It must run after the passes over the records, whose claims freeSpace() takes.
void Scan::carve() {
    CarveRequest request;
    request.space = freeSpace();
    request.clusterBytes = m_ntfs->bytesPerCluster();
    request.ahead = m_volume->concurrentReads();
    request.maxFiles = kMaxCarvedFiles;
    std::uint64_t free = 0;
    // This sum is the whole against which progress is measured: bytes of free space, not positions
    // on the volume.
    for (const auto& [first, end] : request.space)
        free += end - first;
    m_r.Log("Carving : " + std::to_string(free) + " Bytes of free space no File Record claims, in " +
                std::to_string(request.space.size()) + " runs...",
            Severity::Info);
    auto found = [&](const Carved& c) { m_r.addRow(carvedRow(c, request.clusterBytes)); };
    std::uint64_t lastShown = 0;
    // As in the sweep, the text is renewed every 64 MiB while a stop is heard on each call.
    auto progress = [&](std::uint64_t done, std::uint64_t files) {
        if (done == 0 || done - lastShown >= (64u << 20) || done == free) {
            lastShown = done;
            m_r.advance("Carving : " + std::to_string(done >> 20) + " of " + std::to_string(free >> 20) +
                            " MiB of free space  -  " + std::to_string(files) + " files found",
                        done, free);
        }
        return !m_r.stopRequested();
    };
    m_volume->adviseSequential();
    const CarveFigures figures = carveFreeSpace(*m_volume, request, found, progress);
    // Set before the stop is handled, so that run() counts the files found up to then.
    m_carved = figures.files;
    m_losses.uncarvedBytes = figures.unreadableBytes;
    if (figures.unreadableBytes)
        m_r.Log("Warning : " + std::to_string(figures.unreadableBytes) +
                    " Bytes of free space could not be read (the first at byte offset " +
                    std::to_string(figures.firstUnreadable) + ") : files there are not carved.",
                Severity::Warning);
    // Tested before `stopped`, as reaching the limit is not the user's stop: m_stoppedAt stays
    // empty and the outcome is still Completed.
    if (figures.capped) {
        m_losses.carveCapped = true;
        m_r.Log("Warning : More than " + std::to_string(kMaxCarvedFiles) + " files were carved : the carving stopped at " +
                    std::to_string(figures.carvedBytes) + " of " + std::to_string(free) + " Bytes of free space.",
                Severity::Warning);
    } else if (figures.stopped) {
        // A mark for run() to return Stopped, as in sweep(); the number itself is not used.
        m_stoppedAt = 0;
        m_r.Log("Carving stopped : " + std::to_string(figures.carvedBytes) + " of " + std::to_string(free) +
                    " Bytes of free space carved - Found " + std::to_string(figures.files) + " Carved Files",
                Severity::Warning);
        return;
    }
    m_r.Log("Carving : " + std::to_string(free) + " Bytes of free space carved - Found " +
                std::to_string(figures.files) + " Carved Files",
            Severity::Success);
}

// Reads nothing itself: the MFT was opened together with the volume, and this reports what was
// found, one fault after another. Each fault ends in failWith() or fail(), so the lines logged
// before it show how far the opening got. The result is Completed or BadMft.
ScanOutcome Scan::readMft() {
    const ntfs::MftOpening& mft = *m_ntfs->mft(); // opened with the boot sector, once the geometry was usable
    const std::uint64_t at = static_cast<std::uint64_t>(m_ntfs->geometry().MFTLocation);
    m_r.Log("MFT Data Read : " + bytesText(mft.bytesRead) + " Bytes", Severity::Detail);
    // Not a fault by itself: the mirror's copy serves in its place and the scan goes on, but with
    // record 0 counted as lost.
    if (mft.primaryFailure) {
        // Its own record is lost whatever the copy says: the result is not the whole MFT's.
        ++m_losses.unreadableRecords;
        m_losses.unreadableRanges = "0";
        m_r.Log("Warning : The MFT's first File Record cannot be used (" + mft.primaryFailure->message +
                    ", at byte offset " + std::to_string(mft.primaryFailure->offset.value_or(0)) + ") : its copy in $MFTMirr at offset " +
                    ntfs::locationText(mft.record0Location) + " is used instead.",
                Severity::Warning);
    }
    // The offset reported is that of the first byte not obtained: with the MFT at 1,048,576 and
    // 512 bytes read, 1,049,088.
    if (mft.fault == ntfs::MftFault::Unread) {
        const std::string& why = mft.error.message;
        return failWith(ScanOutcome::BadMft,
                        "Error : The MFT's first File Record cannot be read (" + why + ", at byte offset " +
                            std::to_string(at + mft.bytesRead) + ") : Unable to continue.",
                        "The MFT's first File Record cannot be read (" + why + ").\r\nUnable to continue.", mft.error);
    }
    if (mft.fault == ntfs::MftFault::Damaged) {
        const std::string& message = mft.error.message;
        return failWith(ScanOutcome::BadMft, "Error : " + message, message + "\r\n" + "Unable to continue.", mft.error);
    }
    m_r.Log("MFT Data FixedUp", Severity::Info);
    // Written only after the record has been read and fixed up, but before its $DATA is judged, so
    // that it can be examined when one of the faults below ends the scan.
    if (m_r.debugMode())
        writeDump("MFTFirstRecord.txt", mft.record0, "MFT File Written : ");

    // Without a non-resident $DATA there is nothing to say where the records are.
    if (mft.fault == ntfs::MftFault::NoData)
        return failWith(ScanOutcome::BadMft, "Error : The MFT has no usable $DATA attribute : Unable to continue.",
                        "The MFT has no usable $DATA attribute.\r\nUnable to continue.", mft.error);
    if (mft.fault == ntfs::MftFault::Unsupported) {
        // In a deep scan failWith() returns before it shows any box, so the empty box text is
        // never seen.
        if (m_request.deep)
            return failWith(ScanOutcome::BadMft, "Error : The MFT is sparse, encrypted or compressed : Unable to continue.",
                            "", mft.error);
        m_losses.failure = mft.error;
        m_r.tell(platform::Severity::Error, "The MFT is sparse, encrypted or compressed.\r\nUnable to continue.");
        m_r.Log("Error : The MFT is sparse, encrypted or compressed : Unable to continue.", Severity::Error);
        return fail(ScanOutcome::BadMft);
    }
    if (mft.fault == ntfs::MftFault::BadRunList)
        return failWith(ScanOutcome::BadMft,
                        "Error : The MFT's run list cannot be read (" + mft.error.message + ") : Unable to continue.",
                        "The MFT's run list cannot be read (" + mft.error.message + ").\r\nUnable to continue.",
                        mft.error);
    const ntfs::MftSize& size = m_ntfs->mftSize();
    // Noted before the size is judged, so that the losses hold it even when the scan ends here.
    m_losses.unscannedRecords = size.unscannedRecords;
    // The only failure here without an error of its own to pass on; failWith() then records an
    // empty one.
    if (!size.usable) {
        std::string detail = "MFT Size : " + std::to_string(size.clusters) + " Clusters";
        return failWith(ScanOutcome::BadMft, "Error : The MFT size cannot be used (" + detail + ") : Unable to continue.",
                        "The MFT size cannot be used (" + detail + ").\r\nUnable to continue.");
    }
    m_r.Log("MFT Size : " + std::to_string(size.clusters) + " Clusters", Severity::Info);
    m_r.Log("Number of Records : " + std::to_string(size.records), Severity::Info);
    m_r.setLabel(DriveLabel::Drive_MFTSizeLbl, "MFT Size : " + std::to_string(size.bytes) + " bytes");
    m_r.setLabel(DriveLabel::Drive_MFTRecordsCountLbl, "Number of Records : " + std::to_string(size.records));
    return ScanOutcome::Completed;
}

// The journal outlives the records of the files it saw deleted: read before the records, so
// that each deleted file's row has its deletion time when it is listed.
void Scan::readJournal() {
    auto journal = ntfs::readUsnJournal(*m_ntfs);
    if (!journal) {
        // m_journal stays null. scanRecords() still passes it to the finder, and the scan goes on.
        m_r.Log("Warning : The Change Journal ($UsnJrnl) cannot be read (" + journal.error().message +
                    ") : deletion times are not known.",
                Severity::Warning);
        return;
    }
    // The outer test told whether reading failed; this one tells whether there is a journal at
    // all.
    if (!*journal)
        return; // most volumes not made by Windows keep none: nothing to say
    const ntfs::UsnJournal& j = **journal;
    m_r.Log("Change Journal ($UsnJrnl, File Record " + std::to_string(j.record) + ") : " + std::to_string(j.records) +
                " records, " + std::to_string(j.deletions.size()) + " deletions",
            Severity::Info);
    // What could be read is still used; the warning only says that it is not everything.
    if (j.damagedPages || j.missingBytes)
        m_r.Log("Warning : The Change Journal could not be read whole (" + std::to_string(j.damagedPages) +
                    " damaged pages, " + std::to_string(j.missingBytes) + " Bytes unreadable) : some deletions may be "
                    "missing from it.",
                Severity::Warning);
    if (j.capped)
        m_r.Log("Warning : The Change Journal records more deletions than are kept : the latest are not used.",
                Severity::Warning);
    // Moved last: `j` refers to this same object, and the lines above read its figures from it.
    // Shared, so that the finder can hold it without a copy.
    m_journal = std::make_shared<const ntfs::UsnJournal>(std::move(**journal));
}

void Scan::openBitmap() {
    // The limit bounds how much of the bitmap is held in memory at once; on very large volumes it
    // is larger than that.
    auto bitmap = m_ntfs->clusterBitmap(kMaxLoadedBitmapBytes);
    if (!bitmap) {
        m_r.Log("Warning : The volume's $Bitmap cannot be read (" + bitmap.error().message +
                    ") : whether deleted files' clusters were reused is not known.",
                Severity::Warning);
        return;
    }
    // Shared by both finders and by freeSpace(). When it could not be opened it stays null, and
    // freeSpace() then takes every unclaimed cluster as free.
    m_bitmap = *bitmap;
}

// Sets up the finder, then feeds it the MFT's records from 16 on, in order. It returns nothing: a
// stop is left in m_stoppedAt, and the rows and counts are in m_finder.
void Scan::scanRecords() {
    // Both are kept by record number, and the numbers of an earlier scan held in the same state
    // mean other files here.
    m_state.PathCache.clear();
    m_state.extensionRecords.clear();
    m_state.extensionRecordsGathered = false;
    if (m_request.retrieveTree) {
        m_r.Log("Tree structure requested : Initializing data container...", Severity::Detail);
        m_state.PathCache.assign(static_cast<std::size_t>(m_ntfs->recordsCount()) + 1);
    } else {
        m_r.Log("No tree structure requested.", Severity::Detail);
    }
    m_r.listingStarted();
    const std::int64_t count = m_ntfs->recordsCount();
    m_r.Log("Scanning for deleted files, Please wait...", Severity::Info);
    m_r.progress("Analyzing File Record 16 out of " + std::to_string(count));

    // The finder's options are all set before the first record is given to it, so that the whole
    // pass runs under the same ones.
    m_finder.emplace(m_state, m_r, m_request.retrieveTree, m_bitmap, m_losses);
    m_finder->useJournal(m_journal);
    if (m_request.carve)
        m_finder->collectClaims(&m_claims);
    if (m_request.deep)
        m_finder->collectDirectories();
    // An explicit request for files missing today comes first; listing the files in use as lost is
    // done only without one, in a deep scan whose first MFT record had to come from the mirror.
    if (m_request.goneFromToday)
        m_finder->listInUseGoneFromToday(m_request.goneFromToday);
    else if (m_request.deep && m_ntfs->mft()->primaryFailure)
        m_finder->listInUseAsLost("in use, but the MFT's own first record is damaged: the volume will not mount");
    // The chunks are read on a thread of their own where the volume allows two readers; else
    // in turn with the parsing.
    m_volume->adviseSequential();
    // An MFT of 16 records or fewer gives an empty range: next() gives nothing at once and the
    // pass ends with no rows. The volume and the map are held by reference and belong to m_ntfs.
    RecordChunks mft(*m_volume, m_ntfs->mftMap(), m_ntfs->recordSize(), kFirstScannedRecord, count, kChunkBytes,
                     m_volume->concurrentReads());
    RecordSource& records = mft;
    const std::size_t recordSize = m_ntfs->recordSize();
    // While a chunk is awaited (retried record by record on a failing disk), the window stays
    // responsive and a stop is heard.
    std::int64_t awaited = kFirstScannedRecord;
    // Called on this thread while next() waits, so it may use the finder and the reporter. On a
    // stop, the first record of the awaited chunk is the first not examined: with 1024-byte
    // records, 1040 after the chunk that holds 16 to 1039.
    auto stillWanted = [&] {
        m_r.advance("Analyzing File Record " + std::to_string(awaited + 1) + " out of " + std::to_string(count) +
                        "  -  Found " + std::to_string(m_finder->listed()) + " Deleted Entries",
                    static_cast<std::uint64_t>(awaited), static_cast<std::uint64_t>(count));
        if (!m_r.stopRequested())
            return true;
        m_stoppedAt = awaited;
        return false;
    };
    // A null chunk means either the end or a wait given up; m_stoppedAt, set by stillWanted, tells
    // run() which.
    while (const RecordSource::Chunk* chunk = records.next(stillWanted)) {
        // Moved on before the chunk is examined, so that it is right when next() is called again.
        awaited = chunk->first + chunk->count;
        for (std::int64_t k = 0; k < chunk->count; ++k) {
            std::int64_t i = chunk->first + k;
            if (i % kProgressEvery == 0) {
                m_r.advance("Analyzing File Record " + std::to_string(i + 1) + " out of " + std::to_string(count) +
                                "  -  Found " + std::to_string(m_finder->listed()) + " Deleted Entries",
                            static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(count));
                if (m_r.stopRequested()) {
                    // Record `i` has not been examined yet, so the number is also how far the pass
                    // got.
                    m_stoppedAt = i;
                    return;
                }
            }
            std::span<std::uint8_t> record = chunk->bytes.subspan(static_cast<std::size_t>(k) * recordSize, recordSize);
            // A record that could not be read goes to the finder by number alone, as its bytes in
            // the chunk mean nothing.
            if (chunk->read[static_cast<std::size_t>(k)])
                m_finder->examine(static_cast<std::uint64_t>(i), record);
            else
                m_finder->unreadable(static_cast<std::uint64_t>(i));
        }
    }
}

} // namespace

ScanOutcome ScanBtnClick(const ScanRequest& request, ScanReporter& reporter, VolumeState& state,
                         platform::VolumeOpener& opener, ScanLosses* losses) {
    // Copied because the caller's request is const and `deep` may have to be changed; declared
    // before the scan, which keeps a reference to it.
    ScanRequest effective = request;
    effective.deep = effective.deep || effective.carve; // the records found outside the MFT claim their clusters
    Scan scan(effective, reporter, state, opener);
    ScanOutcome outcome = scan.run();
    // Filled in after a failed or stopped scan too, which is when the caller most needs it; null
    // when the caller does not want it.
    if (losses)
        *losses = scan.losses();
    return outcome;
}

} // namespace vandrel::scan
