// SPDX-License-Identifier: Apache-2.0
#include "ntfs/mft_open.h"

#include "ntfs/fixup.h"
#include "ntfs/layout.h"

#include <cstring>

namespace vandrel::ntfs {

namespace {

// Opens the MFT from its first record and falls back on the mirror's copy of it. openRecord0At
// does the work for one location: read, fix up, find $DATA, gather the runs, build the map,
// stopping with a fault at the first step that fails. openMftAt runs it at the MFT's own place
// and, if that fails, at the mirror's. openMft puts the boot sector and geometry checks in front,
// which openMftAt relies on, and turns the fault into an error.
MftOpening openRecord0At(platform::Volume& volume, const Geometry& g, std::uint64_t at) {
    MftOpening mft;
    mft.record0Location = at;
    // Returns the opening with whatever was filled in before the failure. It moves `mft` out, so a
    // caller must return the result at once.
    auto fault = [&mft](MftFault kind, platform::Error why) {
        mft.fault = kind;
        mft.error = std::move(why);
        return std::move(mft);
    };
    mft.record0.assign(g.BytesPerFileRecord, 0);
    mft.bytesRead = volume.readAt(at, mft.record0);
    // A record that could not be read whole is not a damaged one.
    if (mft.bytesRead < mft.record0.size()) {
        // A zero code is taken to mean that the volume ended, which makes the error Truncated
        // rather than Io.
        int code = volume.lastReadError();
        std::string why = code ? std::strerror(code) : "the volume ends inside it";
        return fault(MftFault::Unread,
                     platform::Error{code, why, code ? platform::ErrorKind::Io : platform::ErrorKind::Truncated,
                                     at + mft.bytesRead});
    }
    // The fixup comes before any attribute is looked for, because on disk the last two bytes of
    // each sector of a record are replaced by a check value.
    if (auto failure = fixupRecord(mft.record0, g.BytesPerSector))
        return fault(MftFault::Damaged, platform::Error{0, failure->message(), platform::ErrorKind::Corrupt, at});

    auto data = findAttribute(mft.record0, layout::attr::kData, false);
    mft.data = readDataAttribute(data);
    if (data.empty() || mft.data.nonResidentFlag != 1)
        return fault(MftFault::NoData, platform::Error{0, "the MFT's first record has no non-resident $DATA attribute",
                                                       platform::ErrorKind::Corrupt, at});
    const std::uint16_t flags = mft.data.flags;
    if (flags == layout::attr::kFlagSparse || flags == layout::attr::kFlagEncrypted ||
        flags == layout::attr::kFlagCompressed)
        return fault(MftFault::Unsupported, platform::Error{0, "the MFT is sparse, encrypted or compressed",
                                                            platform::ErrorKind::Unsupported, at});
    auto layout = readMftLayout(volume, mft.record0, data, g.BytesPerSector, g.BytesPerCluster, g.BytesPerFileRecord);
    if (!layout)
        return fault(MftFault::BadRunList, layout.error());
    mft.layout = std::move(*layout);
    mft.map = MftMap::fromRuns(mft.layout.runs, g.BytesPerCluster, g.BytesPerFileRecord);
    return mft;
}

} // namespace

MftOpening openMftAt(platform::Volume& volume, const Geometry& g) {
    MftOpening mft = openRecord0At(volume, g, static_cast<std::uint64_t>(g.MFTLocation));
    // Unsupported is reached after record 0 was read and fixed up, so the trouble is not damage
    // that a copy could make up for.
    if (mft.opened() || mft.fault == MftFault::Unsupported)
        return mft;
    const std::uint64_t clusters = g.BytesPerCluster ? volume.size() / g.BytesPerCluster : 0;
    // The mirror is worth a try when it is named, is not the place that just failed, and starts
    // inside the volume; a zero cluster size makes `clusters` 0 and ends here too.
    if (g.mftMirrorCluster == 0 || g.mftMirrorCluster == g.mftCluster || g.mftMirrorCluster >= clusters)
        return mft;
    MftOpening mirror = openRecord0At(volume, g, g.mftMirrorCluster * g.BytesPerCluster);
    if (!mirror.opened())
        return mft;
    // The result describes the mirror's record, so the reason the MFT's own one failed is carried
    // over before `mft` is dropped.
    mirror.primaryFailure = std::move(mft.error);
    return mirror;
}

platform::Result<MftAccess> openMft(platform::Volume& volume) {
    TDynamicCharArray boot = readBootSector(volume).bytes;
    if (!hasNtfsSignature(boot))
        return platform::Error{0, "not an NTFS volume", platform::ErrorKind::NotNtfs, 0};
    MftAccess access;
    access.geometry = parseGeometry(boot);
    // Fitted first, so that the check below judges the geometry that will be used.
    fitToVolume(access.geometry, volume.size());
    if (auto problem = geometryProblem(access.geometry))
        return platform::Error{0, "unusable geometry: " + *problem, platform::ErrorKind::Corrupt, 0};
    MftOpening mft = openMftAt(volume, access.geometry);
    if (!mft.opened())
        return std::move(mft.error);
    access.map = std::move(mft.map);
    return access;
}

} // namespace vandrel::ntfs
