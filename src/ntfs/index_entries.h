// SPDX-License-Identifier: Apache-2.0
// A directory's $I30 index: the entries of its root and of every index block, each naming a file
// by reference and by its $FILE_NAME. Looking a name up walks them all rather than the B-tree: a
// directory a lookup needs ($Extend) is small, and every entry is bounds-checked on the way.
#pragma once

#include "ntfs/ntfs_volume.h"
#include "platform/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vandrel::ntfs {

struct IndexEntry {
    std::uint64_t fileReference = 0;   // record number | sequence << 48
    std::uint64_t parentReference = 0; // from its key
    std::string name;                  // UTF-8
    std::uint8_t nameSpace = 0;
    FileTimes times;                   // its key's copy of the $FILE_NAME times
    std::uint64_t dataSize = 0;
    std::uint32_t flags = 0;           // file attribute flags (0x10000000: a directory)
};

// The entries of one index node (its header first: entries' offset, their size, the node's
// allocated size), those in use only. Stops at the last entry or at the first that does not fit.
void forEachIndexEntry(std::span<const std::uint8_t> node, const std::function<void(const IndexEntry&)>& visit);

// Entries left past a node's used size (within its allocated size) by the deletions and moves
// that shifted the live ones down: each place is tried as an entry of a file of `directory`,
// kept only when it reads as one whole (its key's parent, a name that fits, no DOS name).
void forEachSlackEntry(std::span<const std::uint8_t> node, std::uint64_t directory,
                       const std::function<void(const IndexEntry&)>& visit);

// Every node of directory record `record`'s $I30 index (fixed up already): the root's, then each
// index block that fixes up. An error says why the blocks cannot be read.
platform::Result<bool> forEachIndexNode(NtfsVolume& volume, std::span<const std::uint8_t> record,
                                        std::uint64_t directory,
                                        const std::function<void(std::span<const std::uint8_t> node, bool root)>& visit);

// The reference of the entry named `name` (exactly, any namespace but DOS first) in directory
// record `directory` of the volume's MFT. An error says what could not be read.
platform::Result<std::optional<std::uint64_t>> findInDirectory(NtfsVolume& volume, std::uint64_t directory,
                                                               const std::string& name);

} // namespace vandrel::ntfs
