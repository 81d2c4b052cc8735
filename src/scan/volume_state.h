// What the last scan left: the volume's geometry, where its MFT records lie, and the directory
// paths resolved so far. Path lookups and recoveries read it; each scan overwrites it.
#pragma once

#include "ntfs/cluster_bitmap.h"
#include "ntfs/mft_map.h"

#include <memory>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel {

struct VolumeState {
    std::string SelectedDrive;
    std::uint16_t BytesPerSector = 0;
    std::uint32_t SectorsPerCluster = 0;
    std::uint32_t BytesPerCluster = 0;
    std::uint32_t BytesPerFileRecord = 0;
    std::int64_t MFTLocation = 0;
    std::int64_t MFTSizeClusters = 0;
    std::int64_t RecordsCount = 0;
    ntfs::MftMap mftMap;
    std::vector<std::string> PathCache;
    // Per record beside its PathCache entry: its sequence number, kind and path confidence.
    std::vector<std::uint32_t> PathFacts;
    // The deleted extension records the scan found, by the record number of their base.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> extensionRecords;
    bool extensionRecordsGathered = false; // by a scan of the whole MFT
    // Which clusters are in use, read when a recovery first needs it.
    std::shared_ptr<const ntfs::ClusterBitmap> clusterBitmap;
};

} // namespace vandrel
