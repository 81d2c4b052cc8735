// SPDX-License-Identifier: Apache-2.0
// The MFT's own run list, from record 0 and the extension records its $ATTRIBUTE_LIST names:
// the input is the volume, its first 1 KiB record 0 (used as read, without fix-up).
#include "ntfs/attribute.h"
#include "ntfs/mft_layout.h"
#include "ntfs/mft_map.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1024 || size > (64u << 10))
        return 0;
    vandrel::platform::MemoryVolume volume(std::vector<std::uint8_t>(data, data + size));
    std::span<const std::uint8_t> record0(data, 1024);
    auto attribute = vandrel::ntfs::findAttribute(record0, 0x80, false);
    auto layout = vandrel::ntfs::readMftLayout(volume, record0, attribute, 512, 512, 1024);
    if (layout) {
        auto map = vandrel::ntfs::MftMap::fromRuns(layout->runs, 512, 1024);
        std::vector<std::uint8_t> record(1024);
        for (std::uint64_t n = 0; n < 64; ++n)
            (void)map.readRecord(volume, n, record);
    }
    return 0;
}
