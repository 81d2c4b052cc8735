// SPDX-License-Identifier: Apache-2.0
// The partition-table reader on a disk image held in memory.
#include "platform/partitions.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vandrel::platform::MemoryVolume disk(std::vector<std::uint8_t>(data, data + size));
    for (const vandrel::platform::Partition& p : vandrel::platform::readPartitionTable(disk))
        (void)p;
    return 0;
}
