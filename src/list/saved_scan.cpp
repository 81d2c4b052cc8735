// SPDX-License-Identifier: Apache-2.0
// What says a volume is the one a scan was made of, and a saved scan made from a scan; the file
// itself is written by saved_scan_write.cpp and read by saved_scan_read.cpp.
#include "list/saved_scan.h"

#include "ntfs/layout.h"
#include "platform/byte_reader.h"
#include "platform/date_time.h"
#include "platform/digest.h"
#include "platform/version.h"
#include "platform/volume.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace vandrel::list {

// Tells whether a volume is the one a scan was made of, and packs the outcome of a scan for
// saving. identityOf takes the size, the serial number and a hash of the boot sector from a
// volume; savedScanOf stores them with the rows, and notTheSavedVolume takes them again from the
// volume at hand and compares. differenceFrom words the first mismatch, with this object as the
// scan's side and the argument as the volume's, so the two must not be swapped. In a build without
// SQLite, saving and loading return an error instead.
std::string VolumeIdentity::differenceFrom(const VolumeIdentity& other) const {
    // The checks run from size to serial to hash and stop at the first that differs; an empty text
    // means that all three agree.
    if (other.size != size)
        return "its size is " + std::to_string(other.size) + " Bytes, the scan's " + std::to_string(size);
    if (other.serial != serial) {
        auto hex = [](std::uint64_t value) {
            // Sixteen hex digits and the closing zero: 0x1A2B becomes "0000000000001A2B".
            char buffer[17];
            std::snprintf(buffer, sizeof buffer, "%016" PRIX64, value);
            return std::string(buffer);
        };
        return "its serial number is " + hex(other.serial) + ", the scan's " + hex(serial);
    }
    // Reached when size and serial agree, this still tells apart volumes whose boot sectors differ
    // in some other byte.
    if (other.bootHash != bootHash)
        return "its boot sector differs (SHA-256 " + other.bootHash + ", the scan's " + bootHash + ")";
    return {};
}

platform::Result<VolumeIdentity> identityOf(platform::Volume& volume) {
    std::array<std::uint8_t, ntfs::layout::boot::kSize> boot{};
    const std::size_t got = volume.readAt(0, boot);
    if (got < boot.size()) {
        // A short read has two meanings: with an error code the device failed, without one the
        // volume is simply too small to hold a boot sector.
        if (int code = volume.lastReadError())
            return platform::Error{code, std::string("cannot read the boot sector: ") + std::strerror(code),
                                   platform::ErrorKind::Io, 0};
        return platform::Error{0, "the volume ends before its boot sector does (" + std::to_string(got) + " bytes)",
                               platform::ErrorKind::Truncated, 0};
    }
    VolumeIdentity identity;
    identity.size = volume.size();
    // ntfs::layout names the 32-bit half that volume listings show; the serial is all 8 bytes.
    identity.serial = platform::ByteReader(boot).u64or0(ntfs::layout::boot::kSerial);
    platform::Digest digest(platform::DigestKind::Sha256);
    digest.update(boot);
    identity.bootHash = digest.hexDigest();
    return identity;
}

#ifndef VANDREL_HAVE_SQLITE3

namespace {
constexpr const char* kNoSqlite = "saved scans need SQLite, which this build lacks";
} // namespace

// Keeps the same signature as the real function, so callers need no condition of their own: they
// get an Unsupported error that names the path.
std::optional<platform::Error> saveScan(const std::string& path, const SavedScan&) {
    return platform::Error{0, "cannot save the scan to " + path + ": " + kNoSqlite, platform::ErrorKind::Unsupported};
}

platform::Result<SavedScan> loadScan(const std::string& path) {
    return platform::Error{0, "cannot load the saved scan " + path + ": " + kNoSqlite, platform::ErrorKind::Unsupported};
}

#endif // VANDREL_HAVE_SQLITE3

SavedScan savedScanOf(const scan::ScanRequest& request, platform::Volume& volume, std::vector<scan::FoundFile> rows,
                      bool stopped, bool incomplete) {
    SavedScan saved;
    saved.volumeName = request.drive;
    // Without a path root of its own, the request's drive serves as the root.
    saved.pathRoot = request.pathRoot.empty() ? request.drive : request.pathRoot;
    // An unreadable boot sector does not stop the saving: the identity keeps its default values
    // and the rows are stored all the same.
    if (auto identity = identityOf(volume))
        saved.identity = *identity;
    // Carving counts as a deep scan, so a request with carve set and deep unset is saved with both
    // set.
    saved.deep = request.deep || request.carve;
    saved.carve = request.carve;
    saved.retrieveTree = request.retrieveTree;
    saved.stopped = stopped;
    saved.incomplete = incomplete;
    saved.savedAt = platform::fileTimeToIso8601(platform::fileTimeNow());
    saved.program = std::string("vandrel ") + platform::kVersion;
    saved.rows = std::move(rows);
    return saved;
}

// Returns nothing when the volume matches, otherwise the reason it does not. A boot sector that
// cannot be read counts as a mismatch, since the identity cannot be confirmed.
std::optional<std::string> notTheSavedVolume(const SavedScan& saved, platform::Volume& volume) {
    auto identity = identityOf(volume);
    if (!identity)
        return "its boot sector cannot be read (" + identity.error().message + ")";
    std::string difference = saved.identity.differenceFrom(*identity);
    if (difference.empty())
        return std::nullopt;
    return difference;
}

} // namespace vandrel::list
