// SPDX-License-Identifier: Apache-2.0
// Where a scan's file records come from: the MFT read in order (RecordChunks), and in time other
// places records survive. The scan hands each record to the finder whatever its source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace vandrel::scan {

class RecordSource {
public:
    // Records in a run of record numbers, as read.
    struct Chunk {
        std::int64_t first = 0; // record number of its first record
        std::int64_t count = 0;
        std::span<std::uint8_t> bytes;
        // One flag per record: whether it was read whole. A source that fails to read part of a
        // chunk says so record by record, so a hole in the MFT's map or a bad sector costs only
        // the records it covers.
        std::span<const std::uint8_t> read;
    };

    // Asked about ten times a second while a chunk is awaited (a failing disk can take seconds
    // a record), and between retries of a chunk: false gives up the wait, and next() gives
    // nothing.
    using StillWanted = std::function<bool()>;

    virtual ~RecordSource() = default;
    // The next chunk, in order; valid until the next call. Nothing past the last, or when the
    // wait was given up.
    virtual const Chunk* next(const StillWanted& stillWanted) = 0;
};

} // namespace vandrel::scan
