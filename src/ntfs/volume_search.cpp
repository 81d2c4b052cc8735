// SPDX-License-Identifier: Apache-2.0
#include "ntfs/volume_search.h"

#include "ntfs/boot_sector.h"
#include "ntfs/layout.h"
#include "platform/byte_reader.h"
#include "platform/partitions.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

namespace vandrel::ntfs {

namespace {

// Walks a disk in chunks of 4 MiB, tests each readable 512-byte step for an NTFS boot sector, then
// works out where the volumes begin. Pairs whose offsets, sector counts and serials agree are
// settled first; what is left is judged singly as a start or a backup. Findings with the same
// start merge into one entry. The partition tables are consulted last and only annotate the
// results.
constexpr std::size_t kChunkBytes = 4 << 20;
constexpr std::uint64_t kStep = 512; // boot sectors lie on 512-byte boundaries whatever the sector size
constexpr std::size_t kHiddenSectors = 0x1C;
// Boot sectors kept for matching: a disk holding more is hostile or a collection of images.
constexpr std::size_t kMaxBootSectors = 1 << 16;

} // namespace

std::optional<std::uint64_t> bootSectorVolumeSectors(std::span<const std::uint8_t> sector) {
    if (sector.size() < layout::boot::kSize || std::memcmp(sector.data() + layout::boot::kOemId, "NTFS    ", 8) != 0 ||
        sector[510] != 0x55 || sector[511] != 0xAA)
        return std::nullopt;
    Geometry g = parseGeometry(sector);
    if (g.totalSectors == 0 || g.BytesPerSector < 512 || g.BytesPerSector > 4096 || geometryProblem(g))
        return std::nullopt;
    const std::uint64_t clusters = g.totalSectors / g.SectorsPerCluster;
    // Both copies of the MFT must begin inside the volume. The last test keeps the sector count
    // times a sector size of up to 4096 within 64 bits, which the offset sums in the search build
    // on.
    if (g.mftCluster >= clusters || g.mftMirrorCluster >= clusters || g.totalSectors > UINT64_MAX / 4096)
        return std::nullopt;
    return g.totalSectors;
}

VolumeSearch searchVolumes(platform::Volume& disk, const std::function<bool(std::uint64_t)>& progress) {
    VolumeSearch search;
    const std::uint64_t diskSize = disk.size();
    // `used` marks a sector already matched in a pair, so that the pass over lone ones leaves it
    // out.
    struct Seen {
        std::uint64_t offset, sectors;
        Geometry g;
        std::uint32_t hidden;
        bool used = false;
    };
    std::vector<Seen> seen;
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, diskSize)));
    for (std::uint64_t at = 0; at < diskSize; at += kChunkBytes) {
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, diskSize - at));
        std::size_t got = disk.readAt(at, std::span<std::uint8_t>(chunk.data(), wanted));
        // A short read is retried sector by sector, so that a bad sector costs only itself.
        std::vector<bool> readable;
        // `readable` stays empty when the whole chunk arrived, which the scan below takes to mean
        // that every sector can be used.
        if (got < wanted) {
            readable.assign(wanted / kStep + 1, true);
            // Rounded down to a sector boundary, so a sector that was cut short is read again
            // whole: after 1300 bytes the retry begins at 1024.
            for (std::size_t s = got / kStep * kStep; s + kStep <= wanted; s += kStep)
                if (disk.readAt(at + s, std::span<std::uint8_t>(chunk.data() + s, kStep)) != kStep) {
                    readable[s / kStep] = false;
                    search.unreadableBytes += kStep;
                }
        }
        for (std::size_t s = 0; s + kStep <= wanted; s += kStep) {
            // The buffer is reused, so an unread sector may still hold bytes of the chunk before,
            // and a boot sector among them would be reported at the wrong offset.
            if (!readable.empty() && !readable[s / kStep])
                continue;
            std::span<const std::uint8_t> sector(chunk.data() + s, kStep);
            auto sectors = bootSectorVolumeSectors(sector);
            if (sectors && seen.size() >= kMaxBootSectors)
                search.capped = true;
            else if (sectors)
                seen.push_back({at + s, *sectors, parseGeometry(sector), platform::ByteReader(sector).u32or0(kHiddenSectors)});
        }
        search.searchedBytes = at + wanted;
        // Stopping ends only the reading; the boot sectors seen so far are still matched below.
        if (!progress(search.searchedBytes)) {
            search.stopped = true;
            break;
        }
    }

    // Ordered by start, which gives the result its order.
    std::map<std::uint64_t, FoundVolume> byStart;
    auto add = [&](const Seen& s, std::uint64_t start, bool primary, bool backup) {
        FoundVolume& v = byStart[start];
        v.start = start;
        // The sector count leaves out the backup's own sector, hence the one added: 2047 sectors
        // of 512 bytes make a volume of 1048576 bytes.
        v.size = (s.sectors + 1) * s.g.BytesPerSector;
        v.bytesPerSector = s.g.BytesPerSector;
        v.serial = s.g.serial;
        // The flags add up over several findings for one start, while the other fields take the
        // latest one's values.
        v.primary = v.primary || primary;
        v.backup = v.backup || backup;
    };
    // A boot sector whose backup lies where its sector count says: one volume, for certain.
    std::unordered_map<std::uint64_t, std::size_t> atOffset;
    for (std::size_t i = 0; i < seen.size(); ++i)
        atOffset.emplace(seen[i].offset, i);
    for (Seen& s : seen) {
        // A start at 1048576 with 2047 sectors of 512 bytes has its backup at 1048576 + 1048064 =
        // 2096640.
        auto it = atOffset.find(s.offset + s.sectors * s.g.BytesPerSector);
        if (it == atOffset.end())
            continue;
        Seen* backup = &seen[it->second];
        // Position alone is not enough: an unrelated volume's boot sector may lie there.
        if (backup->sectors != s.sectors || backup->g.serial != s.g.serial)
            continue;
        add(s, s.offset, true, true);
        s.used = backup->used = true;
    }
    // A lone one is a volume's start or its backup. The hidden-sectors field gives the start a
    // formatter was told (a partition's); a volume that would run past the disk's end from it
    // can only be the backup.
    for (const Seen& s : seen) {
        if (s.used)
            continue;
        const std::uint64_t bytes = s.sectors * s.g.BytesPerSector;
        const bool fits = s.offset + bytes + s.g.BytesPerSector <= diskSize;
        const bool canBeBackup = s.offset >= bytes;
        const std::uint64_t hidden = std::uint64_t{s.hidden} * s.g.BytesPerSector;
        // For a lone sector at 2096640 with 2047 sectors of 512 bytes and a hidden count of 2048,
        // both sides are 1048576, so it is the backup of a volume that starts there.
        const bool hiddenSaysBackup = canBeBackup && hidden == s.offset - bytes && hidden != s.offset;
        if (canBeBackup && (hiddenSaysBackup || !fits))
            add(s, s.offset - bytes, false, true);
        else
            add(s, s.offset, true, false);
    }

    bool fromBackup = false;
    std::vector<platform::Partition> table = platform::readPartitionTable(disk, &fromBackup);
    std::vector<platform::Partition> backupGpt = fromBackup ? table : platform::readBackupGpt(disk);
    // A table taken from the backup GPT is not the disk's current one, so it may set `inBackupGpt`
    // but neither `partition` nor `coveredByTable`.
    if (fromBackup)
        table.clear();
    for (auto& [start, v] : byStart) {
        for (const platform::Partition& p : table) {
            if (p.startBytes == v.start)
                v.partition = p.number;
            if (p.startBytes <= v.start && v.start < p.startBytes + p.lengthBytes)
                v.coveredByTable = true;
        }
        for (const platform::Partition& p : backupGpt)
            if (p.startBytes == v.start)
                v.inBackupGpt = true;
        search.volumes.push_back(v);
    }
    return search;
}

} // namespace vandrel::ntfs
