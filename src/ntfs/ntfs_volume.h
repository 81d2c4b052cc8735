// SPDX-License-Identifier: Apache-2.0
// An NTFS volume opened once: its boot sector and geometry, its MFT's map and size, and its
// $Bitmap when first asked for. The scan, the path lookups, the recoveries and `info` all read
// through the one object, so that a volume (an image, a segment set, a partition of either) is
// never opened or parsed twice.
#pragma once

#include "ntfs/boot_sector.h"
#include "ntfs/cluster_bitmap.h"
#include "ntfs/mft_map.h"
#include "ntfs/mft_open.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace vandrel::ntfs {

// How many records the MFT holds, from its $DATA's last VCN, and how many of those lie on the
// volume at all.
struct MftSize {
    std::int64_t clusters = 0;
    std::int64_t bytes = 0;   // of the records that lie on the volume
    std::int64_t records = 0; // bytes / record size
    std::uint64_t unscannedRecords = 0; // claimed, but past the end of the volume
    // Records past the MFT's initialized size were never written.
    std::uint64_t initializedRecords = UINT64_MAX;
    bool usable = false; // false: the size cannot be used (it overflows or names no record)
};

class NtfsVolume {
public:
    // Reads the boot sector (or its backup), the geometry and the MFT's first record: whatever
    // it gets to. `isNtfs()`, `geometryUsable()`, `mft()` and `ready()` say how far that was;
    // the caller reports each step in its own words.
    static std::shared_ptr<NtfsVolume> open(std::shared_ptr<platform::Volume> volume);
    // A volume whose geometry and MFT map are known already (tests, generated volumes).
    static std::shared_ptr<NtfsVolume> assemble(std::shared_ptr<platform::Volume> volume, const Geometry& geometry,
                                                MftMap map, std::int64_t records);

    platform::Volume& volume() const { return *m_volume; }
    const std::shared_ptr<platform::Volume>& sharedVolume() const { return m_volume; }

    const BootSector& bootSector() const { return m_boot; }
    bool isNtfs() const;
    const Geometry& geometry() const { return m_geometry; }
    // The sector count the boot sector gave, when the volume holds fewer and those are used.
    std::optional<std::uint64_t> claimedSectors() const { return m_claimedSectors; }
    std::optional<std::string> geometryProblem() const;
    // Opening the MFT, once the geometry is usable.
    const std::optional<MftOpening>& mft() const { return m_mft; }
    const MftSize& mftSize() const { return m_size; }
    // Records can be read: the MFT opened and its size is usable.
    bool ready() const { return m_mft && m_mft->opened() && m_size.usable; }

    std::uint16_t bytesPerSector() const { return m_geometry.BytesPerSector; }
    std::uint32_t bytesPerCluster() const { return m_geometry.BytesPerCluster; }
    std::uint32_t recordSize() const { return m_geometry.BytesPerFileRecord; }
    std::int64_t recordsCount() const { return m_size.records; }
    const MftMap& mftMap() const { return m_mft ? m_mft->map : m_noMap; }

    // Record n's bytes, as stored (not fixed up); false when they cannot all be read.
    bool readRecord(std::uint64_t n, std::span<std::uint8_t> out) const {
        return mftMap().readRecord(*m_volume, n, out);
    }

    // The volume's $Bitmap, opened on first use; `loadUpTo` > 0 also reads it into memory when
    // it is no larger (a scan asks about every file). The same error each time when it cannot
    // be opened.
    platform::Result<std::shared_ptr<const ClusterBitmap>> clusterBitmap(std::uint64_t loadUpTo = 0);

private:
    NtfsVolume() = default;
    void sizeMft();

    std::shared_ptr<platform::Volume> m_volume;
    BootSector m_boot;
    Geometry m_geometry;
    std::optional<std::uint64_t> m_claimedSectors;
    std::optional<MftOpening> m_mft;
    MftMap m_noMap;
    MftSize m_size;

    std::mutex m_bitmapLock;
    std::shared_ptr<ClusterBitmap> m_bitmap;
    std::optional<platform::Error> m_bitmapError;
    bool m_bitmapLoaded = false;
};

} // namespace vandrel::ntfs
