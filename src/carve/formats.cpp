// SPDX-License-Identifier: Apache-2.0
#include "carve/format.h"

#include <zlib.h>

namespace vandrel::carve {

// Supplies the formats as a view of one static table, built on the first call and valid for the
// whole run, and folds a reader's bytes into a running CRC-32.
std::span<const Format* const> formats() {
    // Formats with a long signature first; text last, as it only takes what no other one did.
    static const Format* const kAll[] = {
        &jpegFormat(), &pngFormat(),  &gifFormat(), &tiffFormat(), &pdfFormat(),    &zipFormat(),
        &sevenZipFormat(), &rarFormat(), &gzipFormat(), &oggFormat(), &flacFormat(), &riffFormat(),
        &mp4Format(),  &mpegPsFormat(), &sqliteFormat(), &peFormat(), &bmpFormat(), &mp3Format(), &textFormat(),
    };
    return kAll;
}

// A zero `length` never touches the reader and yields 0, zlib's starting value.
std::optional<std::uint32_t> crc32Of(Reader& reader, std::uint64_t offset, std::uint64_t length) {
    constexpr std::size_t kWindow = 64 << 10;
    uLong crc = crc32(0, nullptr, 0);
    while (length > 0) {
        // 150000 bytes go as 65536, 65536 and 18928.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kWindow));
        const auto bytes = reader.view(offset, want);
        if (bytes.size() != want)
            return std::nullopt;
        // Folded in before the next view() call, which invalidates `bytes`.
        crc = crc32(crc, bytes.data(), static_cast<uInt>(want));
        offset += want;
        length -= want;
    }
    return static_cast<std::uint32_t>(crc);
}

} // namespace vandrel::carve
