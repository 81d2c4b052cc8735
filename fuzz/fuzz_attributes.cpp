// SPDX-License-Identifier: Apache-2.0
// Attribute lookup and every field reader, on a record or a run of attributes.
#include "ntfs/attribute.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(data, data + size);
    using namespace vandrel::ntfs;
    (void)recordFlags(bytes);
    for (std::uint32_t type : {0x10u, 0x30u, 0x60u, 0x80u}) {
        for (bool skip : {false, true}) {
            auto found = findAttribute(bytes, type, skip);
            if (found.empty())
                continue;
            (void)readStandardInformation(found);
            (void)readFileName(found).name();
            (void)readDataAttribute(found);
            (void)listedDataSize(found);
            (void)residentContent(found);
            (void)runListBytes(found);
        }
    }
    return 0;
}
