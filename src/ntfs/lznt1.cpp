// SPDX-License-Identifier: Apache-2.0
#include "ntfs/lznt1.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vandrel::ntfs {
namespace {

// Expands one LZNT1 unit into the caller's buffer, chunk by chunk. Each chunk has a two-byte
// header and is either stored plainly or built from literals and back-references, and it fills 4
// KiB of output or what is left of the buffer. Broken data ends the work with an error and leaves
// the output partly written.
constexpr std::size_t kChunkBytes = 4096;

platform::Error broken(std::size_t at, const std::string& why) {
    return platform::Error{0, "LZNT1 data broken at byte " + std::to_string(at) + " of the unit: " + why, platform::ErrorKind::Corrupt};
}

} // namespace

platform::Result<std::size_t> decompressLznt1(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::size_t src = 0, dst = 0;
    while (src + 2 <= in.size() && dst < out.size()) {
        std::uint16_t header = static_cast<std::uint16_t>(in[src] | (in[src + 1] << 8));
        if (header == 0)
            break; // the end of the compressed data
        // The low 12 bits hold the chunk's whole size less 3: 0xB003 gives 6 bytes, two of header
        // and four of data.
        std::size_t chunkEnd = src + 3 + (header & 0x0FFF); // the header's two bytes included
        if (chunkEnd > in.size())
            return broken(src, "a chunk longer than the unit's data");
        const std::size_t chunkStart = dst;
        const std::size_t chunkLimit = std::min(out.size(), dst + kChunkBytes);
        src += 2;
        if (!(header & 0x8000)) {
            // Stored as it is.
            std::size_t n = chunkEnd - src;
            if (n > chunkLimit - dst)
                return broken(src, "a stored chunk longer than 4 KiB");
            std::memcpy(out.data() + dst, in.data() + src, n);
            dst += n;
            src = chunkEnd;
        } else {
            while (src < chunkEnd) {
                std::uint8_t flags = in[src++];
                // Flag bits are used from the lowest up, and the chunk may end before all eight
                // are.
                for (int bit = 0; bit < 8 && src < chunkEnd; ++bit, flags >>= 1) {
                    if (!(flags & 1)) {
                        if (dst >= chunkLimit)
                            return broken(src, "a literal past its chunk");
                        out[dst++] = in[src++];
                        continue;
                    }
                    if (src + 2 > chunkEnd)
                        return broken(src, "a back-reference cut by the chunk's end");
                    std::uint16_t token = static_cast<std::uint16_t>(in[src] | (in[src + 1] << 8));
                    src += 2;
                    // The further into the chunk, the more bits the offset takes from the length.
                    std::size_t position = dst - chunkStart;
                    // Positions 1 to 16 keep 12 length bits, 17 to 32 keep 11, and 4095 keeps 4.
                    // At position 0 the first subtraction wraps, but the loop does not run and the
                    // offset test below refuses the token.
                    unsigned lengthBits = 12;
                    for (std::size_t p = position - 1; position > 0 && p >= 0x10; p >>= 1)
                        --lengthBits;
                    // With 11 length bits, token 0x1805 copies 5 + 3 = 8 bytes from 3 + 1 = 4
                    // back.
                    std::size_t length = (token & ((1u << lengthBits) - 1)) + 3;
                    std::size_t offset = (token >> lengthBits) + 1;
                    if (offset > position)
                        return broken(src - 2, "a back-reference before its chunk");
                    if (length > chunkLimit - dst)
                        return broken(src - 2, "a back-reference past its chunk");
                    // Copied byte by byte because source and target may overlap: offset 1 repeats
                    // the last byte, which a block copy would not do.
                    for (std::size_t k = 0; k < length; ++k, ++dst)
                        out[dst] = out[dst - offset];
                }
            }
        }
        // A chunk that decompressed short of 4 KiB reads as zeros to its end.
        if (dst < chunkLimit) {
            // The filling also makes the next chunk start on a 4 KiB boundary of the output.
            std::memset(out.data() + dst, 0, chunkLimit - dst);
            dst = chunkLimit;
        }
    }
    // Taken before the last fill, so the count includes zeros that completed a chunk but not those
    // after the final one.
    std::size_t produced = dst;
    std::memset(out.data() + dst, 0, out.size() - dst);
    return produced;
}

} // namespace vandrel::ntfs
