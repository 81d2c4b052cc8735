// SPDX-License-Identifier: Apache-2.0
#include "platform/partitions.h"

#include "platform/byte_reader.h"

#include <algorithm>
#include <array>
#include <set>

namespace vandrel::platform {
namespace {

// Turns on-disk tables into byte ranges. readPartitionTable reads sector 0 and, on an entry of
// type 0xEE, turns to readGpt for the primary header and then to readBackupGpt; otherwise it takes
// the four MBR entries and follows the chain of logical partitions. Both GPT routes try blocks of
// 512 and then 4096 bytes and keep the first size that yields a partition. MBR sector numbers are
// multiplied by 512.
constexpr std::uint64_t kMbrSector = 512;
constexpr int kMaxLogical = 128;
// Caps a count that comes from the disk: with entries of at most 4096 bytes, the table buffer
// stays within 4 MiB.
constexpr std::uint32_t kMaxGptEntries = 1024;

bool isExtendedType(std::uint8_t type) {
    return type == 0x05 || type == 0x0F || type == 0x85;
}

std::optional<std::array<std::uint8_t, 512>> readSector(Volume& disk, std::uint64_t offset) {
    std::array<std::uint8_t, 512> sector{};
    if (disk.readAt(offset, sector) != sector.size())
        return std::nullopt;
    return sector;
}

bool hasBootSignature(const std::array<std::uint8_t, 512>& sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

// The header at `headerOffset`: LBA 1, or the backup copy in the disk's last block.
std::vector<Partition> readGpt(Volume& disk, std::uint64_t blockSize, std::uint64_t headerOffset) {
    std::vector<Partition> result;
    std::vector<std::uint8_t> header(512);
    if (disk.readAt(headerOffset, header) != header.size())
        return result;
    ByteReader h(header);
    static constexpr char kSignature[] = "EFI PART";
    if (!std::equal(header.begin(), header.begin() + 8, kSignature))
        return result;
    std::uint64_t entriesLba = h.u64or0(72);
    std::uint32_t count = std::min(h.u32or0(80), kMaxGptEntries);
    std::uint32_t entrySize = h.u32or0(84);
    // An entry must hold the 128 bytes sliced from it below, and a table start within the disk
    // keeps entriesLba * blockSize from overflowing.
    if (entrySize < 128 || entrySize > 4096 || entriesLba == 0 || entriesLba > disk.size() / blockSize)
        return result;
    std::vector<std::uint8_t> entries(std::size_t{count} * entrySize);
    // A short read is accepted: the reader covers just the bytes that arrived, and the loop stops
    // at the first entry it cannot slice.
    std::size_t got = disk.readAt(entriesLba * blockSize, entries);
    ByteReader all(std::span<const std::uint8_t>(entries.data(), got));
    for (std::uint32_t i = 0; i < count; ++i) {
        auto entry = all.slice(std::size_t{i} * entrySize, 128);
        if (!entry)
            break;
        // An all-zero type marks an unused slot. It still takes up its number, so slot 3 is
        // partition 3 even when slot 2 is empty.
        auto type = entry->bytes().subspan(0, 16);
        if (std::all_of(type.begin(), type.end(), [](std::uint8_t b) { return b == 0; }))
            continue;
        std::uint64_t first = entry->u64or0(32);
        std::uint64_t last = entry->u64or0(40);
        // The last block is inclusive, so >= leaves room for the + 1 below. Blocks 2048 to 4095 of
        // 512 bytes give start 1048576 and length 1048576.
        if (last < first || first > UINT64_MAX / blockSize || last >= UINT64_MAX / blockSize)
            continue;
        result.push_back({static_cast<int>(i + 1), first * blockSize, (last - first + 1) * blockSize});
    }
    return result;
}

} // namespace

std::vector<Partition> readBackupGpt(Volume& disk) {
    for (std::uint64_t block : {std::uint64_t{512}, std::uint64_t{4096}}) {
        if (disk.size() < 2 * block)
            continue;
        // Rounds the size down to whole blocks and steps back one: 10000 bytes hold 19 blocks of
        // 512, so the header is sought at 9728 - 512 = 9216.
        std::vector<Partition> result = readGpt(disk, block, disk.size() / block * block - block);
        if (!result.empty())
            return result;
    }
    return {};
}

std::vector<Partition> readPartitionTable(Volume& disk, bool* fromBackup) {
    if (fromBackup)
        *fromBackup = false;
    std::vector<Partition> result;
    auto mbr = readSector(disk, 0);
    if (!mbr || !hasBootSignature(*mbr))
        return result;
    ByteReader m(*mbr);

    bool protective = false;
    for (int i = 0; i < 4; ++i)
        if (m.u8or0(446 + 16 * static_cast<std::size_t>(i) + 4) == 0xEE)
            protective = true;
    // Once an entry is protective, the MBR entries are never listed as partitions, even when
    // neither GPT copy can be read.
    if (protective) {
        for (std::uint64_t block : {std::uint64_t{512}, std::uint64_t{4096}}) {
            result = readGpt(disk, block, block);
            if (!result.empty())
                return result;
        }
        // A primary header or entries overwritten: the copy GPT keeps at the disk's end names the
        // same partitions.
        result = readBackupGpt(disk);
        if (fromBackup)
            *fromBackup = !result.empty();
        return result;
    }

    std::uint64_t extendedStart = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t at = 446 + 16 * static_cast<std::size_t>(i);
        std::uint8_t type = m.u8or0(at + 4);
        std::uint64_t start = m.u32or0(at + 8);
        std::uint64_t count = m.u32or0(at + 12);
        if (type == 0 || count == 0)
            continue;
        if (isExtendedType(type)) {
            if (extendedStart == 0)
                extendedStart = start;
            continue;
        }
        result.push_back({i + 1, start * kMbrSector, count * kMbrSector});
    }

    // Logical partitions: a chain of extended boot records, each naming its own partition
    // (relative to itself) and the next record (relative to the extended partition's start).
    std::set<std::uint64_t> visited;
    std::uint64_t ebr = extendedStart;
    int number = 5;
    // A record seen before ends the walk, so a chain that loops cannot run forever. The number
    // alone would not stop it, as records with an empty entry of their own do not raise it.
    while (ebr != 0 && number < 5 + kMaxLogical && visited.insert(ebr).second) {
        auto sector = readSector(disk, ebr * kMbrSector);
        if (!sector || !hasBootSignature(*sector))
            break;
        ByteReader e(*sector);
        std::uint8_t type = e.u8or0(446 + 4);
        std::uint64_t start = e.u32or0(446 + 8);
        std::uint64_t count = e.u32or0(446 + 12);
        if (type != 0 && count != 0)
            result.push_back({number++, (ebr + start) * kMbrSector, count * kMbrSector});
        std::uint64_t next = e.u32or0(446 + 16 + 8);
        if (!isExtendedType(e.u8or0(446 + 16 + 4)) || next == 0)
            break;
        // With the extended partition at sector 4096, a next of 1000 leads to sector 5096,
        // whichever record named it.
        ebr = extendedStart + next;
    }
    return result;
}

} // namespace vandrel::platform
