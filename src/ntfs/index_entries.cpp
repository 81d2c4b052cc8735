// SPDX-License-Identifier: Apache-2.0
#include "ntfs/index_entries.h"

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"
#include "platform/byte_reader.h"
#include "platform/text.h"

namespace vandrel::ntfs {

namespace {

// Reads the names a directory's index holds, in three layers. findInDirectory loads and fixes up
// the directory's record, forEachIndexNode hands out the root node and then each block's node, and
// forEachIndexEntry steps through the entries of one node. forEachSlackEntry takes the same kind
// of node but searches the space behind its live entries. Both entry walks check an entry's bounds
// first and then build the result with entryOf. Results go to callbacks during the walk, and a
// callback has no way to stop it.
constexpr std::uint32_t kIndexRoot = 0x90;
constexpr std::uint32_t kIndexAllocation = 0xA0;
constexpr std::size_t kRootNode = 0x10;  // the node header, after the root's own fields
constexpr std::size_t kBlockNode = 0x18; // the node header, after an index block's
constexpr std::uint16_t kLastEntry = 0x02;
constexpr std::size_t kEntryHeader = 0x10;
// The key is a $FILE_NAME content without its 0x18-byte attribute header, so its offsets are those
// of layout::file_name less 0x18: the name length at 0x58 there is at 0x40 here.
constexpr std::size_t kKeyNameLength = 0x40, kKeyNamespace = 0x41, kKeyName = 0x42;
// An index allocation larger than this is not a directory a lookup reads whole.
constexpr std::uint64_t kMaxAllocationBytes = 64ull << 20;

} // namespace

namespace {

// Expects the caller to have bounded the key. The name is clamped to the key, so a length byte
// that claims too much gives a shorter name and no read past the entry.
IndexEntry entryOf(const platform::ByteReader& e, const platform::ByteReader& key) {
    IndexEntry entry;
    entry.fileReference = e.u64or0(0);
    entry.parentReference = key.u64or0(0);
    entry.times = {key.u64or0(0x08), key.u64or0(0x10), key.u64or0(0x18), key.u64or0(0x20)};
    entry.dataSize = key.u64or0(0x30);
    entry.flags = key.u32or0(0x38);
    entry.nameSpace = key.u8or0(kKeyNamespace);
    auto name = key.clampedSlice(kKeyName, std::size_t{key.u8or0(kKeyNameLength)} * 2);
    entry.name = platform::utf16leToUtf8(name.bytes());
    return entry;
}

} // namespace

// Old entries have no trustworthy chain, so the search starts at the used size rounded up to 8
// (100 becomes 104) and tries every 8-byte step. After a hit it jumps over the whole entry, so the
// inside of a good entry is not tried as another one.
void forEachSlackEntry(std::span<const std::uint8_t> node, std::uint64_t directory,
                       const std::function<void(const IndexEntry&)>& visit) {
    platform::ByteReader header(node);
    const std::uint64_t used = header.u32or0(4);
    const std::uint64_t end = std::min<std::uint64_t>(header.u32or0(8), node.size());
    for (std::uint64_t at = (used + 7) / 8 * 8; at + kEntryHeader + kKeyName <= end;) {
        platform::ByteReader e(node.subspan(static_cast<std::size_t>(at)));
        const std::uint16_t length = e.u16or0(8);
        const std::uint16_t keyLength = e.u16or0(10);
        auto key = e.slice(kEntryHeader, keyLength);
        const std::size_t nameUnits = key ? key->u8or0(kKeyNameLength) : 0;
        const std::uint8_t nameSpace = key ? key->u8or0(kKeyNamespace) : 0xFF;
        // The order matters: key comes first because the later tests dereference it. A five-unit
        // name needs a key of 66 + 10 = 76 bytes and an entry of at least 92, so 96 after rounding
        // to 8. The parent is compared by record number alone, without its sequence number, and a
        // file reference with sequence 0 is refused because NTFS skips that number.
        const bool plausible = key && length % 8 == 0 && length >= kEntryHeader + kKeyName && at + length <= end &&
                               kEntryHeader + keyLength <= length && nameUnits > 0 &&
                               kKeyName + nameUnits * 2 <= keyLength && nameSpace <= 3 &&
                               (key->u64or0(0) & layout::kRecordNumberMask) == directory &&
                               (e.u64or0(0) >> 48) != 0;
        if (!plausible) {
            at += 8;
            continue;
        }
        // A DOS name is not reported, yet its entry is still stepped over as a valid one.
        if (nameSpace != 2)
            visit(entryOf(e, *key));
        at += length;
    }
}

void forEachIndexEntry(std::span<const std::uint8_t> node, const std::function<void(const IndexEntry&)>& visit) {
    platform::ByteReader header(node);
    const std::uint64_t first = header.u32or0(0);
    const std::uint64_t end = std::min<std::uint64_t>(header.u32or0(4), node.size());
    for (std::uint64_t at = first; at + kEntryHeader <= end;) {
        platform::ByteReader e(node.subspan(static_cast<std::size_t>(at)));
        const std::uint16_t length = e.u16or0(8);
        const std::uint16_t keyLength = e.u16or0(10);
        const std::uint16_t flags = e.u16or0(12);
        // Tested before the lengths and the key, since the last entry only closes the node and
        // names no file.
        if (flags & kLastEntry)
            return;
        // A length below the header size would also stall the walk, as zero would never advance
        // it. These bounds are what let the slice below be dereferenced without a test.
        if (length < kEntryHeader || at + length > end || kEntryHeader + keyLength > length)
            return; // damage: what follows cannot be told from it
        if (keyLength > kKeyName)
            visit(entryOf(e, *e.slice(kEntryHeader, keyLength)));
        at += length;
    }
}

// The root is visited during the attribute walk, before the blocks are checked or read, so a
// caller may already have received entries when an error comes back. Success is always true.
platform::Result<bool> forEachIndexNode(NtfsVolume& volume, std::span<const std::uint8_t> record,
                                        std::uint64_t directory,
                                        const std::function<void(std::span<const std::uint8_t>, bool)>& visit) {
    AttributeWalker walk(record);
    std::span<const std::uint8_t> allocation;
    std::uint32_t blockSize = 0;
    while (auto a = walk.next()) {
        if (attributeName(a->bytes) != "$I30")
            continue;
        if (a->type == kIndexRoot) {
            auto content = residentContent(a->bytes);
            blockSize = platform::ByteReader(content).u32or0(8);
            if (content.size() > kRootNode)
                visit(content.subspan(kRootNode), true);
        } else if (a->type == kIndexAllocation) {
            allocation = a->bytes;
        }
    }
    // A small directory fits in its root and has no blocks to read.
    if (allocation.empty())
        return true;
    // The size comes from the root and stays 0 if no root gave one, which would keep the block
    // loop from advancing. Clearing the lowest set bit leaves 0 only for a power of two: 4096
    // passes, 6144 does not.
    if (blockSize < 512 || blockSize > 65536 || (blockSize & (blockSize - 1)) != 0)
        return platform::Error{0, "directory " + std::to_string(directory) + " names index blocks of " +
                                      std::to_string(blockSize) + " bytes",
                               platform::ErrorKind::Corrupt};
    // Checked before the read because the whole allocation is brought into memory at once.
    if (listedDataSize(allocation) > kMaxAllocationBytes)
        return platform::Error{0, "the index of directory " + std::to_string(directory) + " is too large to read",
                               platform::ErrorKind::Unsupported};
    auto blocks = ProcessDataRuns(allocation, volume.volume(), volume.bytesPerCluster());
    if (!blocks)
        return blocks.error();
    ContentBuffer& bytes = blocks->bytes;
    // Blocks are taken in storage order, not through the tree's child links. A tail shorter than a
    // block is left out: 10000 bytes in blocks of 4096 give two.
    for (std::size_t at = 0; at + blockSize <= bytes.size(); at += blockSize) {
        std::span<std::uint8_t> block(bytes.data() + at, blockSize);
        if (fixupBlock(block, "INDX", volume.bytesPerSector()))
            continue; // a block never used, or torn: its entries cannot be trusted
        // This span points into the local buffer, so a visitor must copy what it wants to keep.
        visit(block.subspan(kBlockNode), false);
    }
    return true;
}

platform::Result<std::optional<std::uint64_t>> findInDirectory(NtfsVolume& volume, std::uint64_t directory,
                                                               const std::string& name) {
    std::vector<std::uint8_t> record(volume.recordSize());
    if (!volume.readRecord(directory, record))
        return platform::Error{volume.volume().lastReadError(), "the record of directory " + std::to_string(directory) +
                                                                    " cannot be read",
                               platform::ErrorKind::Io};
    if (auto failure = fixupRecord(record, volume.bytesPerSector()))
        return platform::Error{0, "the record of directory " + std::to_string(directory) + ": " + failure->message(),
                               platform::ErrorKind::Corrupt};
    std::optional<std::uint64_t> found;
    auto read = forEachIndexNode(volume, record, directory, [&](std::span<const std::uint8_t> node, bool) {
        forEachIndexEntry(node, [&](const IndexEntry& e) {
            // The first match stays, though the walk goes on to the end. The value kept is the
            // whole reference: 0x0001000000000018 is record 24 with sequence 1, so mask it before
            // using it as a record number.
            if (!found && e.name == name && e.nameSpace != 2)
                found = e.fileReference;
        });
    });
    // A name already found in the root stands even if the blocks failed. Without one, the failure
    // is returned, because an empty result would claim that the name is absent.
    if (!read && !found)
        return read.error();
    return found;
}

} // namespace vandrel::ntfs
