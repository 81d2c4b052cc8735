// SPDX-License-Identifier: Apache-2.0
// The change journal ($Extend\$UsnJrnl, its $J stream): what it says of files deleted. Windows
// logs each deletion with the file's name, its reference (record and sequence number as they
// were while it lived), its directory and the time; the journal outlives the file's record.
#pragma once

#include "ntfs/ntfs_volume.h"
#include "platform/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vandrel::ntfs {

struct UsnDeletion {
    std::uint64_t fileReference = 0;   // record number | sequence << 48, as it was in use
    std::uint64_t parentReference = 0;
    std::uint64_t time = 0;            // FILETIME of the deletion
    std::uint64_t usn = 0;
    std::uint32_t attributes = 0;      // the file's attribute flags (0x10: a directory)
    std::string name;                  // UTF-8
    bool directory() const { return (attributes & 0x10) != 0; }
};

struct UsnJournal {
    std::uint64_t record = 0;          // $UsnJrnl's record number
    std::vector<UsnDeletion> deletions;
    std::uint64_t records = 0;         // every record read, deletions or not
    std::uint64_t damagedPages = 0;    // pages whose records could not all be read
    std::uint64_t missingBytes = 0;    // bytes of $J that could not be read
    bool capped = false;               // more deletions than are kept
};

// The deletions among the USN records (versions 2 and 3) of one 4 KiB page of $J that begins at
// stream offset `offset`. Records are 8-byte aligned and never cross a page: a length that does
// not fit ends the page, counted as damaged.
void readUsnPage(std::span<const std::uint8_t> page, std::uint64_t offset, UsnJournal& journal);

// The volume's journal, read whole (its sparse start skipped); nothing when the volume keeps
// none. An error says why one that is there cannot be read.
platform::Result<std::optional<UsnJournal>> readUsnJournal(NtfsVolume& volume);

} // namespace vandrel::ntfs
