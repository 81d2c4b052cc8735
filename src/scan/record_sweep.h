// SPDX-License-Identifier: Apache-2.0
// A deep scan's pass over the whole volume for file records, wherever they lie: the MFT the
// volume had before it was formatted again, extents of an MFT its current run list no longer
// names, stray copies. Each sector boundary is looked at once, in one sequential read.
#pragma once

#include "platform/volume.h"
#include "scan/record_source.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::scan {

// Why a block that begins with "FILE" is not taken as a file record of this volume.
enum class CandidateFault : std::uint8_t {
    None,
    NoSignature,
    OtherGeometry, // its header gives another record size or stamp stride: another volume's
    BadHeader,     // offsets or sizes that no record has
    Torn,          // the fix-up fails: a block of it was written at another time, or damaged
};

struct Candidate {
    CandidateFault fault = CandidateFault::NoSignature;
    // From its header; records written by Windows NT 4 and 2000 hold none.
    std::optional<std::uint32_t> number;
};

// Checks the `recordSize` bytes of `block` and, when they are a record of a volume with this
// geometry, fixes it up in place.
Candidate checkCandidate(std::span<std::uint8_t> block, std::uint32_t recordSize, std::uint32_t bytesPerSector);

struct SweepFigures {
    std::uint64_t records = 0;       // valid records found outside the skipped ranges
    std::uint64_t torn = 0;          // "FILE" blocks whose fix-up failed or whose header is no record's
    std::uint64_t otherGeometry = 0; // records of another volume's geometry
    std::uint64_t unreadableBytes = 0;
    std::uint64_t firstUnreadable = UINT64_MAX;
    std::uint64_t sweptBytes = 0; // how far the pass got
    bool stopped = false;
};

// Reads [0, volume size) in order and hands each record found to `found` (its byte offset and
// number, its fixed-up bytes), except those lying in `skip` (byte ranges [first, end), sorted:
// the current MFT, which the scan reads itself). `progress` is called after each chunk with the
// bytes swept so far; false stops the pass. With `ahead`, the volume is read on a thread of its
// own (it must allow two readers).
SweepFigures sweepForRecords(platform::Volume& volume, std::uint32_t recordSize, std::uint32_t bytesPerSector,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& skip, bool ahead,
                             const std::function<void(std::uint64_t location, std::optional<std::uint32_t> number,
                                                      std::span<std::uint8_t> record)>& found,
                             const std::function<bool(std::uint64_t swept, std::uint64_t records)>& progress);

} // namespace vandrel::scan
