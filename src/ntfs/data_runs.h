// SPDX-License-Identifier: Apache-2.0
// Run lists: decoding them, and assembling a non-resident stream's contents from the volume.
#pragma once

#include "ntfs/dynamic_char_array.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vandrel::ntfs {

struct Run {
    static constexpr std::int64_t kSparse = -1;
    // Clusters of a stream whose piece of the run list was not found (it lies in a record that
    // is gone); never decoded from a run list.
    static constexpr std::int64_t kMissing = INT64_MIN;
    std::int64_t lcn = kSparse;  // starting cluster on the volume, kSparse for a hole
    std::uint64_t clusters = 0;
    bool operator==(const Run&) const = default;
};

// Decodes a run list. Length fields of up to 8 bytes are unsigned; offset fields of up to 8
// bytes are signed of their own width, except that the first run's 1-3 byte offset is
// unsigned. An offset value of 0 marks a sparse run. Fails on an empty list, a field wider
// than 8 bytes, a run that reaches past the bytes, a missing terminator, or a cluster number
// that overflows.
platform::Result<std::vector<Run>> decodeRunList(std::span<const std::uint8_t> runList);

struct StreamContents {
    ContentBuffer bytes; // exactly dataSize bytes
    // Byte ranges of `bytes` that could not be recovered (unreadable, past the end of the
    // volume, beyond the run list) and are zeros instead.
    struct Gap {
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<Gap> unreadable;
    bool complete() const { return unreadable.empty(); }
};

// Assembles the stream of a non-resident $DATA attribute copy in memory: its runs read from the
// volume, holes as zeros, cut or padded to the data size. For small streams (attribute lists);
// a recovery copies its stream to the output through stream_reader.h instead. Never allocates more than the data size;
// memory that cannot be had is a failure like a broken run list.
platform::Result<StreamContents> ProcessDataRuns(std::span<const std::uint8_t> attribute, platform::Volume& volume,
                                                 std::uint32_t bytesPerCluster);

} // namespace vandrel::ntfs
