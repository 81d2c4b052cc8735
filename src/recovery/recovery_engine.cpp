// SPDX-License-Identifier: Apache-2.0
#include "recovery/recovery_engine.h"

#include "ntfs/attribute.h"
#include "ntfs/cluster_bitmap.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "platform/text.h"
#include "recovery/output_names.h"
#include "scan/path_resolver.h"

#include <cstring>

namespace vandrel::recovery {

namespace {

using platform::Severity;
namespace layout = ntfs::layout;

const char kUntitled[] = "UntitledFile.xxx";

class Recovery {
public:
    Recovery(std::uint64_t location, scan::VolumeState& state, platform::Reporter& reporter,
             const RecoverOptions& options)
        : m_location(location), m_h(platform::hexUpper(location)), m_state(state), m_r(reporter), m_options(options) {}

    platform::Result<RecoveredFile> run();

private:
    platform::Error error(const std::string& logLine, const std::string& detail,
                          platform::ErrorKind kind = platform::ErrorKind::Corrupt, int code = 0) {
        m_r.Log(logLine, Severity::Error);
        m_r.tell(platform::Severity::Error, "Error during File Recovery (File Record Address : $" + m_h + ")" + "\r\n" +
                                                detail + "\r\n" + "Unable to continue.");
        return platform::Error{code, detail, kind, m_location};
    }
    void warning(const std::string& detail, const std::string& note) {
        m_r.tell(platform::Severity::Warning,
                 "Warning during File Recovery (File Record Address : $" + m_h + ")" + "\r\n" + detail + "\r\n" + note);
    }

    // Reads the record whole: through the MFT's map when the location is one of its records (a
    // record may straddle two extents), else as the bytes at the location. The reason otherwise,
    // with the errno (0 when the volume or the map ended).
    std::optional<std::pair<std::string, int>> readRecord(platform::Volume& volume, std::optional<std::uint64_t> index,
                                                          std::span<std::uint8_t> out) {
        std::size_t got = index ? m_ntfs->mftMap().read(volume, *index * m_ntfs->recordSize(), out)
                                : volume.readAt(m_location, out);
        if (got == out.size())
            return std::nullopt;
        int code = volume.lastReadError();
        std::string why = code ? std::string(std::strerror(code)) : "the volume or the MFT's map ends inside it";
        return std::make_pair("Unable to read the whole File Record (" + std::to_string(got) + " of " +
                                  std::to_string(out.size()) + " Bytes) : " + why,
                              code);
    }

    // Clusters of the file that the volume has allocated again hold other data now: the plan
    // says so, range by range.
    void markReusedClusters(RecoveredFile& file, platform::Volume& volume) {
        auto bitmap = m_ntfs->clusterBitmap();
        if (!bitmap) {
            file.reuseUnknown = bitmap.error().message;
            return;
        }
        if (!ntfs::markReusedClusters(file.plan, **bitmap, volume, m_ntfs->bytesPerCluster()))
            file.reuseUnknown = "the volume's bitmap cannot be read for some of its clusters";
    }

    // Whether the base record an extension record names is still that file's (deleted, under a
    // fitting sequence number): then it is the one to recover.
    bool baseStillHolds(platform::Volume& volume, std::uint64_t baseIndex, std::uint16_t sequence) {
        std::vector<std::uint8_t> base(m_ntfs->recordSize());
        if (!m_ntfs->mftMap().readRecord(volume, baseIndex, base) || ntfs::fixupRecord(base, m_ntfs->bytesPerSector()))
            return false;
        return ntfs::recordFlags(base) == layout::record::kFlagsDeletedFile && ntfs::baseReference(base) == 0 &&
               ntfs::fitReference(sequence, ntfs::recordSequence(base)) != ntfs::ReferenceFit::Other;
    }

    // The deleted extension records that share this one's base reference, this one first: all
    // that is left of a file whose base record went to another.
    ntfs::ExtensionRecords orphanGroup(platform::Volume& volume, std::span<const std::uint8_t> record,
                                       std::optional<std::uint64_t> index, std::uint64_t reference) {
        ntfs::ExtensionRecords group;
        group.records.emplace_back(record.begin(), record.end());
        auto known = m_state.extensionRecords.find(reference & layout::kRecordNumberMask);
        if (known == m_state.extensionRecords.end())
            return group;
        for (std::uint64_t other : known->second) {
            if (index && other == *index)
                continue;
            std::vector<std::uint8_t> bytes(m_ntfs->recordSize());
            if (!m_ntfs->mftMap().readRecord(volume, other, bytes) || ntfs::fixupRecord(bytes, m_ntfs->bytesPerSector()) ||
                ntfs::recordFlags(bytes) != layout::record::kFlagsDeletedFile || ntfs::baseReference(bytes) != reference)
                continue;
            group.records.push_back(std::move(bytes));
        }
        return group;
    }

    std::uint64_t m_location;
    std::string m_h;
    scan::VolumeState& m_state;
    ntfs::NtfsVolume* m_ntfs = nullptr; // the state's
    platform::Reporter& m_r;
    const RecoverOptions& m_options;
    bool m_live = false;
    std::uint32_t m_clusterBytes = 0; // what the record's runs count in
    bool m_clusterUncertain = false;  // the record suggests another cluster size it cannot confirm // the record is a file in use, taken because the options allow it
};

platform::Result<RecoveredFile> Recovery::run() {
    m_r.Log("Attempting to restore from FileRecord $" + m_h, Severity::Info);
    // The volume the scan opened, kept alive for this recovery even if a new scan replaces it.
    std::shared_ptr<ntfs::NtfsVolume> held = m_state.volume;
    if (!held || !held->ready()) {
        const std::string why = "the volume " + m_state.SelectedDrive + " has not been scanned";
        m_r.Log("Invalid Handle Value : Error 0 : " + why, Severity::Error);
        m_r.tell(platform::Severity::Error, "Invalid Handle Value\r\nError 0\r\n" + why);
        return platform::Error{0, why, platform::ErrorKind::Other};
    }
    m_ntfs = held.get();
    platform::Volume* volume = &held->volume();
    m_r.Log("Drive " + m_state.SelectedDrive + "\\ Successfully Opened", Severity::Success);

    ntfs::TDynamicCharArray record(m_ntfs->recordSize(), 0);
    std::optional<std::uint64_t> index = m_ntfs->mftMap().recordIndexAt(m_location);
    if (auto unread = readRecord(*volume, index, record))
        return error("Error during File Recovery (File Record Address : $" + m_h + ") : " + unread->first,
                     unread->first, unread->second ? platform::ErrorKind::Io : platform::ErrorKind::Truncated,
                     unread->second);
    if (auto failure = ntfs::fixupRecord(record, m_ntfs->bytesPerSector())) {
        std::string message = failure->message();
        return error("Error during File Recovery (File Record Address : $" + m_h + ") : " + message, message);
    }
    m_r.Log("FileRecord Data FixedUp", Severity::Success);
    // A record outside the MFT may come from a format with clusters of another size: its runs
    // count in those.
    m_clusterBytes = m_ntfs->bytesPerCluster();
    m_clusterUncertain = false;
    if (!index) {
        const ntfs::RecordClusters own = ntfs::recordClusterSize(record);
        // A record whose streams are whole in it says its cluster size for certain; one whose
        // first pieces may hold only part of a stream, or whose sizes disagree, does not.
        const bool split = !ntfs::findAttribute(record, layout::attr::kAttributeList, false).empty();
        if (own.size && *own.size != m_clusterBytes && own.certain && !split) {
            m_clusterBytes = *own.size;
            m_r.Log("The File Record counts clusters of " + std::to_string(m_clusterBytes) + " Bytes (the volume's are " +
                        std::to_string(m_ntfs->bytesPerCluster()) + ") : it was written before the volume was formatted again.",
                    Severity::Info);
        } else if (own.size && *own.size != m_clusterBytes) {
            m_clusterUncertain = true;
        }
    }
    // A record outside the MFT's map is history (an MFT the volume had before, found by a deep
    // scan): in use there or not, it is recovered as it was. So is every file of a volume whose
    // MFT's own first record is wiped: it will not mount, its files in use are lost as well.
    const bool unmountable = m_ntfs->mft() && m_ntfs->mft()->primaryFailure;
    m_live = (m_options.inUseToo || !index || unmountable) && ntfs::recordFlags(record) == layout::record::kFlagsLiveFile;
    if (ntfs::recordFlags(record) != layout::record::kFlagsDeletedFile && !m_live)
        return error("Error : The file seems no longer listed as Deleted.",
                     "The file seems no longer listed as Deleted.", platform::ErrorKind::Other);
    m_r.Log("File actually listed as Deleted.", Severity::Success);

    // The records that hold the rest of the file's attributes.
    ntfs::ExtensionRecords extensions;
    ntfs::Bytes base = record;
    if (std::uint64_t reference = ntfs::baseReference(record)) {
        // An extension record holds only some attributes of a file; recovering it alone would
        // write a piece of the file as if it were the whole, unless its base is gone.
        std::uint64_t baseIndex = reference & layout::kRecordNumberMask;
        if (baseStillHolds(*volume, baseIndex, static_cast<std::uint16_t>(reference >> 48))) {
            std::string detail = "This File Record only extends File Record " + std::to_string(baseIndex) +
                                 " : recover that one instead.";
            return error("Error : " + detail, detail, platform::ErrorKind::Other);
        }
        extensions = orphanGroup(*volume, record, index, reference);
        base = {};
        m_r.Log("Warning : File Record " + std::to_string(baseIndex) + " now belongs to another file : only the " +
                    std::to_string(extensions.records.size()) + " File Record(s) extending it are left.",
                Severity::Warning);
    } else if (index && (!ntfs::findAttribute(record, layout::attr::kAttributeList, false).empty() ||
                         m_state.extensionRecords.count(*index))) {
        auto known = m_state.extensionRecords.find(*index);
        std::span<const std::uint64_t> alsoKnown;
        if (known != m_state.extensionRecords.end())
            alsoKnown = known->second;
        extensions = ntfs::readExtensionRecords(*volume, m_ntfs->mftMap(), m_ntfs->bytesPerSector(),
                                                m_ntfs->bytesPerCluster(), record, *index, alsoKnown);
        m_r.Log("Attribute List : " + std::to_string(extensions.records.size()) + " Extension Record(s) read",
                Severity::Detail);
        for (const std::string& problem : extensions.problems)
            m_r.Log("Warning : " + problem + " : what it held of the file is missing.", Severity::Warning);
    }
    std::vector<ntfs::Bytes> views = extensions.views();
    ntfs::FileAttributes attributes = ntfs::gatherAttributes(base, views);
    // An attribute list can lose entries (some drivers drop them on deletion): when pieces of
    // the stream are missing and no scan gathered the extension records, look for them by their
    // base reference.
    if (index && !base.empty() && !attributes.attributeList.empty() && !m_state.extensionRecordsGathered) {
        const ntfs::DataStream* wanted = attributes.stream(m_options.stream);
        auto assembled = wanted && !wanted->resident()
                             ? ntfs::assembleStream(*wanted, m_clusterBytes)
                             : platform::Result<ntfs::AssembledStream>(platform::Error{0, "", platform::ErrorKind::Other});
        // A stream the list does not name, or a name the list does not lead to, may lie in an
        // extension record the list lost.
        const bool lacking = !wanted || attributes.fileName.empty() ||
                             (assembled && ntfs::lacksPieces(*assembled, m_clusterBytes));
        if (lacking) {
            m_r.Log("Attribute List incomplete : searching the MFT for the rest of the file...", Severity::Info);
            auto found = ntfs::findExtensionRecords(*volume, m_ntfs->mftMap(),
                                                    static_cast<std::uint64_t>(std::max<std::int64_t>(0, m_ntfs->recordsCount())),
                                                    *index);
            extensions = ntfs::readExtensionRecords(*volume, m_ntfs->mftMap(), m_ntfs->bytesPerSector(),
                                                    m_ntfs->bytesPerCluster(), record, *index, found);
            m_r.Log("Attribute List : " + std::to_string(extensions.records.size()) + " Extension Record(s) read",
                    Severity::Detail);
            views = extensions.views();
            attributes = ntfs::gatherAttributes(base, views);
        }
    }

    RecoveredFile file;
    file.location = m_location;
    file.recordIndex = index;
    file.stream = m_options.stream;
    auto standard = attributes.standard;
    if (!standard.empty()) {
        ntfs::StandardInformation times = ntfs::readStandardInformation(standard);
        m_r.Log("FileCreationTime : " + std::to_string(static_cast<std::int64_t>(times.creationTime)),
                Severity::Detail);
        m_r.Log("FileChangeTime : " + std::to_string(static_cast<std::int64_t>(times.changeTime)), Severity::Detail);
        file.creation = platform::FileTimeToLocalDateTime(times.creationTime);
        file.change = platform::FileTimeToLocalDateTime(times.changeTime);
        file.changeFileTime = times.changeTime;
        file.hasTimes = true;
        m_r.Log("DateTime information retrieved", Severity::Success);
    } else {
        file.creation = file.change = platform::nowLocal();
        m_r.Log("Warning : Unable to retrieve the file DateTime information.", Severity::Warning);
        m_r.Log("DateTime information recreated (default value: now)", Severity::Warning);
        warning("Unable to retrieve the file DateTime information.", "Default values will be used instead.");
    }

    auto fileNameAttr = attributes.fileName;
    if (!fileNameAttr.empty()) {
        ntfs::FileName fileName = ntfs::readFileName(fileNameAttr);
        file.name = fileName.name();
        if (!file.stream.empty())
            file.name += ":" + file.stream;
        std::size_t wanted = m_ntfs->recordsCount() >= 0 ? static_cast<std::size_t>(m_ntfs->recordsCount()) + 1 : 0;
        // Only the records on this file's chain are looked at: without a scan's paths to use,
        // the lookup keeps just those.
        if (!m_options.keepPathCache || m_state.PathCache.size() != wanted)
            m_state.PathCache.assign(wanted, true);
        scan::PathResolver resolver(m_state);
        file.path = resolver.GetFilePath(fileName.parentReference) + "\\";
        m_r.Log("FileName : " + file.name, Severity::Detail);
        m_r.Log("FilePath : " + file.path, Severity::Detail);
        m_r.Log("FileName information retrieved", Severity::Success);
    } else if (!m_options.listedName.empty()) {
        file.name = m_options.listedName;
        file.path = "*\\";
        m_r.Log("FileName : none left in its records, listed as " + file.name, Severity::Detail);
    } else {
        file.name = kUntitled;
        m_r.Log("Warning : Unable to retrieve the file FileName information.", Severity::Warning);
        m_r.Log("FileName information recreated (default value: UntitledFile.xxx)", Severity::Warning);
        warning("Unable to retrieve the file FileName information.", "Default value will be used instead.");
    }

    const ntfs::DataStream* stream = attributes.stream(file.stream);
    if (!stream) {
        std::string which = file.stream.empty() ? "" : " (no stream named " + file.stream + ")";
        return error("Error : Unable to get any DataType information" + which,
                     "Unable to get any DataType information." + which,
                     file.stream.empty() ? platform::ErrorKind::Corrupt : platform::ErrorKind::Other);
    }
    ntfs::Bytes data = stream->pieces.front();
    if (!ntfs::headerWhole(data))
        return error("Error : The Data Attribute is cut short (" + std::to_string(data.size()) +
                         " Bytes) : its sizes cannot be read.",
                     "The Data Attribute is cut short: its sizes cannot be read.");
    ntfs::DataAttribute info = ntfs::readDataAttribute(data);
    bool nonResident = info.nonResidentFlag == 1;
    m_r.Log(std::string("Non-Resident Flag : ") + (nonResident ? "1" : "0"), Severity::Detail);
    m_r.Log("Data Attribute Size : " + std::to_string(info.attributeLength), Severity::Detail);

    // LZNT1 is decompressed unit by unit; other compression, and encryption, are copied as stored.
    if (info.flags & layout::attr::kFlagEncrypted)
        file.caveat = "encrypted data, written in its stored (encrypted) form";
    else if ((info.flags & layout::attr::kFlagCompressionMask) &&
             (!nonResident || ntfs::streamSizesOf(info).compressionUnitClusters == 0))
        file.caveat = "compressed data, written in its stored (compressed) form, not decompressed";
    if (nonResident) {
        m_r.Log("The Data Attribute is Non-Resident.", Severity::Info);
        m_r.Log("Offset To Data Runs : $" + platform::hexUpper(info.runListOffset), Severity::Detail);
        m_r.Log("Data Size : $" + platform::hexUpper(info.dataSize), Severity::Detail);
        auto assembled = ntfs::assembleStream(*stream, m_clusterBytes);
        m_r.Log("Data Runs retrieved.", Severity::Success);
        if (assembled && stream->pieces.size() > 1)
            m_r.Log("Data Runs assembled from " + std::to_string(stream->pieces.size()) + " pieces", Severity::Detail);
        // Only the piece from VCN 0 holds the stream's sizes; without it the file's length is
        // what its runs cover, which is not the file as such.
        if (assembled && !assembled->sizeKnown)
            file.caveat = "the clusters its runs name, not its exact size (the File Record holding its size is gone)";
        ntfs::StreamGeometry geometry{m_clusterBytes, m_ntfs->bytesPerSector(), volume->size()};
        auto plan = assembled ? ntfs::planStream(assembled->runs, assembled->sizes, geometry)
                              : platform::Result<ntfs::StreamPlan>(assembled.error());
        if (!plan)
            return error("Error : Unable to compute correctly the DataRuns information. (" + plan.error().message + ")",
                         "Unable to compute correctly the DataRuns information.");
        file.resident = false;
        file.size = plan->size;
        file.plan = std::move(*plan);
        if (m_clusterUncertain && file.caveat.empty())
            file.caveat = "bytes read in clusters of " + std::to_string(m_clusterBytes) +
                          " Bytes, which its File Record does not confirm (a record from before the volume was "
                          "formatted again, its attributes spread over several records)";
        // A file in use owns its clusters: the bitmap marks them as its own, not as reused. Not
        // so one in use in an MFT the volume no longer has: the volume's bitmap of today says
        // what was given to other files since.
        if (!m_live || !file.recordIndex)
            markReusedClusters(file, *volume);
        // The clusters are read when the file is written; what cannot be read then is named.
        m_r.Log("Data Runs processed : Data Recovered", Severity::Success);
    } else {
        m_r.Log("The Data Attribute is Resident.", Severity::Info);
        m_r.Log("Offset To Data : $" + platform::hexUpper(info.contentOffset), Severity::Detail);
        m_r.Log("Data Size : $" + platform::hexUpper(info.contentLength), Severity::Detail);
        auto content = ntfs::residentContent(data);
        file.residentContent.assign(content.begin(), content.end());
        file.size = file.residentContent.size();
        if (file.size < info.contentLength)
            file.caveat = "only " + std::to_string(file.size) + " of the " + std::to_string(info.contentLength) +
                          " Bytes its record claims (the attribute ends before them)";
        m_r.Log("Data Recovered", Severity::Success);
    }
    return file;
}

} // namespace

std::string RecoveredFile::extension() const {
    return extensionOf(outputName());
}

std::string RecoveredFile::outputName() const {
    if (stream.empty())
        return name;
    std::string suffix = ":" + stream;
    if (name.size() > suffix.size() && name.ends_with(suffix))
        return name.substr(0, name.size() - suffix.size()) + "_" + stream;
    return name + "_" + stream;
}

platform::Result<RecoveredFile> recoverRecord(std::uint64_t location, scan::VolumeState& state,
                                              platform::Reporter& reporter, const RecoverOptions& options) {
    return Recovery(location, state, reporter, options).run();
}

} // namespace vandrel::recovery
