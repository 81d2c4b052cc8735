// SPDX-License-Identifier: Apache-2.0
// A scan kept in a file: every row of every kind, the options it ran with and what the volume
// was, so that a scan that took as long as reading a disk need not be run again. The file is an
// SQLite database; a later version of the program reads an older file, and refuses a newer one.
// A file that is not one, or is damaged, is refused with the reason and never trusted further:
// its strings and its number of rows are bounded, and every value is checked against its field.
#pragma once

#include "platform/result.h"
#include "platform/volume.h"
#include "scan/found_file.h"
#include "scan/scan_engine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::list {

// The file's PRAGMA application_id ("VAND") and the format this version writes (its
// PRAGMA user_version); files of a higher format are refused.
inline constexpr std::uint32_t kSavedScanApplicationId = 0x56414E44;
inline constexpr std::int64_t kSavedScanFormat = 1;

// What a file may hold before it counts as damaged rather than large.
inline constexpr std::uint64_t kSavedScanMaxRows = 50'000'000;
inline constexpr std::size_t kSavedScanMaxName = 64 * 1024;  // a name, a stream, a format, a cut reason
inline constexpr std::size_t kSavedScanMaxText = 1024 * 1024; // a path, a note

// What says a volume is the one a scan was made of.
struct VolumeIdentity {
    std::uint64_t size = 0;   // bytes
    std::uint64_t serial = 0; // the boot sector's volume serial number
    std::string bootHash;     // SHA-256 of its boot sector (its first 512 bytes), lower-case hex
    // Why `other` is not this volume ("its size is 1048576 Bytes, the scan's 2097152"), or empty
    // when it is. The first difference of size, serial number and boot sector is named.
    std::string differenceFrom(const VolumeIdentity& other) const;
};

// The identity of an opened volume: its size, the 64-bit serial number of its NTFS boot sector
// and the digest of that sector. Fails only when the first 512 bytes cannot be read.
platform::Result<VolumeIdentity> identityOf(platform::Volume& volume);

struct SavedScan {
    std::string volumeName; // as the scan was given it ("image.dd", "/dev/sdb1", "disk.E01@1")
    std::string pathRoot;   // what the rows' paths begin with (the volume's name as shown); volumeName when empty
    VolumeIdentity identity;
    bool deep = false, carve = false, retrieveTree = false;
    bool stopped = false;    // the scan was stopped before its end: the rows are what it found until then
    bool incomplete = false; // the scan could not examine everything (unreadable records, bytes)
    std::string savedAt;     // ISO 8601, UTC
    std::string program;     // "vandrel 1.4.0"
    std::vector<scan::FoundFile> rows;
};

// Writes the scan to `path`, replacing a file there only once the new one is whole (a link at
// `path` is replaced, not followed). Nothing on success; else the error (ErrorKind::Output, errno
// in code where the system gave one), naming the file and what failed.
std::optional<platform::Error> saveScan(const std::string& path, const SavedScan& scan);
// Reads a scan saved by saveScan. A file that is not one, or of a newer version, is refused as
// Unsupported; a damaged one as Corrupt; one that cannot be opened or read as Io.
platform::Result<SavedScan> loadScan(const std::string& path);

// The scan as it ran on `volume` (the opened volume it read), with the rows it listed, saved now.
SavedScan savedScanOf(const scan::ScanRequest& request, platform::Volume& volume, std::vector<scan::FoundFile> rows,
                      bool stopped, bool incomplete);

// Why `volume` is not the volume `saved` was made of ("its size is ..."); nothing when it is.
std::optional<std::string> notTheSavedVolume(const SavedScan& saved, platform::Volume& volume);

} // namespace vandrel::list
