// SPDX-License-Identifier: Apache-2.0
// BitLocker's metadata as it is read before any key is tried: a metadata copy, a startup key
// file, and a volume whose boot sector points at its copies (the input held as the volume).
#include "image/fve_metadata.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    if (auto metadata = vandrel::image::parseFveBlock(input, 512))
        for (const vandrel::image::FveProtector& p : metadata->protectors)
            (void)p;
    (void)vandrel::image::parseStartupKey(input);
    vandrel::platform::MemoryVolume volume(std::vector<std::uint8_t>(data, data + size));
    (void)vandrel::image::readFveMetadata(volume);
    return 0;
}
