// SPDX-License-Identifier: Apache-2.0
#include "ntfs/ntfs_volume.h"

#include <algorithm>

namespace vandrel::ntfs {

std::shared_ptr<NtfsVolume> NtfsVolume::open(std::shared_ptr<platform::Volume> volume) {
    std::shared_ptr<NtfsVolume> v(new NtfsVolume());
    v->m_volume = std::move(volume);
    v->m_boot = readBootSector(*v->m_volume);
    v->m_geometry = parseGeometry(v->m_boot.bytes);
    // The label lives in record 3, so the MFT is opened here, with the boot sector.
    if (v->isNtfs()) {
        v->m_claimedSectors = fitToVolume(v->m_geometry, v->m_volume->size());
        if (!ntfs::geometryProblem(v->m_geometry)) {
            v->m_mft = openMftAt(*v->m_volume, v->m_geometry);
            if (v->m_mft->opened())
                v->sizeMft();
        }
    }
    return v;
}

std::shared_ptr<NtfsVolume> NtfsVolume::assemble(std::shared_ptr<platform::Volume> volume, const Geometry& geometry,
                                                 MftMap map, std::int64_t records) {
    std::shared_ptr<NtfsVolume> v(new NtfsVolume());
    v->m_volume = std::move(volume);
    v->m_geometry = geometry;
    v->m_mft.emplace();
    v->m_mft->map = std::move(map);
    v->m_size.records = records;
    v->m_size.bytes = records * geometry.BytesPerFileRecord;
    v->m_size.usable = true;
    return v;
}

bool NtfsVolume::isNtfs() const {
    return hasNtfsSignature(m_boot.bytes);
}

std::optional<std::string> NtfsVolume::geometryProblem() const {
    return ntfs::geometryProblem(m_geometry);
}

void NtfsVolume::sizeMft() {
    const MftOpening& mft = *m_mft;
    const std::uint32_t recordSize = m_geometry.BytesPerFileRecord;
    // The last VCN is inclusive: its cluster holds records too. A fragmented MFT continues in
    // extension records; its size runs to the last of their VCNs.
    std::uint64_t lastVcn = mft.layout.extensionPieces > 0 ? mft.layout.lastVcn : mft.data.lastVcn;
    std::int64_t clusters = static_cast<std::int64_t>(lastVcn - mft.data.firstVcn);
    if (clusters >= 0 && clusters < INT64_MAX)
        ++clusters;
    m_size.clusters = clusters;
    // Records lie only where the MFT's runs meet the volume, and there are never more than the
    // volume has room for: a run claiming more clusters than exist is scanned as far as it is real.
    const std::uint64_t volumeBytes = m_volume->size();
    const std::uint64_t real = std::min<std::uint64_t>(volumeBytes, mft.map.endOnVolume(volumeBytes));
    std::int64_t bytes = 0;
    const bool sized =
        clusters >= 0 && !__builtin_mul_overflow(clusters, std::int64_t{m_geometry.BytesPerCluster}, &bytes);
    if (sized && static_cast<std::uint64_t>(bytes) > real && real >= recordSize) {
        std::uint64_t claimed = static_cast<std::uint64_t>(bytes) / recordSize;
        bytes = static_cast<std::int64_t>(real / recordSize * recordSize);
        m_size.unscannedRecords = claimed - static_cast<std::uint64_t>(bytes) / recordSize;
    }
    if (!sized || static_cast<std::uint64_t>(bytes) > real)
        return;
    m_size.bytes = bytes;
    m_size.records = bytes / recordSize;
    m_size.initializedRecords = mft.data.initializedSize / recordSize;
    m_size.usable = true;
}

platform::Result<std::shared_ptr<const ClusterBitmap>> NtfsVolume::clusterBitmap(std::uint64_t loadUpTo) {
    std::lock_guard<std::mutex> hold(m_bitmapLock);
    if (m_bitmapError)
        return *m_bitmapError;
    if (!m_bitmap) {
        auto bitmap = ClusterBitmap::open(*m_volume, mftMap(), bytesPerSector(), bytesPerCluster());
        if (!bitmap) {
            m_bitmapError = bitmap.error();
            return bitmap.error();
        }
        m_bitmap = std::make_shared<ClusterBitmap>(std::move(*bitmap));
    }
    // One read for the whole scan; a bitmap too large to hold is asked piece by piece instead.
    if (loadUpTo > 0 && !m_bitmapLoaded) {
        m_bitmap->load(*m_volume, loadUpTo);
        m_bitmapLoaded = true;
    }
    return std::shared_ptr<const ClusterBitmap>(m_bitmap);
}

} // namespace vandrel::ntfs
