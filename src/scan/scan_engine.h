// SPDX-License-Identifier: Apache-2.0
// The deleted-file scan: open the volume, check the boot sector, size the MFT and list every
// deleted file record that still holds its times, name and data. No UI here; the window and
// the CLI implement ScanReporter.
#pragma once

#include "ntfs/fixup.h"
#include "platform/files.h"
#include "platform/reporting.h"
#include "platform/volume.h"
#include "scan/found_file.h"
#include "scan/path_resolver.h"
#include "scan/volume_state.h"

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vandrel::scan {

// What the scan learns of the volume, each shown by a label of its own in the window.
enum class DriveLabel {
    Drive_NameLbl,
    Drive_SerialLbl,
    Drive_SizeLbl,
    Drive_MFTLocationLbl,
    Drive_MFTSizeLbl,
    Drive_MFTRecordsCountLbl,
};

// Besides the log, a scan reports when it starts and ends, the volume's figures, and each file it
// lists; where the progress line goes, the front end handles its own events. The events have
// empty defaults: a front end takes the ones it has a use for.
class ScanReporter : public platform::Reporter {
public:
    // The scan has begun; nothing else may touch the volume state until it ends.
    virtual void scanStarted() {}
    // Whatever the outcome; `listedAny` when at least one file was listed.
    virtual void scanEnded(bool listedAny) { (void)listedAny; }
    virtual void setLabel(DriveLabel label, const std::string& caption) = 0;
    // Read each time they matter, since the user may switch them during a scan.
    virtual bool showWarnings() = 0;
    virtual bool debugMode() = 0;
    virtual std::string debugDirectory() = 0;
    // Writes a debug dump named `fileName` into the debug directory, by the rules every output
    // of the program follows (never onto the examined volume, never through a link). A front end
    // that keeps no debug files writes nothing.
    virtual platform::WriteOutcome writeDebugFile(const std::string& fileName, std::span<const std::uint8_t> bytes) {
        (void)fileName;
        (void)bytes;
        return platform::WriteOutcome{0, ENOTSUP};
    }
    // The listing begins: rows of an earlier scan are gone. Then each file, as it is found.
    virtual void listingStarted() {}
    virtual void addRow(const FoundFile& file) = 0;
    // Asked as the pass goes: true ends it early, with the files found so far listed.
    virtual bool stopRequested() { return false; }
};

enum class ScanOutcome { NoDrive, OpenFailed, NotNtfs, UnusableGeometry, BadMft, Completed, Stopped };

// What a completed scan could not examine: files those records held are not in the list.
struct ScanLosses {
    std::uint64_t unreadableRecords = 0; // a read failed, or the MFT's map has no place for them
    // Not blank, but no valid file record (failed fix-up, "BAAD"), or a deleted file's record
    // whose attributes are too damaged to list it.
    std::uint64_t damagedRecords = 0;
    std::uint64_t unscannedRecords = 0;  // claimed by the MFT's size, but past what lies on the volume
    std::string unreadableRanges;        // "17-30, 4096", the first few
    // A deep scan: the MFT could not be opened (every record found is listed), and the bytes of
    // the volume its sweep could not read (records there are missed).
    bool mftUnreadable = false;
    std::uint64_t unsweptBytes = 0;
    bool sweepCapped = false; // more records outside the MFT than are kept
    // Carving: free bytes that could not be read, and whether more files were found than are
    // listed; files there are missed.
    std::uint64_t uncarvedBytes = 0;
    bool carveCapped = false;
    // Listed, but from records whose attributes end in damage: streams past it may be missing.
    std::uint64_t damagedListed = 0;
    // Listed files whose clusters the volume's $Bitmap could not say anything of.
    std::uint64_t reuseUnknownFiles = 0;
    // Records whose files are not listed.
    bool any() const {
        return unreadableRecords || damagedRecords || unscannedRecords || mftUnreadable || unsweptBytes ||
               sweepCapped || uncarvedBytes || carveCapped;
    }
    // Anything the list does not say for certain.
    bool incomplete() const { return any() || damagedListed || reuseUnknownFiles; }
    // Why a scan that did not complete ended, with its kind.
    std::optional<platform::Error> failure;
};

// Of a file in use on the volume scanned (a shadow copy), what the volume of today says: the note
// its row gets when today's volume no longer has it, nothing when it still does.
using StillThereTest =
    std::function<std::optional<std::string>(std::uint64_t record, std::uint16_t sequence, const std::string& name)>;

struct ScanRequest {
    std::string drive;        // the volume name, as listed
    bool retrieveTree = false; // RetrieveDirectoryTreeCB
    bool stopAfterSizing = false; // geometry and MFT size only (vandrel-cli info)
    std::string pathRoot;         // what paths begin with; the drive when empty
    // Set: the files in use on this volume that the test says are gone are listed too (deleted
    // files as always). Their clusters are their own: none counts as reused.
    StillThereTest goneFromToday;
    // Also sweeps the whole volume for file records outside the MFT, listed as lost; the MFT
    // need not open then.
    bool deep = false;
    // Also carves the free space no record claims for files known by their contents alone (a
    // deep scan first, so that the records found outside the MFT claim theirs).
    bool carve = false;
};


// Runs the whole scan. `state` receives the geometry, the MFT map and the PathCache; `losses`,
// when given, what the scan could not examine.
ScanOutcome ScanBtnClick(const ScanRequest& request, ScanReporter& reporter, VolumeState& state,
                         platform::VolumeOpener& opener, ScanLosses* losses = nullptr);

} // namespace vandrel::scan
