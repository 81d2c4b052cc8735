// SPDX-License-Identifier: Apache-2.0
// Copying a non-resident stream off the volume without holding it: where each byte of it lies
// (a plan made from the run list alone), then a copy in large sequential reads to a sink, with
// every byte accounted for as read, sparse or missing.
#pragma once

#include "ntfs/attribute.h"
#include "ntfs/data_runs.h"
#include "platform/result.h"
#include "platform/volume.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::ntfs {

// What a range of the stream is.
enum class ExtentKind {
    Read,    // its bytes came from the volume
    Sparse,  // zeros that are the stream's true content: a sparse run, or past the valid data
    Missing, // not recoverable: unreadable, past the end of the volume, or not in the run list
    // read from the volume, but from clusters allocated again since the file was deleted: most
    // likely another file's bytes
    Overwritten,
};

struct StreamExtent {
    static constexpr std::uint64_t kNowhere = UINT64_MAX;
    std::uint64_t offset = 0; // into the stream
    std::uint64_t length = 0;
    ExtentKind kind = ExtentKind::Read;
    // Where the bytes are (Read) or should have been (Missing) on the volume; kNowhere when a
    // missing range has no place there (beyond the run list).
    std::uint64_t volumeOffset = 0;
    // Missing: why, the same text for every piece of one cause, so that a failing region of any
    // size stays one range.
    std::string reason;
    // A compressed unit: its clusters on the volume (byte offset, length), read together and
    // decompressed into the range; empty for bytes stored as they are.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sources;
    std::string describe() const; // the reason, with the volume offset where there is one
};

struct StreamPlan {
    std::uint64_t size = 0;
    std::uint64_t validSize = 0;  // bytes past it are zeros (a decompressed unit is cut there)
    std::uint64_t unitBytes = 0;  // of a compressed stream's compression units; 0 otherwise
    std::vector<StreamExtent> extents; // in order, covering [0, size) without gaps
};

struct StreamGeometry {
    std::uint32_t bytesPerCluster = 0;
    std::uint32_t bytesPerSector = 512; // the smallest piece a failed read is retried in
    std::uint64_t volumeBytes = 0;
};

struct StreamSizes {
    std::uint64_t dataSize = 0;
    std::uint64_t initializedSize = 0; // bytes from here on are zeros by definition
    std::uint64_t firstVcn = 0;        // the runs describe the stream from this cluster on
    bool sparseOrCompressed = false;   // only such a stream may be larger than its volume
    std::uint32_t compressionUnitClusters = 0; // an LZNT1-compressed stream's unit; 0 otherwise
};
StreamSizes streamSizesOf(const DataAttribute& attribute);

// The largest stream a sparse file can have on the largest NTFS volume (8 PiB, with 2 MiB
// clusters); a larger claim is damage.
inline constexpr std::uint64_t kMaxSparseStreamBytes = 1ull << 53;

// Where each byte of the stream lies. Runs past the volume's end, clusters before the first VCN
// (held in another record) and a run list shorter than the data size give missing ranges. Fails
// when the data size is more than the volume can hold (or, for a sparse or compressed stream,
// more than any NTFS file can be).
platform::Result<StreamPlan> planStream(const std::vector<Run>& runs, const StreamSizes& sizes,
                                        const StreamGeometry& geometry);

// Where the copied bytes go, in stream order.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // Both return false when the output failed; the copy stops there.
    virtual bool write(std::span<const std::uint8_t> bytes) = 0;
    // `length` zero bytes that need not be stored (a sink that can leave a hole does).
    virtual bool zeros(std::uint64_t length) = 0;
};

struct StreamCopy {
    std::vector<StreamExtent> extents; // what each range turned out to be, neighbours merged
    std::uint64_t bytesRead = 0; // overwritten bytes included: they were read
    std::uint64_t sparseBytes = 0;
    std::uint64_t missingBytes = 0;
    std::uint64_t overwrittenBytes = 0;
    bool sinkFailed = false;
    bool complete() const { return missingBytes == 0 && overwrittenBytes == 0 && !sinkFailed; }
    std::vector<StreamExtent> missing() const { return ofKind(ExtentKind::Missing); }
    std::vector<StreamExtent> overwritten() const { return ofKind(ExtentKind::Overwritten); }
    std::vector<StreamExtent> ofKind(ExtentKind kind) const;
};

// Copies the plan to the sink: missing and sparse ranges as zeros, the rest read in chunks of
// `chunkBytes`. A read that fails is retried sector by sector, so only the sectors that cannot
// be read are missing. `progress` (if set) hears the bytes done so far after each chunk.
StreamCopy copyStream(platform::Volume& volume, const StreamPlan& plan, const StreamGeometry& geometry,
                      StreamSink& sink, const std::function<void(std::uint64_t)>& progress = {},
                      std::size_t chunkBytes = 4 << 20);

} // namespace vandrel::ntfs
