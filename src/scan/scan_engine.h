// The deleted-file scan: open the volume, check the boot sector, size the MFT and list every
// deleted file record that still holds its times, name and data. No UI here; the window and
// the CLI implement ScanReporter.
#pragma once

#include "list/found_rows.h"
#include "ntfs/fixup.h"
#include "platform/reporting.h"
#include "platform/volume.h"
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

struct FoundFile {
    std::uint64_t recordIndex = 0;
    std::uint64_t location = 0; // byte location of the record on the volume
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t creationTime = 0; // raw file times
    std::uint64_t changeTime = 0;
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

struct ScanRequest {
    std::string drive;        // the volume name, as listed
    bool retrieveTree = false; // RetrieveDirectoryTreeCB
    bool stopAfterSizing = false; // geometry and MFT size only (vandrel-cli info)
};

// The found-files row of one record: location, name, path, size, the two times.
list::Row makeRow(const FoundFile& file);

// One record as the scan sees it: fixed up in place, then listed or not. `pathOf` turns the
// parent reference into the path cell. On a fix-up failure `failure` receives it.
std::optional<FoundFile> examineRecord(std::span<std::uint8_t> record, std::uint32_t bytesPerSector,
                                       const std::function<std::string(std::uint64_t)>& pathOf,
                                       std::optional<ntfs::FixupFailure>& failure);

// Runs the whole scan. `state` receives the geometry, the MFT map and the PathCache.
ScanOutcome ScanBtnClick(const ScanRequest& request, ScanReporter& reporter, VolumeState& state,
                         VolumeOpener& opener);

} // namespace vandrel
