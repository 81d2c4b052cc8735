// SPDX-License-Identifier: Apache-2.0
// Run-list decoding and stream assembly over a small in-memory volume. The first byte picks
// the cluster size; the rest is a $DATA attribute copy.
#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "platform/volume.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static vandrel::platform::MemoryVolume volume([] {
        std::vector<std::uint8_t> bytes(1 << 20);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        return bytes;
    }());
    std::uint32_t bytesPerCluster = 512u << (data[0] % 8);
    std::vector<std::uint8_t> attribute(data + 1, data + size);
    (void)vandrel::ntfs::decodeRunList(vandrel::ntfs::runListBytes(attribute));
    // Sizes past a few megabytes only measure the allocator; the decoding is the same.
    if (vandrel::ntfs::readDataAttribute(attribute).dataSize > (1u << 20))
        return 0;
    auto stream = vandrel::ntfs::ProcessDataRuns(attribute, volume, bytesPerCluster);
    if (stream && stream->bytes.size() != vandrel::ntfs::readDataAttribute(attribute).dataSize)
        __builtin_trap();
    return 0;
}
