// SPDX-License-Identifier: Apache-2.0
// Carving over bytes that are all untrusted: every format's matcher on the input as a file's
// first bytes (whatever its quick test says), then the carving pass over the input as free space
// in 512-byte clusters, each carved row made and its folder named.
#include "carve/format.h"
#include "platform/volume.h"
#include "scan/carving.h"

#include <cstdint>
#include <vector>

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    for (const carve::Format* format : carve::formats()) {
        (void)format->looksLike(bytes);
        carve::MemoryReader reader(bytes);
        if (auto match = format->match(reader)) {
            // A matcher never claims more than it was given.
            if (match->length > size)
                __builtin_trap();
        }
    }
    auto volume = std::make_shared<platform::MemoryVolume>(std::vector<std::uint8_t>(data, data + size));
    scan::CarveRequest request;
    request.clusterBytes = 512;
    const std::uint64_t end = size / 512 * 512;
    // Two runs with a cluster between them, so that a match cannot run from one into the next.
    if (end >= 3 * 512)
        request.space = {{0, end / 2 / 512 * 512}, {end / 2 / 512 * 512 + 512, end}};
    else if (end)
        request.space = {{0, end}};
    scan::carveFreeSpace(
        *volume, request,
        [&](const scan::Carved& c) {
            if (c.match.length == 0 || c.offset + c.match.length > size)
                __builtin_trap();
            const scan::FoundFile row = scan::carvedRow(c, request.clusterBytes);
            (void)scan::carvedFolder(row).size();
        },
        [](std::uint64_t, std::uint64_t) { return true; });
    return 0;
}
