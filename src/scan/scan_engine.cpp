#include "scan/scan_engine.h"

#include "ntfs/attribute.h"
#include "ntfs/boot_sector.h"
#include "ntfs/data_runs.h"
#include "ntfs/fixup.h"
#include "ntfs/format.h"
#include "ntfs/layout.h"
#include "ntfs/mft_layout.h"
#include "ntfs/volume_label.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "scan/path_resolver.h"

#include <algorithm>

namespace vandrel {

namespace {

using C = LogColour;
namespace layout = ntfs::layout;

// Records are read in chunks of about this many bytes; each record's bytes are the same as a
// read of its own would give.
constexpr std::size_t kChunkBytes = 1 << 20;
constexpr std::int64_t kFirstScannedRecord = 16;
constexpr std::int64_t kProgressEvery = 256;

std::string bytesText(std::uint64_t n) {
    return std::to_string(n);
}

class Scan {
public:
    Scan(const ScanRequest& request, ScanReporter& reporter, VolumeState& state, VolumeOpener& opener)
        : m_request(request), m_r(reporter), m_state(state), m_opener(opener) {}

    ScanOutcome run();

private:
    ScanOutcome fail(ScanOutcome outcome) {
        m_volume.reset();
        m_r.ChangeUIEnableStatus(true, false);
        return outcome;
    }
    ScanOutcome failWith(ScanOutcome outcome, const std::string& logLine, const std::string& boxText) {
        m_r.Log(logLine, C::clRed);
        m_r.showBox(BoxIcon::Error, boxText);
        return fail(outcome);
    }
    void writeDump(const std::string& fileName, std::span<const std::uint8_t> bytes, const std::string& logPrefix) {
        WriteOutcome written = writeWholeFile(m_r.debugDirectory() + fileName, bytes);
        m_r.Log(logPrefix + fileName + " (" + bytesText(written.bytesWritten) + " Bytes)", C::clBlue);
    }
    ScanOutcome readMft();
    void scanRecords();
    void examine(std::int64_t index, std::span<std::uint8_t> record, PathResolver& resolver);

    const ScanRequest& m_request;
    ScanReporter& m_r;
    VolumeState& m_state;
    VolumeOpener& m_opener;
    std::unique_ptr<Volume> m_volume;
    std::uint64_t m_listed = 0;
};

ScanOutcome Scan::run() {
    const std::string& drive = m_request.drive;
    m_state.SelectedDrive = drive;
    if (drive.empty()) {
        m_r.showBox(BoxIcon::Error, "No Drive Detected !\r\nUnable to continue.");
        return ScanOutcome::NoDrive;
    }
    std::string gathering = "Gathering Information concerning the drive " + drive + "\\ ...";
    m_r.Log(gathering, C::clBlack);
    m_r.setLabel(DriveLabel::LogLbl, gathering);
    m_r.ChangeUIEnableStatus(false, true);

    auto opened = m_opener.open(drive);
    if (!opened) {
        std::string code = std::to_string(opened.error().code);
        const std::string& why = opened.error().message;
        return failWith(ScanOutcome::OpenFailed, "Invalid Handle Value : Error " + code + " : " + why,
                        "Invalid Handle Value \r\n Error " + code + "\r\n" + why);
    }
    m_volume = std::move(*opened);
    m_r.Log("Drive " + drive + "\\ Successfully Opened", C::clGreen);

    if (m_r.debugMode()) {
        TDynamicCharArray dump(layout::boot::kSize, 0);
        std::size_t got = m_volume->readAt(0, dump);
        dump.resize(got);
        writeDump("BootSequence.txt", dump, "Boot Sequence File Written : ");
    }

    ntfs::BootSector bootSector = ntfs::readBootSector(*m_volume);
    const TDynamicCharArray& boot = bootSector.bytes;
    std::size_t bootRead = bootSector.bytesRead;
    if (!bootSector.primaryProblem.empty())
        m_r.Log("Warning : The boot sector at offset 0 cannot be used (" + bootSector.primaryProblem +
                    ") : its backup copy at offset " + locationText(bootSector.offset) + " is used instead.",
                C::clMaroon);
    m_r.setLabel(DriveLabel::Drive_NameLbl, "Name : " + ntfs::volumeLabelOf(*m_volume));
    ntfs::Geometry g = ntfs::parseGeometry(boot);
    m_r.setLabel(DriveLabel::Drive_SerialLbl, "Serial : " + ntfs::serialText(g.serial));
    m_r.Log("Boot Sequence Data Read : " + bytesText(bootRead) + " Bytes", C::clBlue);

    if (!ntfs::hasNtfsSignature(boot)) {
        m_r.showBox(BoxIcon::Error, "This is not a NTFS disk !\r\nUnable to continue.");
        m_r.Log("Error : This is not a NTFS disk !", C::clRed);
        return fail(ScanOutcome::NotNtfs);
    }
    m_r.Log("This is a NTFS disk.", C::clGreen);

    m_state.BytesPerSector = g.BytesPerSector;
    m_state.SectorsPerCluster = g.SectorsPerCluster;
    m_state.BytesPerCluster = g.BytesPerCluster;
    m_state.BytesPerFileRecord = g.BytesPerFileRecord;
    m_state.MFTLocation = g.MFTLocation;
    if (auto claimed = ntfs::fitToVolume(g, m_volume->size()))
        m_r.Log("Warning : The boot sector gives " + std::to_string(*claimed) + " sectors; the volume holds " +
                    std::to_string(g.totalSectors) + ", which are used instead.",
                C::clMaroon);
    m_r.Log("Bytes Per Sector : " + std::to_string(g.BytesPerSector), C::clBlue);
    m_r.Log("Sectors Per Cluster : " + std::to_string(g.SectorsPerCluster), C::clBlue);
    m_r.Log("Bytes Per Cluster : " + std::to_string(g.BytesPerCluster), C::clBlue);
    m_r.setLabel(DriveLabel::Drive_SizeLbl, "Size : " + std::to_string(ntfs::volumeSizeBytes(g)) + " bytes");
    m_r.Log("Bytes Per File Record : " + std::to_string(g.BytesPerFileRecord), C::clBlue);
    std::string mftLocation = "MFT Location : " + locationText(static_cast<std::uint64_t>(g.MFTLocation));
    m_r.Log(mftLocation, C::clBlack);
    m_r.setLabel(DriveLabel::Drive_MFTLocationLbl, mftLocation);

    if (auto problem = ntfs::geometryProblem(g))
        return failWith(ScanOutcome::UnusableGeometry,
                        "Error : The volume geometry cannot be used (" + *problem + ") : Unable to continue.",
                        "The volume geometry cannot be used (" + *problem + ").\r\nUnable to continue.");

    ScanOutcome mft = readMft();
    if (mft != ScanOutcome::Completed)
        return mft;
    if (m_request.stopAfterSizing)
        return fail(ScanOutcome::Completed);
    scanRecords();

    m_r.Log("All File Records Analyzed (" + std::to_string(m_state.RecordsCount) + ") - Found " +
                std::to_string(m_listed) + " Deleted Entries",
            C::clGreen);
    m_r.processMessages();
    if (m_listed > 0)
        m_r.setHeaderFixed();
    m_r.ChangeUIEnableStatus(true, false);
    m_volume.reset();
    return ScanOutcome::Completed;
}

ScanOutcome Scan::readMft() {
    const std::uint32_t recordSize = m_state.BytesPerFileRecord;
    TDynamicCharArray record(recordSize, 0);
    std::size_t got = m_volume->readAt(static_cast<std::uint64_t>(m_state.MFTLocation), record);
    m_r.Log("MFT Data Read : " + bytesText(got) + " Bytes", C::clBlue);
    if (auto failure = ntfs::fixupRecord(record, m_state.BytesPerSector)) {
        std::string message = failure->message();
        return failWith(ScanOutcome::BadMft, "Error : " + message, message + "\r\n" + "Unable to continue.");
    }
    m_r.Log("MFT Data FixedUp", C::clBlack);
    if (m_r.debugMode())
        writeDump("MFTFirstRecord.txt", record, "MFT File Written : ");

    auto data = ntfs::findAttribute(record, layout::attr::kData, false);
    ntfs::DataAttribute mftData = ntfs::readDataAttribute(data);
    // Without a non-resident $DATA there is nothing to say where the records are.
    if (data.empty() || mftData.nonResidentFlag != 1)
        return failWith(ScanOutcome::BadMft,
                        "Error : The MFT has no usable $DATA attribute : Unable to continue.",
                        "The MFT has no usable $DATA attribute.\r\nUnable to continue.");
    if (mftData.flags == layout::attr::kFlagSparse || mftData.flags == layout::attr::kFlagEncrypted ||
        mftData.flags == layout::attr::kFlagCompressed) {
        m_r.showBox(BoxIcon::Error, "The MFT is sparse, encrypted or compressed.\r\nUnable to continue.");
        m_r.Log("Error : The MFT is sparse, encrypted or compressed : Unable to continue.", C::clRed);
        return fail(ScanOutcome::BadMft);
    }
    auto layout = ntfs::readMftLayout(*m_volume, record, data, m_state.BytesPerSector, m_state.BytesPerCluster,
                                      recordSize);
    if (!layout)
        return failWith(ScanOutcome::BadMft,
                        "Error : The MFT's run list cannot be read (" + layout.error().message + ") : Unable to continue.",
                        "The MFT's run list cannot be read (" + layout.error().message + ").\r\nUnable to continue.");
    m_state.mftMap = ntfs::MftMap::fromRuns(layout->runs, m_state.BytesPerCluster, recordSize);
    m_state.clusterBitmap.reset();

    // The last VCN is inclusive: its cluster holds records too. A fragmented MFT continues in
    // extension records; its size runs to the last of their VCNs.
    std::uint64_t lastVcn = layout->extensionPieces > 0 ? layout->lastVcn : mftData.lastVcn;
    std::int64_t clusters = static_cast<std::int64_t>(lastVcn - mftData.firstVcn);
    if (clusters >= 0 && clusters < INT64_MAX)
        ++clusters;
    m_state.MFTSizeClusters = clusters;
    std::int64_t mftBytes = 0;
    if (clusters < 0 || __builtin_mul_overflow(clusters, std::int64_t{m_state.BytesPerCluster}, &mftBytes) ||
        static_cast<std::uint64_t>(mftBytes) > std::max<std::uint64_t>(m_volume->size(), m_state.mftMap.mappedBytes())) {
        std::string detail = "MFT Size : " + std::to_string(clusters) + " Clusters";
        return failWith(ScanOutcome::BadMft, "Error : The MFT size cannot be used (" + detail + ") : Unable to continue.",
                        "The MFT size cannot be used (" + detail + ").\r\nUnable to continue.");
    }
    m_state.RecordsCount = mftBytes / recordSize;
    m_r.Log("MFT Size : " + std::to_string(m_state.MFTSizeClusters) + " Clusters", C::clBlack);
    m_r.Log("Number of Records : " + std::to_string(m_state.RecordsCount), C::clBlack);
    m_r.setLabel(DriveLabel::Drive_MFTSizeLbl, "MFT Size : " + std::to_string(mftBytes) + " bytes");
    m_r.setLabel(DriveLabel::Drive_MFTRecordsCountLbl, "Number of Records : " + std::to_string(m_state.RecordsCount));
    return ScanOutcome::Completed;
}

void Scan::scanRecords() {
    m_state.PathCache.clear();
    if (m_request.retrieveTree) {
        m_r.Log("Tree structure requested : Initializing data container...", C::clBlue);
        m_state.PathCache.assign(static_cast<std::size_t>(m_state.RecordsCount) + 1, std::string());
    } else {
        m_r.Log("No tree structure requested.", C::clBlue);
    }
    m_r.clearRows();
    m_r.resetSortToOffset();
    const std::int64_t count = m_state.RecordsCount;
    m_r.Log("Scanning for deleted files, Please wait...", C::clBlack);
    m_r.setLabel(DriveLabel::LogLbl, "Analyzing File Record 16 out of " + std::to_string(count));
    m_r.processMessages();

    PathResolver resolver(m_state, m_opener);
    const std::size_t recordSize = m_state.BytesPerFileRecord;
    const std::int64_t perChunk = static_cast<std::int64_t>(std::max<std::size_t>(1, kChunkBytes / recordSize));
    TDynamicCharArray chunk(static_cast<std::size_t>(perChunk) * recordSize);
    for (std::int64_t base = kFirstScannedRecord; base < count; base += perChunk) {
        std::int64_t inChunk = std::min(perChunk, count - base);
        std::span<std::uint8_t> bytes(chunk.data(), static_cast<std::size_t>(inChunk) * recordSize);
        std::size_t whole = m_state.mftMap.read(*m_volume, static_cast<std::uint64_t>(base) * recordSize, bytes) / recordSize;
        for (std::int64_t k = 0; k < inChunk; ++k) {
            std::int64_t i = base + k;
            if (i % kProgressEvery == 0) {
                m_r.setLabel(DriveLabel::LogLbl, "Analyzing File Record " + std::to_string(i + 1) + " out of " +
                                                     std::to_string(count) + "  -  Found " + std::to_string(m_listed) +
                                                     " Deleted Entries");
                m_r.processMessages();
            }
            std::span<std::uint8_t> record = bytes.subspan(static_cast<std::size_t>(k) * recordSize, recordSize);
            // After a short read, the rest of the chunk is retried record by record: a hole in
            // the MFT's map or a bad sector costs only the records it covers.
            bool read = static_cast<std::size_t>(k) < whole ||
                        m_state.mftMap.readRecord(*m_volume, static_cast<std::uint64_t>(i), record);
            if (!read) {
                if (m_r.showWarnings())
                    m_r.Log("Warning : File Record " + std::to_string(i + 1) + " out of " + std::to_string(count) +
                                " : Unable to read the whole File Record",
                            C::clMaroon);
                continue;
            }
            examine(i, record, resolver);
        }
    }
}

void Scan::examine(std::int64_t index, std::span<std::uint8_t> record, PathResolver& resolver) {
    std::optional<ntfs::FixupFailure> failure;
    auto pathOf = [&](std::uint64_t parent) {
        return m_request.retrieveTree ? resolver.GetFilePath(parent) + "\\" : std::string("*\\");
    };
    std::optional<FoundFile> file = examineRecord(record, m_state.BytesPerSector, pathOf, failure);
    if (failure) {
        if (m_r.showWarnings())
            m_r.Log("Warning : File Record " + std::to_string(index + 1) + " out of " +
                        std::to_string(m_state.RecordsCount) + " : " + failure->message(),
                    C::clMaroon);
        return;
    }
    if (!file)
        return;
    file->recordIndex = static_cast<std::uint64_t>(index);
    file->location = m_state.mftMap.recordLocation(file->recordIndex).value_or(0);
    m_r.addRow(*file, makeRow(*file));
    ++m_listed;
}

} // namespace

list::Row makeRow(const FoundFile& file) {
    list::Row values{locationText(file.location),
                     file.name,
                     file.path,
                     std::to_string(static_cast<std::int64_t>(file.size)),
                     formatGeneral(FileTimeToLocalDateTime(file.creationTime)),
                     formatGeneral(FileTimeToLocalDateTime(file.changeTime))};
    return list::rowFromText(list::rowText(values));
}

std::optional<FoundFile> examineRecord(std::span<std::uint8_t> record, std::uint32_t bytesPerSector,
                                       const std::function<std::string(std::uint64_t)>& pathOf,
                                       std::optional<ntfs::FixupFailure>& failure) {
    failure = ntfs::fixupRecord(record, bytesPerSector);
    if (failure || ntfs::recordFlags(record) != layout::record::kFlagsDeletedFile)
        return std::nullopt;
    auto standard = ntfs::findAttribute(record, layout::attr::kStandardInformation, false);
    if (standard.empty())
        return std::nullopt;
    auto fileNameAttr = ntfs::findAttribute(record, layout::attr::kFileName, true);
    if (fileNameAttr.empty())
        return std::nullopt;
    ntfs::FileName fileName = ntfs::readFileName(fileNameAttr);
    FoundFile file;
    file.path = pathOf(fileName.parentReference);
    auto data = ntfs::findAttribute(record, layout::attr::kData, false);
    if (data.empty())
        return std::nullopt;
    ntfs::StandardInformation times = ntfs::readStandardInformation(standard);
    file.name = fileName.name();
    file.size = ntfs::listedDataSize(data);
    file.creationTime = times.creationTime;
    file.changeTime = times.changeTime;
    return file;
}

ScanOutcome ScanBtnClick(const ScanRequest& request, ScanReporter& reporter, VolumeState& state, VolumeOpener& opener) {
    return Scan(request, reporter, state, opener).run();
}

} // namespace vandrel
