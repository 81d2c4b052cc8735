// SPDX-License-Identifier: Apache-2.0
#include "scan/scan_engine.h"

#include "ntfs/attribute.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/format.h"
#include "ntfs/layout.h"
#include "ntfs/mft_open.h"
#include "ntfs/volume_label.h"
#include "platform/byte_reader.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "platform/text.h"
#include "scan/path_resolver.h"
#include "scan/record_chunks.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace vandrel::scan {

namespace {

using platform::Severity;
namespace layout = ntfs::layout;

// Records are read in chunks of about this many bytes; each record's bytes are the same as a
// read of its own would give. The reading is sequential and the system reads ahead of it, so a
// chunk need not be larger for the disk's sake, and one that stays in the cache is parsed faster.
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::int64_t kFirstScannedRecord = 16;
constexpr std::int64_t kProgressEvery = 256;
constexpr std::size_t kRangesNamed = 8;
const std::string kFixupPrefix = "Unable to Fixup the Update Sequence : Invalid Record Data : ";
// A volume of 16 TiB in 4 KiB clusters has a bitmap of 512 MiB; up to this much is read at once.
constexpr std::uint64_t kMaxLoadedBitmapBytes = 256ull << 20;
// Deleted records kept until the end of the pass (files spanning several records): past this, a
// damaged or hostile MFT cannot make the scan hold it all.
constexpr std::uint64_t kMaxKeptRecordBytes = 256ull << 20;

std::string bytesText(std::uint64_t n) {
    return std::to_string(n);
}

// What a record whose fix-up failed past its first block still says of itself: that block was
// checked and restored, so the name and size it holds are the record's own. Nothing when the
// first block is not known to be whole or names no file.
std::optional<std::string> heldByDamaged(std::span<const std::uint8_t> record, const ntfs::FixupFailure& failure,
                                         std::uint32_t bytesPerSector) {
    if (failure.kind != ntfs::FixupFailure::Kind::CorruptSector || failure.sector < 2)
        return std::nullopt;
    const std::size_t blocks = platform::ByteReader(record).u16or0(layout::record::kFixupCount) - 1u;
    const std::size_t stride = blocks * 512 == record.size() ? 512 : bytesPerSector;
    ntfs::FileAttributes attributes = ntfs::gatherAttributes(record.first(std::min(stride, record.size())), {});
    if (attributes.fileName.empty())
        return std::nullopt;
    std::string text = "\"" + ntfs::readFileName(attributes.fileName).name() + "\"";
    if (const ntfs::DataStream* data = attributes.stream(""))
        text += ", " + std::to_string(ntfs::listedDataSize(data->pieces.front())) + " Bytes";
    const bool deleted = ntfs::recordFlags(record) == layout::record::kFlagsDeletedFile;
    return (deleted ? "the deleted file " : "the file ") + text;
}

class Scan {
public:
    Scan(const ScanRequest& request, ScanReporter& reporter, VolumeState& state, platform::VolumeOpener& opener)
        : m_request(request), m_r(reporter), m_state(state), m_opener(opener) {}

    ScanOutcome run();
    const ScanLosses& losses() const { return m_losses; }

private:
    ScanOutcome fail(ScanOutcome outcome) {
        m_volume.reset();
        m_r.scanEnded(false);
        return outcome;
    }
    ScanOutcome failWith(ScanOutcome outcome, const std::string& logLine, const std::string& boxText,
                         platform::Error why = {}) {
        if (!m_losses.failure)
            m_losses.failure = std::move(why);
        m_r.Log(logLine, Severity::Error);
        m_r.tell(platform::Severity::Error, boxText);
        return fail(outcome);
    }
    void writeDump(const std::string& fileName, std::span<const std::uint8_t> bytes, const std::string& logPrefix) {
        platform::WriteOutcome written = m_r.writeDebugFile(fileName, bytes);
        m_r.Log(logPrefix + fileName + " (" + bytesText(written.bytesWritten) + " Bytes)", Severity::Detail);
    }
    ScanOutcome readMft();
    void openBitmap();
    void scanRecords();
    void examine(std::int64_t index, std::span<std::uint8_t> record, PathResolver& resolver);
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

    const ScanRequest& m_request;
    ScanReporter& m_r;
    VolumeState& m_state;
    platform::VolumeOpener& m_opener;
    std::unique_ptr<platform::Volume> m_volume;
    std::optional<ntfs::MftOpening> m_mft;
    std::uint64_t m_listed = 0;
    std::shared_ptr<ntfs::ClusterBitmap> m_bitmap;
    // Deleted base records with an attribute list, listed once every extension record is known.
    std::vector<Kept> m_withList;
    std::unordered_map<std::uint64_t, std::vector<Extension>> m_extensions; // by base record number
    std::uint64_t m_keptBytes = 0;
    bool m_budgetWarned = false;
    ScanLosses m_losses;
    void countUnreadable(std::uint64_t index);
    void countDamaged(std::uint64_t index, const std::string& why, std::optional<std::string> held);
    void reportLosses();
    // The first damaged records, each with what it held when that can still be read.
    std::vector<std::string> m_damagedNamed;
    std::uint64_t m_lastUnreadable = UINT64_MAX;
    // Records past the MFT's initialized size were never written: whatever their clusters hold
    // is not a lost record.
    std::uint64_t m_initializedRecords = UINT64_MAX;
    std::size_t m_rangesShown = 0;
    std::optional<std::int64_t> m_stoppedAt; // the first record the pass did not examine
};

ScanOutcome Scan::run() {
    const std::string& drive = m_request.drive;
    m_state.SelectedDrive = drive;
    m_state.PathRoot = m_request.pathRoot.empty() ? drive : m_request.pathRoot;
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
    m_volume = std::move(*opened);
    m_r.Log("Drive " + drive + "\\ Successfully Opened", Severity::Success);

    ntfs::BootSector bootSector = ntfs::readBootSector(*m_volume);
    const ntfs::TDynamicCharArray& boot = bootSector.bytes;
    std::size_t bootRead = bootSector.bytesRead;
    if (!bootSector.primaryProblem.empty())
        m_r.Log("Warning : The boot sector at offset 0 cannot be used (" + bootSector.primaryProblem +
                    ") : its backup copy at offset " + ntfs::locationText(bootSector.offset) + " is used instead.",
                Severity::Warning);
    ntfs::Geometry g = ntfs::parseGeometry(boot);
    // The label lives in record 3, so the MFT is opened here, once; what opening it found is
    // reported below, in its place among the geometry lines.
    std::optional<std::uint64_t> claimedSectors;
    if (ntfs::hasNtfsSignature(boot)) {
        claimedSectors = ntfs::fitToVolume(g, m_volume->size());
        if (!ntfs::geometryProblem(g))
            m_mft = ntfs::openMftAt(*m_volume, g);
    }
    m_r.setLabel(DriveLabel::Drive_NameLbl,
                 "Name : " + (m_mft && m_mft->opened() ? ntfs::volumeLabelFrom(*m_volume, m_mft->map, g.BytesPerSector)
                                                       : std::string("Unknown")));
    m_r.setLabel(DriveLabel::Drive_SerialLbl, "Serial : " + ntfs::serialText(g.serial));
    m_r.Log("Boot Sequence Data Read : " + bytesText(bootRead) + " Bytes", Severity::Detail);

    // A boot sector that cannot be read says nothing of what the volume is.
    if (bootSector.readError && bootSector.offset == 0) {
        std::string why = std::strerror(bootSector.readError);
        return failWith(ScanOutcome::OpenFailed,
                        "Error : The boot sector cannot be read (" + why + ", at byte offset 0) : Unable to continue.",
                        "The boot sector cannot be read (" + why + ").\r\nUnable to continue.",
                        platform::Error{bootSector.readError, why, platform::ErrorKind::Io, 0});
    }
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
        ntfs::TDynamicCharArray dump(layout::boot::kSize, 0);
        std::size_t got = m_volume->readAt(0, dump);
        dump.resize(got);
        writeDump("BootSequence.txt", dump, "Boot Sequence File Written : ");
    }

    m_state.BytesPerSector = g.BytesPerSector;
    m_state.SectorsPerCluster = g.SectorsPerCluster;
    m_state.BytesPerCluster = g.BytesPerCluster;
    m_state.BytesPerFileRecord = g.BytesPerFileRecord;
    m_state.MFTLocation = g.MFTLocation;
    if (auto claimed = claimedSectors)
        m_r.Log("Warning : The boot sector gives " + std::to_string(*claimed) + " sectors; the volume holds " +
                    std::to_string(g.totalSectors) + ", which are used instead.",
                Severity::Warning);
    m_r.Log("Bytes Per Sector : " + std::to_string(g.BytesPerSector), Severity::Detail);
    m_r.Log("Sectors Per Cluster : " + std::to_string(g.SectorsPerCluster), Severity::Detail);
    m_r.Log("Bytes Per Cluster : " + std::to_string(g.BytesPerCluster), Severity::Detail);
    m_r.setLabel(DriveLabel::Drive_SizeLbl, "Size : " + std::to_string(ntfs::volumeSizeBytes(g)) + " bytes");
    m_r.Log("Bytes Per File Record : " + std::to_string(g.BytesPerFileRecord), Severity::Detail);
    std::string mftLocation = "MFT Location : " + ntfs::locationText(static_cast<std::uint64_t>(g.MFTLocation));
    m_r.Log(mftLocation, Severity::Info);
    m_r.setLabel(DriveLabel::Drive_MFTLocationLbl, mftLocation);

    if (auto problem = ntfs::geometryProblem(g))
        return failWith(ScanOutcome::UnusableGeometry,
                        "Error : The volume geometry cannot be used (" + *problem + ") : Unable to continue.",
                        "The volume geometry cannot be used (" + *problem + ").\r\nUnable to continue.",
                        platform::Error{0, *problem, platform::ErrorKind::Corrupt, bootSector.offset});

    ScanOutcome mft = readMft();
    if (mft != ScanOutcome::Completed)
        return mft;
    if (m_request.stopAfterSizing)
        return fail(ScanOutcome::Completed);
    openBitmap();
    scanRecords();
    listGathered();
    // Records past the budget were not kept, nor those a stopped pass did not reach: a recovery
    // must look for itself then.
    m_state.extensionRecordsGathered = !m_budgetWarned && !m_stoppedAt;
    if (m_stoppedAt) {
        m_r.Log("Scan stopped : " + std::to_string(*m_stoppedAt) + " of " + std::to_string(m_state.RecordsCount) +
                    " File Records Analyzed - Found " + std::to_string(m_listed) + " Deleted Entries",
                Severity::Warning);
        reportLosses();
        m_volume.reset();
        m_r.scanEnded(m_listed > 0);
        return ScanOutcome::Stopped;
    }

    m_r.Log("All File Records Analyzed (" + std::to_string(m_state.RecordsCount) + ") - Found " +
                std::to_string(m_listed) + " Deleted Entries",
            Severity::Success);
    reportLosses();
    m_volume.reset();
    m_r.scanEnded(m_listed > 0);
    return ScanOutcome::Completed;
}

ScanOutcome Scan::readMft() {
    ntfs::MftOpening& mft = *m_mft; // opened with the boot sector, once the geometry was usable
    const std::uint64_t at = static_cast<std::uint64_t>(m_state.MFTLocation);
    m_r.Log("MFT Data Read : " + bytesText(mft.bytesRead) + " Bytes", Severity::Detail);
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
    if (m_r.debugMode())
        writeDump("MFTFirstRecord.txt", mft.record0, "MFT File Written : ");

    // Without a non-resident $DATA there is nothing to say where the records are.
    if (mft.fault == ntfs::MftFault::NoData)
        return failWith(ScanOutcome::BadMft, "Error : The MFT has no usable $DATA attribute : Unable to continue.",
                        "The MFT has no usable $DATA attribute.\r\nUnable to continue.", mft.error);
    if (mft.fault == ntfs::MftFault::Unsupported) {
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
    const std::uint32_t recordSize = m_state.BytesPerFileRecord;
    const ntfs::DataAttribute& mftData = mft.data;
    const ntfs::MftLayout& layout = mft.layout;
    m_state.mftMap = std::move(mft.map);
    m_state.clusterBitmap.reset();

    // The last VCN is inclusive: its cluster holds records too. A fragmented MFT continues in
    // extension records; its size runs to the last of their VCNs.
    std::uint64_t lastVcn = layout.extensionPieces > 0 ? layout.lastVcn : mftData.lastVcn;
    std::int64_t clusters = static_cast<std::int64_t>(lastVcn - mftData.firstVcn);
    if (clusters >= 0 && clusters < INT64_MAX)
        ++clusters;
    m_state.MFTSizeClusters = clusters;
    std::int64_t mftBytes = 0;
    // Records lie only where the MFT's runs meet the volume, and there are never more than the
    // volume has room for: a run claiming more clusters than exist is scanned as far as it is real.
    const std::uint64_t real = std::min<std::uint64_t>(m_volume->size(), m_state.mftMap.endOnVolume(m_volume->size()));
    const bool sized = clusters >= 0 && !__builtin_mul_overflow(clusters, std::int64_t{m_state.BytesPerCluster}, &mftBytes);
    if (sized && static_cast<std::uint64_t>(mftBytes) > real && real >= recordSize) {
        std::uint64_t claimed = static_cast<std::uint64_t>(mftBytes) / recordSize;
        mftBytes = static_cast<std::int64_t>(real / recordSize * recordSize);
        m_losses.unscannedRecords = claimed - static_cast<std::uint64_t>(mftBytes) / recordSize;
    }
    if (!sized || static_cast<std::uint64_t>(mftBytes) > real) {
        std::string detail = "MFT Size : " + std::to_string(clusters) + " Clusters";
        return failWith(ScanOutcome::BadMft, "Error : The MFT size cannot be used (" + detail + ") : Unable to continue.",
                        "The MFT size cannot be used (" + detail + ").\r\nUnable to continue.");
    }
    m_state.RecordsCount = mftBytes / recordSize;
    m_initializedRecords = mftData.initializedSize / recordSize;
    m_r.Log("MFT Size : " + std::to_string(m_state.MFTSizeClusters) + " Clusters", Severity::Info);
    m_r.Log("Number of Records : " + std::to_string(m_state.RecordsCount), Severity::Info);
    m_r.setLabel(DriveLabel::Drive_MFTSizeLbl, "MFT Size : " + std::to_string(mftBytes) + " bytes");
    m_r.setLabel(DriveLabel::Drive_MFTRecordsCountLbl, "Number of Records : " + std::to_string(m_state.RecordsCount));
    return ScanOutcome::Completed;
}

void Scan::countUnreadable(std::uint64_t index) {
    ++m_losses.unreadableRecords;
    // Consecutive records make one range; the first few ranges are named.
    if (m_lastUnreadable != UINT64_MAX && index == m_lastUnreadable + 1) {
        if (m_rangesShown <= kRangesNamed) {
            std::string& text = m_losses.unreadableRanges;
            std::size_t dash = text.rfind('-'), comma = text.rfind(", ");
            if (dash != std::string::npos && (comma == std::string::npos || dash > comma))
                text.erase(dash);
            text += "-" + std::to_string(index);
        }
    } else if (++m_rangesShown <= kRangesNamed) {
        m_losses.unreadableRanges += (m_losses.unreadableRanges.empty() ? "" : ", ") + std::to_string(index);
    } else if (m_rangesShown == kRangesNamed + 1) {
        m_losses.unreadableRanges += ", ...";
    }
    m_lastUnreadable = index;
}

void Scan::countDamaged(std::uint64_t index, const std::string& why, std::optional<std::string> held) {
    ++m_losses.damagedRecords;
    if (held && m_damagedNamed.size() < kRangesNamed)
        m_damagedNamed.push_back("Warning : File Record " + std::to_string(index) + " (" + why + ") held " + *held +
                                 " : it is not listed.");
}

void Scan::reportLosses() {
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

void Scan::openBitmap() {
    auto bitmap = ntfs::ClusterBitmap::open(*m_volume, m_state.mftMap, m_state.BytesPerSector, m_state.BytesPerCluster);
    if (!bitmap) {
        m_r.Log("Warning : The volume's $Bitmap cannot be read (" + bitmap.error().message +
                    ") : whether deleted files' clusters were reused is not known.",
                Severity::Warning);
        return;
    }
    m_bitmap = std::make_shared<ntfs::ClusterBitmap>(std::move(*bitmap));
    // One read for the whole scan; a bitmap too large to hold is asked piece by piece instead.
    m_bitmap->load(*m_volume, kMaxLoadedBitmapBytes);
    m_state.clusterBitmap = m_bitmap;
}

void Scan::scanRecords() {
    m_state.PathCache.clear();
    m_state.extensionRecords.clear();
    m_state.extensionRecordsGathered = false;
    if (m_request.retrieveTree) {
        m_r.Log("Tree structure requested : Initializing data container...", Severity::Detail);
        m_state.PathCache.assign(static_cast<std::size_t>(m_state.RecordsCount) + 1);
    } else {
        m_r.Log("No tree structure requested.", Severity::Detail);
    }
    m_r.listingStarted();
    const std::int64_t count = m_state.RecordsCount;
    m_r.Log("Scanning for deleted files, Please wait...", Severity::Info);
    m_r.progress("Analyzing File Record 16 out of " + std::to_string(count));

    PathResolver resolver(m_state, m_opener);
    // The chunks are read on a handle of their own, on a thread of its own; without a second
    // handle they are read in turn with the parsing, as before.
    auto readerHandle = m_opener.open(m_request.drive);
    platform::Volume& chunkVolume = readerHandle ? **readerHandle : *m_volume;
    chunkVolume.adviseSequential();
    RecordChunks chunks(chunkVolume, m_state.mftMap, m_state.BytesPerFileRecord, kFirstScannedRecord, count,
                        kChunkBytes, static_cast<bool>(readerHandle));
    const std::size_t recordSize = m_state.BytesPerFileRecord;
    // While a chunk is awaited (retried record by record on a failing disk), the window stays
    // responsive and a stop is heard.
    std::int64_t awaited = kFirstScannedRecord;
    auto stillWanted = [&] {
        m_r.advance("Analyzing File Record " + std::to_string(awaited + 1) + " out of " + std::to_string(count) +
                        "  -  Found " + std::to_string(m_listed) + " Deleted Entries",
                    static_cast<std::uint64_t>(awaited), static_cast<std::uint64_t>(count));
        if (!m_r.stopRequested())
            return true;
        m_stoppedAt = awaited;
        return false;
    };
    while (const RecordChunks::Chunk* chunk = chunks.next(stillWanted)) {
        awaited = chunk->first + chunk->count;
        for (std::int64_t k = 0; k < chunk->count; ++k) {
            std::int64_t i = chunk->first + k;
            if (i % kProgressEvery == 0) {
                m_r.advance("Analyzing File Record " + std::to_string(i + 1) + " out of " + std::to_string(count) +
                                "  -  Found " + std::to_string(m_listed) + " Deleted Entries",
                            static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(count));
                if (m_r.stopRequested()) {
                    m_stoppedAt = i;
                    return;
                }
            }
            std::span<std::uint8_t> record = chunk->bytes.subspan(static_cast<std::size_t>(k) * recordSize, recordSize);
            if (!chunk->read[static_cast<std::size_t>(k)]) {
                if (static_cast<std::uint64_t>(i) < m_initializedRecords)
                    countUnreadable(static_cast<std::uint64_t>(i));
                if (m_r.showWarnings())
                    m_r.Log("Warning : File Record " + std::to_string(i + 1) + " out of " + std::to_string(count) +
                                " : Unable to read the whole File Record",
                            Severity::Warning);
                continue;
            }
            examine(i, record, resolver);
        }
    }
}

void Scan::examine(std::int64_t index, std::span<std::uint8_t> record, PathResolver& resolver) {
    if (auto failure = ntfs::fixupRecord(record, m_state.BytesPerSector)) {
        // Never-used records are blank; anything else that is no valid record was one, or held
        // one, and is damaged.
        if (static_cast<std::uint64_t>(index) < m_initializedRecords &&
            std::any_of(record.begin(), record.end(), [](std::uint8_t b) { return b != 0; }))
            countDamaged(static_cast<std::uint64_t>(index), failure->message().substr(kFixupPrefix.size()),
                         heldByDamaged(record, *failure, m_state.BytesPerSector));
        if (m_r.showWarnings())
            m_r.Log("Warning : File Record " + std::to_string(index + 1) + " out of " +
                        std::to_string(m_state.RecordsCount) + " : " + failure->message(),
                    Severity::Warning);
        return;
    }
    if (ntfs::recordFlags(record) != layout::record::kFlagsDeletedFile)
        return;
    const std::uint64_t n = static_cast<std::uint64_t>(index);
    if (std::uint64_t base = ntfs::baseReference(record)) {
        // Its base may come later in the pass: kept until the end.
        std::uint64_t baseIndex = base & layout::kRecordNumberMask;
        Extension extension{n, static_cast<std::uint16_t>(base >> 48), {}};
        if (baseIndex != n && keep(extension.bytes, record)) {
            m_extensions[baseIndex].push_back(std::move(extension));
            m_state.extensionRecords[baseIndex].push_back(n);
        }
        return;
    }
    ntfs::FileAttributes attributes = ntfs::gatherAttributes(record, {});
    if (!attributes.attributeList.empty()) {
        Kept kept{n, {}};
        if (keep(kept.bytes, record)) {
            m_withList.push_back(std::move(kept));
            return;
        }
    }
    listFile(n, record, attributes, resolver);
}

bool Scan::keep(std::vector<std::uint8_t>& into, std::span<const std::uint8_t> record) {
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

std::optional<ClusterReuse> Scan::reuseOf(const ntfs::DataStream& stream, std::uint64_t& size) {
    if (stream.resident())
        return ClusterReuse{};
    auto assembled = ntfs::assembleStream(stream, m_state.BytesPerCluster);
    if (!assembled)
        return std::nullopt;
    size = assembled->sizes.dataSize;
    if (!m_bitmap) {
        ++m_losses.reuseUnknownFiles;
        return std::nullopt;
    }
    ClusterReuse reuse;
    const std::uint64_t volumeClusters = m_volume->size() / m_state.BytesPerCluster;
    std::uint64_t vcn = 0;
    const std::uint64_t usedClusters = (size + m_state.BytesPerCluster - 1) / m_state.BytesPerCluster;
    for (const ntfs::Run& run : assembled->runs) {
        if (vcn >= usedClusters)
            break;
        std::uint64_t clusters = std::min(run.clusters, usedClusters - vcn);
        vcn += clusters;
        if (run.lcn < 0)
            continue;
        std::uint64_t first = static_cast<std::uint64_t>(run.lcn);
        if (first >= volumeClusters)
            continue;
        clusters = std::min(clusters, volumeClusters - first);
        auto used = m_bitmap->countAllocated(*m_volume, first, clusters);
        if (!used) {
            ++m_losses.reuseUnknownFiles;
            return std::nullopt;
        }
        reuse.clusters += clusters;
        reuse.reused += *used;
    }
    return reuse;
}

void Scan::listFile(std::uint64_t index, ntfs::Bytes base, std::span<const ntfs::Bytes> extensions,
                    PathResolver& resolver, std::optional<LostBase> lostBase) {
    listFile(index, base, ntfs::gatherAttributes(base, extensions), resolver, lostBase, extensions);
}

void Scan::listFile(std::uint64_t index, ntfs::Bytes base, const ntfs::FileAttributes& attributes,
                    PathResolver& resolver, std::optional<LostBase> lostBase,
                    std::span<const ntfs::Bytes> extensions) {
    // What is left of a file without its base record is worth listing for its data alone, and
    // so is a file whose name went with a record some drivers empty on deletion (the extension
    // record that held $FILE_NAME).
    const bool nameless = !lostBase && attributes.fileName.empty() && !attributes.standard.empty();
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
    const bool cut = streams.size() < attributes.streams.size();
    if (streams.empty()) {
        if (attributes.damaged || cut)
            countDamaged(index, cut ? "its $DATA attribute is cut short" : "its attributes are damaged", std::nullopt);
        return;
    }
    FoundFile file;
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
        if (m_request.retrieveTree) {
            ResolvedPath resolved = resolver.resolve(fileName.parentReference);
            file.path = resolved.path + "\\";
            file.pathConfidence = resolved.confidence;
        }
    }
    if (file.path.empty())
        file.path = "*\\";
    ntfs::StandardInformation times = ntfs::readStandardInformation(attributes.standard);
    file.recordIndex = index;
    file.location = m_state.mftMap.recordLocation(index).value_or(0);
    file.sequence = ntfs::recordSequence(base.empty() ? extensions.front() : base);
    file.times = times.times();
    file.attributes = times.fileAttributes;
    if (lostBase)
        file.note += std::string(file.note.empty() ? "" : "; ") + "extension records of File Record " +
                     std::to_string(lostBase->index) +
                     (lostBase->damaged ? ", which is damaged" : ", which belongs to another file now");
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const ntfs::DataStream& stream = *streams[i];
        FoundFile row = i + 1 == streams.size() ? std::move(file) : file;
        row.stream = stream.name;
        row.name = stream.name.empty() ? name : name + ":" + stream.name;
        row.size = ntfs::listedDataSize(stream.pieces.front());
        row.allocatedSize = ntfs::allocatedSize(stream.pieces.front());
        row.reuse = reuseOf(stream, row.size);
        m_r.addRow(row);
        ++m_listed;
    }
}

// Files whose attributes span several records, once the pass has seen every extension record;
// then the extension records whose base record is no longer theirs, as files of their own.
void Scan::listGathered() {
    PathResolver resolver(m_state, m_opener);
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
        if (!extensions.empty())
            claimed.insert(kept.index);
        listFile(kept.index, kept.bytes, extensions, resolver);
    }

    std::vector<std::uint64_t> orphans;
    for (auto& [base, extensions] : m_extensions)
        if (!claimed.count(base))
            orphans.push_back(base);
    std::sort(orphans.begin(), orphans.end());
    std::vector<std::uint8_t> record(m_state.BytesPerFileRecord);
    for (std::uint64_t base : orphans) {
        // A deleted base record listed on its own: its extensions add nothing it names.
        bool damaged = false;
        if (m_state.mftMap.readRecord(*m_volume, base, record)) {
            damaged = ntfs::fixupRecord(record, m_state.BytesPerSector).has_value();
            if (!damaged && ntfs::recordFlags(record) == layout::record::kFlagsDeletedFile &&
                ntfs::baseReference(record) == 0 && !extensionsOf(base, ntfs::recordSequence(record)).empty())
                continue;
        }
        std::vector<Extension>& group = m_extensions[base];
        std::sort(group.begin(), group.end(), [](const Extension& x, const Extension& y) { return x.index < y.index; });
        std::vector<ntfs::Bytes> views;
        for (Extension& e : group)
            views.push_back(e.bytes);
        listFile(group.front().index, {}, views, resolver, LostBase{base, damaged});
    }
}

} // namespace

std::uint32_t ClusterReuse::percent() const {
    if (reused == 0 || clusters == 0)
        return 0;
    if (reused >= clusters)
        return 100;
    auto share = static_cast<std::uint32_t>(reused * 100 / clusters);
    return std::clamp<std::uint32_t>(share, 1, 99);
}

ScanOutcome ScanBtnClick(const ScanRequest& request, ScanReporter& reporter, VolumeState& state,
                         platform::VolumeOpener& opener, ScanLosses* losses) {
    Scan scan(request, reporter, state, opener);
    ScanOutcome outcome = scan.run();
    if (losses)
        *losses = scan.losses();
    return outcome;
}

} // namespace vandrel::scan
