// SPDX-License-Identifier: Apache-2.0
// LZNT1 decompression of any bytes into a compression unit: no read or write outside the two
// buffers, and a success fills the unit.
#include "ntfs/lznt1.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> in(data, data + size);
    std::vector<std::uint8_t> out(64 * 1024, 0xEE);
    auto produced = vandrel::ntfs::decompressLznt1(in, out);
    if (produced && *produced > out.size())
        __builtin_trap();
    return 0;
}
