// SPDX-License-Identifier: Apache-2.0
#include "carve/format.h"

namespace vandrel::carve {

std::span<const Format* const> formats() {
    // Formats with a long signature first; text last, as it only takes what no other one did.
    static const Format* const kAll[] = {
        &jpegFormat(), &pngFormat(),  &gifFormat(), &tiffFormat(), &pdfFormat(),    &zipFormat(),
        &sevenZipFormat(), &rarFormat(), &gzipFormat(), &oggFormat(), &flacFormat(), &riffFormat(),
        &mp4Format(),  &mpegPsFormat(), &sqliteFormat(), &peFormat(), &bmpFormat(), &mp3Format(), &textFormat(),
    };
    return kAll;
}

} // namespace vandrel::carve
