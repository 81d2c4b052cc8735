// SPDX-License-Identifier: Apache-2.0
// MBR and GPT partition tables of a disk or disk image. Partition numbers follow the usual
// Linux convention: MBR primaries 1-4, logical partitions from 5 in chain order; GPT entry
// index + 1.
#pragma once

#include "platform/result.h"
#include "platform/volume.h"

#include <cstdint>
#include <vector>

namespace vandrel::platform {

struct Partition {
    int number = 0;
    std::uint64_t startBytes = 0;
    std::uint64_t lengthBytes = 0;
};

// The partitions the table names, in number order. An empty list means no table (or an empty
// one); entries are not checked against the disk's size here, openVolume does that.
// A GPT disk whose primary header or entries are unreadable is read from its backup header in
// the last block; `fromBackup` says so.
std::vector<Partition> readPartitionTable(Volume& disk, bool* fromBackup = nullptr);
// The partitions the GPT backup header at the disk's end names (none without one).
std::vector<Partition> readBackupGpt(Volume& disk);

} // namespace vandrel::platform
