// SPDX-License-Identifier: Apache-2.0
// The update sequence fix-up: the first two bytes choose the sector size, the rest is a record.
#include "ntfs/fixup.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    std::uint32_t bytesPerSector = data[0] | (data[1] << 8);
    std::vector<std::uint8_t> record(data + 2, data + size); // exactly the bytes: overreads show
    if (auto failure = vandrel::ntfs::fixupRecord(record, bytesPerSector))
        (void)failure->message();
    return 0;
}
