// SPDX-License-Identifier: Apache-2.0
// The deleted-file scan: open the volume, check the boot sector, size the MFT and list every
// deleted file record that still holds its times, name and data. No UI here; the window and
// the CLI implement ScanReporter.
#pragma once

#include "list/found_rows.h"
#include "ntfs/fixup.h"
#include "platform/reporting.h"
#include "platform/volume.h"
#include "scan/path_resolver.h"
#include "scan/volume_state.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vandrel {

enum class DriveLabel {
    LogLbl,
    Drive_NameLbl,
    Drive_SerialLbl,
    Drive_SizeLbl,
    Drive_MFTLocationLbl,
    Drive_MFTSizeLbl,
    Drive_MFTRecordsCountLbl,
};

// How many of a stream's clusters on the volume are allocated to something else now.
struct ClusterReuse {
    std::uint64_t clusters = 0; // on the volume (sparse and missing ones are not)
    std::uint64_t reused = 0;
    // 0 only when none is reused, 100 only when all are.
    std::uint32_t percent() const;
};

struct FoundFile {
    std::uint64_t recordIndex = 0;
    std::uint64_t location = 0; // byte location of the record on the volume
    std::uint16_t sequence = 0; // the record's sequence number
    std::string name;           // "name:stream" for a named stream
    std::string stream;         // the named $DATA stream the row stands for; empty for the main one
    std::string path;
    PathConfidence pathConfidence = PathConfidence::Unknown;
    std::uint64_t size = 0;
    std::uint64_t creationTime = 0; // raw file times
    std::uint64_t changeTime = 0;
    // Of a non-resident stream; a resident one is {0, 0}; nothing when the bitmap could not say.
    std::optional<ClusterReuse> reuse;
    std::string note; // what the row is beside a deleted file, e.g. the pieces of one whose base is gone
};

class ScanReporter : public Reporter {
public:
    virtual void ChangeUIEnableStatus(bool enabled, bool hideGrid) = 0;
    virtual void setLabel(DriveLabel label, const std::string& caption) = 0;
    // The point where the window handles its pending messages.
    virtual void processMessages() = 0;
    // Read each time they matter, since the user may switch them during a scan.
    virtual bool showWarnings() = 0;
    virtual bool debugMode() = 0;
    virtual std::string debugDirectory() = 0;
    // The list: emptied to its title row, the sort choice put back to "Offset", rows appended,
    // and the title row fixed at the end when something was found.
    virtual void clearRows() = 0;
    virtual void resetSortToOffset() = 0;
    virtual void addRow(const FoundFile& file, list::Row cells) = 0;
    virtual void setHeaderFixed() = 0;
};

enum class ScanOutcome { NoDrive, OpenFailed, NotNtfs, UnusableGeometry, BadMft, Completed };

// What a completed scan could not examine: files those records held are not in the list.
struct ScanLosses {
    std::uint64_t unreadableRecords = 0; // a read failed, or the MFT's map has no place for them
    std::uint64_t damagedRecords = 0;    // not blank, but no valid file record (failed fix-up, "BAAD")
    std::uint64_t unscannedRecords = 0;  // claimed by the MFT's size, but past what lies on the volume
    std::string unreadableRanges;        // "17-30, 4096", the first few
    bool any() const { return unreadableRecords || damagedRecords || unscannedRecords; }
    // Why a scan that did not complete ended, with its kind.
    std::optional<Error> failure;
};

struct ScanRequest {
    std::string drive;        // the volume name, as listed
    bool retrieveTree = false; // RetrieveDirectoryTreeCB
    bool stopAfterSizing = false; // geometry and MFT size only (vandrel-cli info)
};

// The found-files row of one record: location, name, path, size, the two times.
list::Row makeRow(const FoundFile& file);
// The text the row shows beside its six cells.
list::RowDetails rowDetails(const FoundFile& file);

// Runs the whole scan. `state` receives the geometry, the MFT map and the PathCache; `losses`,
// when given, what the scan could not examine.
ScanOutcome ScanBtnClick(const ScanRequest& request, ScanReporter& reporter, VolumeState& state,
                         VolumeOpener& opener, ScanLosses* losses = nullptr);

} // namespace vandrel
