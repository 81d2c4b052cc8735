#include "ntfs/stream_reader.h"

#include "ntfs/layout.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vandrel::ntfs {
namespace {

std::string hex(std::uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
    return buffer;
}

// Appends a range, merging it into the previous one when both are the same kind and, for reads,
// contiguous on the volume too.
void append(std::vector<StreamExtent>& out, StreamExtent extent) {
    if (extent.length == 0)
        return;
    if (!out.empty()) {
        StreamExtent& last = out.back();
        bool sameVolumeRun = last.volumeOffset == StreamExtent::kNowhere
                                 ? extent.volumeOffset == StreamExtent::kNowhere
                                 : last.volumeOffset + last.length == extent.volumeOffset;
        bool joins = last.kind == extent.kind && last.offset + last.length == extent.offset &&
                     (extent.kind == ExtentKind::Sparse ||
                      ((extent.kind == ExtentKind::Read || extent.kind == ExtentKind::Overwritten) && sameVolumeRun) ||
                      (extent.kind == ExtentKind::Missing && sameVolumeRun && last.reason == extent.reason));
        if (joins) {
            last.length += extent.length;
            return;
        }
    }
    out.push_back(std::move(extent));
}

// Cuts [offset, offset + length) of the stream at `limit`: the part before stays as planned, the
// part after is sparse (past the valid data).
void appendBelowLimit(std::vector<StreamExtent>& out, StreamExtent extent, std::uint64_t limit) {
    if (extent.offset >= limit) {
        append(out, {extent.offset, extent.length, ExtentKind::Sparse, StreamExtent::kNowhere, {}});
        return;
    }
    std::uint64_t before = std::min(extent.length, limit - extent.offset);
    StreamExtent head = extent;
    head.length = before;
    append(out, head);
    if (before < extent.length)
        append(out, {extent.offset + before, extent.length - before, ExtentKind::Sparse, StreamExtent::kNowhere, {}});
}

} // namespace

std::string StreamExtent::describe() const {
    if (volumeOffset == kNowhere)
        return reason;
    return reason + ", at volume offset $" + hex(volumeOffset);
}

std::vector<StreamExtent> StreamCopy::ofKind(ExtentKind kind) const {
    std::vector<StreamExtent> out;
    for (const StreamExtent& e : extents)
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

StreamSizes streamSizesOf(const DataAttribute& a) {
    return {a.dataSize, a.initializedSize, a.firstVcn,
            (a.flags & (layout::attr::kFlagSparse | layout::attr::kFlagCompressionMask)) != 0};
}

Result<StreamPlan> planStream(const std::vector<Run>& runs, const StreamSizes& sizes, const StreamGeometry& g) {
    if (g.bytesPerCluster == 0)
        return Error{0, "no cluster size"};
    const std::uint64_t dataSize = sizes.dataSize;
    std::uint64_t limit = sizes.sparseOrCompressed ? kMaxSparseStreamBytes : g.volumeBytes;
    if (dataSize > limit)
        return Error{0, "data size " + std::to_string(dataSize) + " is more than " +
                            (sizes.sparseOrCompressed ? "any NTFS file can hold" : "the volume holds (" +
                                                                                      std::to_string(g.volumeBytes) +
                                                                                      " bytes)")};
    StreamPlan plan;
    plan.size = dataSize;
    std::uint64_t valid = std::min(sizes.initializedSize, dataSize);
    std::uint64_t position = 0;
    if (sizes.firstVcn != 0) {
        std::uint64_t before;
        if (__builtin_mul_overflow(sizes.firstVcn, std::uint64_t{g.bytesPerCluster}, &before))
            before = UINT64_MAX;
        position = std::min(before, dataSize);
        appendBelowLimit(plan.extents,
                         {0, position, ExtentKind::Missing, StreamExtent::kNowhere, "held in another record of the file"},
                         valid);
    }
    for (const Run& run : runs) {
        if (position >= dataSize)
            break;
        std::uint64_t runBytes;
        if (__builtin_mul_overflow(run.clusters, std::uint64_t{g.bytesPerCluster}, &runBytes))
            runBytes = UINT64_MAX;
        std::uint64_t length = std::min(runBytes, dataSize - position);
        if (run.lcn == Run::kSparse) {
            append(plan.extents, {position, length, ExtentKind::Sparse, StreamExtent::kNowhere, {}});
            position += length;
            continue;
        }
        std::uint64_t volumeOffset = 0;
        bool addressable = run.lcn >= 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(run.lcn),
                                                                   std::uint64_t{g.bytesPerCluster}, &volumeOffset);
        std::uint64_t onVolume = 0; // how much of the run lies inside the volume
        if (addressable && volumeOffset < g.volumeBytes)
            onVolume = std::min(length, g.volumeBytes - volumeOffset);
        if (onVolume > 0)
            appendBelowLimit(plan.extents, {position, onVolume, ExtentKind::Read, volumeOffset, {}}, valid);
        if (onVolume < length) {
            StreamExtent past{position + onVolume, length - onVolume, ExtentKind::Missing, StreamExtent::kNowhere,
                              "a cluster number no volume has"};
            if (addressable) {
                past.volumeOffset = volumeOffset + onVolume;
                past.reason = "clusters past the end of the volume";
            }
            appendBelowLimit(plan.extents, past, valid);
        }
        position += length;
    }
    if (position < dataSize) {
        // What a sparse file's size claims past its runs is not on the volume either.
        if (dataSize - position > g.volumeBytes && position < valid)
            return Error{0, "data size " + std::to_string(dataSize) + " exceeds the " + std::to_string(position) +
                                " bytes its runs cover by more than the volume holds"};
        appendBelowLimit(plan.extents,
                         {position, dataSize - position, ExtentKind::Missing, StreamExtent::kNowhere, "beyond the run list"},
                         valid);
    }
    return plan;
}

StreamCopy copyStream(Volume& volume, const StreamPlan& plan, const StreamGeometry& g, StreamSink& sink,
                      const std::function<void(std::uint64_t)>& progress, std::size_t chunkBytes) {
    StreamCopy copy;
    const std::uint64_t sector = std::max<std::uint32_t>(g.bytesPerSector, 1);
    // A small file needs no large buffer: most deleted files are a few KiB, and a fresh 4 MiB
    // mapping for each of them costs more than their reads.
    std::uint64_t largestRead = 0;
    for (const StreamExtent& e : plan.extents)
        if (e.kind == ExtentKind::Read || e.kind == ExtentKind::Overwritten)
            largestRead = std::max(largestRead, e.length);
    chunkBytes = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, (largestRead + sector - 1) / sector * sector));
    chunkBytes = std::max<std::size_t>(chunkBytes, static_cast<std::size_t>(sector));
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint64_t done = 0;

    auto record = [&](StreamExtent e) {
        switch (e.kind) {
        case ExtentKind::Read: copy.bytesRead += e.length; break;
        case ExtentKind::Overwritten:
            copy.bytesRead += e.length;
            copy.overwrittenBytes += e.length;
            break;
        case ExtentKind::Sparse: copy.sparseBytes += e.length; break;
        case ExtentKind::Missing: copy.missingBytes += e.length; break;
        }
        append(copy.extents, std::move(e));
    };
    auto failSink = [&] {
        copy.sinkFailed = true;
        return copy;
    };

    for (const StreamExtent& planned : plan.extents) {
        const ExtentKind readKind = planned.kind; // Read or Overwritten, for what is read
        if (planned.kind != ExtentKind::Read && planned.kind != ExtentKind::Overwritten) {
            if (!sink.zeros(planned.length))
                return failSink();
            record(planned);
            done += planned.length;
            if (progress)
                progress(done);
            continue;
        }
        if (!buffer)
            buffer.reset(new std::uint8_t[chunkBytes]);
        for (std::uint64_t into = 0; into < planned.length;) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, planned.length - into));
            std::uint64_t at = planned.volumeOffset + into;
            std::size_t got = volume.readAt(at, std::span<std::uint8_t>(buffer.get(), want));
            if (got == want) {
                if (!sink.write({buffer.get(), want}))
                    return failSink();
                record({planned.offset + into, want, readKind, at, {}});
            } else {
                // Keep what came, then retry the rest of the chunk a sector at a time (aligned on
                // the volume), so that one bad sector costs only itself.
                if (got > 0)
                    record({planned.offset + into, got, readKind, at, {}});
                std::size_t pos = got;
                while (pos < want) {
                    std::uint64_t absolute = at + pos;
                    std::size_t piece = static_cast<std::size_t>(
                        std::min<std::uint64_t>(want - pos, sector - absolute % sector));
                    std::size_t again = volume.readAt(absolute, std::span<std::uint8_t>(buffer.get() + pos, piece));
                    if (again < piece) {
                        int error = volume.lastReadError();
                        std::string why = error ? std::string("read error: ") + std::strerror(error) : "the volume ends";
                        std::memset(buffer.get() + pos + again, 0, piece - again);
                        if (!error) {
                            // Nothing more will come from past the end: the rest of the chunk goes at once.
                            std::memset(buffer.get() + pos + piece, 0, want - pos - piece);
                            piece = want - pos;
                        }
                        if (again > 0)
                            record({planned.offset + into + pos, again, readKind, absolute, {}});
                        record({planned.offset + into + pos + again, piece - again, ExtentKind::Missing,
                                absolute + again, why});
                    } else {
                        record({planned.offset + into + pos, piece, readKind, absolute, {}});
                    }
                    pos += piece;
                }
                if (!sink.write({buffer.get(), want}))
                    return failSink();
            }
            into += want;
            done += want;
            if (progress)
                progress(done);
        }
    }
    return copy;
}

} // namespace vandrel::ntfs
