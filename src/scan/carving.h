// SPDX-License-Identifier: Apache-2.0
// The carving pass: every cluster start of the given free space is matched against the formats
// the carver knows, in one sequential read of that space (read ahead on a thread of its own where
// the volume allows two readers). A file found is followed to its end by its matcher and the pass
// goes on after it, so no byte of it is taken for the start of another.
#pragma once

#include "carve/format.h"
#include "platform/volume.h"
#include "scan/found_file.h"

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace vandrel::scan {

struct Carved {
    std::uint64_t offset = 0; // of its first byte on the volume
    const carve::Format* format = nullptr;
    carve::Match match;
    // (volume offset, length) of each piece when it lies in several free runs; empty for one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
};

struct CarveFigures {
    std::uint64_t files = 0;      // handed to `found`
    std::uint64_t freeBytes = 0;  // of the space given
    std::uint64_t carvedBytes = 0; // how far the pass got into it
    std::uint64_t unreadableBytes = 0;
    std::uint64_t firstUnreadable = UINT64_MAX;
    bool capped = false; // more files than `maxFiles`: the pass ended there
    bool stopped = false;
};

struct CarveRequest {
    // Byte ranges [first, end) of the volume to carve, sorted and apart, each beginning and
    // ending on a cluster boundary (the last may end at the volume's end).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> space;
    std::uint32_t clusterBytes = 4096;
    bool ahead = false;          // read on a thread of its own (the volume allows two readers)
    std::uint64_t maxFiles = 0;  // 0: no cap
};

// Carves `request.space`. `found` hears each file as it is found (in volume order); `progress`
// hears the free bytes done so far after each chunk, and ends the pass when it returns false.
CarveFigures carveFreeSpace(platform::Volume& volume, const CarveRequest& request,
                            const std::function<void(const Carved&)>& found,
                            const std::function<bool(std::uint64_t done, std::uint64_t files)>& progress);

// The row a carved file is listed as: named by where it begins ("carved-OFFSET.ext"), its note
// saying what it is and whether it is whole.
FoundFile carvedRow(const Carved& carved, std::uint32_t clusterBytes);

// The folder a carved file of this row is recovered into, under "carved": its extension.
std::string carvedFolder(const FoundFile& row);

} // namespace vandrel::scan
