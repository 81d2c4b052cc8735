// SPDX-License-Identifier: Apache-2.0
#include "recovery/recovery_engine.h"

namespace vandrel::recovery {

using platform::Severity;

// Turns a carved row into a RecoveredFile whose plan names the byte ranges of the volume that hold
// its contents. The row's pieces are first checked against the volume's size and the carved byte
// count, then laid end to end as extents, and the plan is compared with the cluster bitmap for
// clusters reused since. A bad row is refused with an error that is also logged and told; a file
// cut short or an unreadable bitmap only leaves a note in the result.
platform::Result<RecoveredFile> recoverCarved(const scan::FoundFile& row, scan::VolumeState& state,
                                              platform::Reporter& reporter) {
    reporter.Log("Attempting to restore the carved file " + row.name + " at byte offset " +
                     std::to_string(row.location),
                 Severity::Info);
    // This copy shares ownership, so the `volume` reference taken from it below stays valid until
    // the function returns.
    std::shared_ptr<ntfs::NtfsVolume> held = state.volume;
    auto refuse = [&](const std::string& why, platform::ErrorKind kind) -> platform::Result<RecoveredFile> {
        reporter.Log("Error : " + row.name + " : " + why, Severity::Error);
        reporter.tell(Severity::Error, row.name + " cannot be recovered :\r\n" + why);
        return platform::Error{0, why, kind, row.location};
    };
    if (!held)
        return refuse("the volume " + state.SelectedDrive + " has not been scanned", platform::ErrorKind::Other);
    if (!row.carved)
        return refuse("the row says nothing of what was carved", platform::ErrorKind::Corrupt);
    platform::Volume& volume = held->volume();
    const scan::CarvedContent& carved = *row.carved;
    // A saved scan's rows come from a file: its figures must fit the volume before they drive a read.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces = carved.pieces;
    // A row without pieces is one unbroken run starting at its location.
    if (pieces.empty())
        pieces.emplace_back(row.location, carved.bytes);
    std::uint64_t total = 0;
    bool fits = carved.bytes <= row.size && pieces.front().first == row.location;
    for (const auto& [offset, length] : pieces) {
        // The offset is tested first so that the subtraction cannot wrap. On a volume of 1000
        // bytes, a piece at 900 may have at most 100. The last test catches a sum that overflows
        // 64 bits.
        fits = fits && offset <= volume.size() && length <= volume.size() - offset && total + length >= total;
        total += length;
    }
    if (!fits || total != carved.bytes)
        return refuse("its " + std::to_string(carved.bytes) + " Bytes at byte offset " + std::to_string(row.location) +
                          " do not lie on the volume (" + std::to_string(volume.size()) + " Bytes)",
                      platform::ErrorKind::Corrupt);

    RecoveredFile file;
    file.location = row.location;
    file.name = row.name;
    file.size = carved.bytes;
    file.resident = false;
    file.plan.size = carved.bytes;
    file.plan.validSize = carved.bytes;
    std::uint64_t at = 0;
    for (const auto& [offset, length] : pieces) {
        // `at` is the place in the file, `offset` the place on the volume: pieces of 4096 and 1000
        // bytes become extents at 0 and 4096. An empty piece gets no extent.
        if (length)
            file.plan.extents.push_back(ntfs::StreamExtent{at, length, ntfs::ExtentKind::Read, offset, {}, {}});
        at += length;
    }
    if (!carved.whole)
        file.caveat = "only the first " + std::to_string(carved.bytes) + " Bytes of a carved " + carved.format +
                      " file cut short (" + carved.cut + "); the rest lies elsewhere or is gone";
    // Free when it was carved; a saved scan may be recovered long after.
    auto bitmap = held->clusterBitmap();
    // Without the bitmap the file is still returned, with the reason kept in `reuseUnknown`.
    if (!bitmap)
        file.reuseUnknown = bitmap.error().message;
    else if (!ntfs::markReusedClusters(file.plan, **bitmap, volume, held->bytesPerCluster()))
        file.reuseUnknown = "the volume's bitmap cannot be read for some of its clusters";
    return file;
}

} // namespace vandrel::recovery
