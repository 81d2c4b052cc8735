// SPDX-License-Identifier: Apache-2.0
#include "ntfs/stream_reader.h"

#include "ntfs/layout.h"
#include "ntfs/lznt1.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <memory>

namespace vandrel::ntfs {
namespace {

// Plans how a stream's bytes are to be had from its runs, then copies them to a sink by that plan.
// planStream checks the sizes and walks the runs, or passes a compressed stream to planCompressed;
// neither reads the volume. copyStream takes the extents in order and records what became of them,
// with copyUnit handling the compressed units. Planned extents follow one another from offset 0 to
// the stream's size, which matters because the sink is given bytes without offsets: what cannot be
// read must still be sent as zeros of the same length.
const char kPieceNotFound[] = "held in a record of the file that was not found";


// Appends a range, merging it into the previous one when both are the same kind and, for reads,
// contiguous on the volume too.
void append(std::vector<StreamExtent>& out, StreamExtent extent) {
    // Callers may pass lengths that came out as zero, such as a run of no clusters, without
    // testing for them.
    if (extent.length == 0)
        return;
    if (!out.empty()) {
        StreamExtent& last = out.back();
        // Two extents without a place on the volume match each other; otherwise the second must
        // start where the first ends, as 8192 bytes at 40960 are followed by 49152.
        bool sameVolumeRun = last.volumeOffset == StreamExtent::kNowhere
                                 ? extent.volumeOffset == StreamExtent::kNowhere
                                 : last.volumeOffset + last.length == extent.volumeOffset;
        // An extent with sources is one compressed unit and stays apart, since its list of
        // clusters belongs to that unit alone. Missing extents must also share their reason, or
        // the merged one would report the wrong cause for part of its bytes.
        bool joins = last.kind == extent.kind && last.offset + last.length == extent.offset &&
                     last.sources.empty() && extent.sources.empty() &&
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
    // Wholly past the limit the extent's kind no longer matters: even a missing piece reads as
    // zeros there, so it is not counted as lost.
    if (extent.offset >= limit) {
        append(out, {extent.offset, extent.length, ExtentKind::Sparse, StreamExtent::kNowhere, {}, {}});
        return;
    }
    // An extent of 10000 bytes from offset 0 with a limit of 6000 becomes 6000 bytes as planned
    // and 4000 sparse. The head keeps its start, so its volume offset still holds.
    std::uint64_t before = std::min(extent.length, limit - extent.offset);
    StreamExtent head = extent;
    head.length = before;
    append(out, head);
    if (before < extent.length)
        append(out, {extent.offset + before, extent.length - before, ExtentKind::Sparse, StreamExtent::kNowhere, {}, {}});
}

} // namespace

std::string StreamExtent::describe() const {
    if (volumeOffset == kNowhere)
        return reason;
    return reason + ", at volume offset $" + platform::hexUpper(volumeOffset);
}

std::vector<StreamExtent> StreamCopy::ofKind(ExtentKind kind) const {
    std::vector<StreamExtent> out;
    for (const StreamExtent& e : extents)
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

StreamSizes streamSizesOf(const DataAttribute& a) {
    // A sparse or compressed stream may be larger than the volume; planStream picks its upper
    // limit for the size by this flag.
    StreamSizes sizes{a.dataSize, a.initializedSize, a.firstVcn,
                      (a.flags & (layout::attr::kFlagSparse | layout::attr::kFlagCompressionMask)) != 0, 0};
    // The field is a power of two: 4 gives 16 clusters. The bound of 32 keeps the shift defined,
    // and a stream left with 0 here is planned as an ordinary one.
    if ((a.flags & layout::attr::kFlagCompressionMask) && a.compressionUnit > 0 && a.compressionUnit < 32)
        sizes.compressionUnitClusters = 1u << a.compressionUnit;
    return sizes;
}

namespace {

// The largest compression unit read whole into memory; NTFS writes 64 KiB ones.
constexpr std::uint64_t kMaxUnitBytes = 1 << 20;

// A run with its absolute position in the stream. Runs themselves carry lengths only, while a
// compression unit has to be matched against the VCNs it spans.
struct PlacedRun {
    std::uint64_t vcn;
    std::uint64_t clusters;
    std::int64_t lcn; // Run::kSparse for a hole
};

// A compressed stream, unit by unit: a unit without clusters is a hole; one with all its clusters
// is stored as it is; one with fewer is LZNT1 and is decompressed.
platform::Result<StreamPlan> planCompressed(const std::vector<Run>& runs, const StreamSizes& sizes,
                                            const StreamGeometry& g, StreamPlan plan, std::uint64_t position) {
    const std::uint64_t bpc = g.bytesPerCluster;
    const std::uint64_t unitClusters = sizes.compressionUnitClusters;
    const std::uint64_t unitBytes = unitClusters * bpc;
    // copyUnit holds the packed and the unpacked unit in memory, so the limit bounds what a
    // damaged header can make it allocate. 16 clusters of 64 KiB come to exactly 1 MiB and pass.
    if (unitBytes > kMaxUnitBytes)
        return platform::Error{0, "compression units of " + std::to_string(unitBytes) + " bytes are not supported", platform::ErrorKind::Unsupported};
    plan.unitBytes = unitBytes;
    const std::uint64_t dataSize = sizes.dataSize;
    // Runs end at the last VCN there is: a run claiming more is cut there, and none follows it,
    // so that a run's end never wraps round to before its start.
    std::vector<PlacedRun> placed;
    std::uint64_t vcn = sizes.firstVcn;
    for (const Run& run : runs) {
        std::uint64_t clusters = std::min(run.clusters, UINT64_MAX - vcn);
        placed.push_back({vcn, clusters, run.lcn});
        vcn += clusters;
        if (vcn == UINT64_MAX)
            break;
    }
    const std::uint64_t endVcn = vcn;
    // Both the runs and the units go forward, so this index does not have to move back.
    std::size_t r = 0; // first run that may overlap the current unit
    while (position < dataSize) {
        const std::uint64_t unitVcn = position / bpc;
        // The last unit may be cut short by the data size, though its clusters still make up a
        // whole unit.
        const std::uint64_t length = std::min(unitBytes, dataSize - position);
        if (unitVcn >= endVcn) {
            // A tail this long inside the valid data would become a huge stretch of missing bytes,
            // so the plan is refused. Past the valid size it is just zeros and is let through.
            if (dataSize - position > g.volumeBytes && position < plan.validSize)
                return platform::Error{0, "data size " + std::to_string(dataSize) +
                                              " exceeds what its runs cover by more than "
                                              "the volume holds", platform::ErrorKind::Corrupt};
            appendBelowLimit(plan.extents,
                             {position, dataSize - position, ExtentKind::Missing, StreamExtent::kNowhere,
                              "beyond the run list", {}},
                             plan.validSize);
            break;
        }
        while (r < placed.size() && placed[r].vcn + placed[r].clusters <= unitVcn)
            ++r;
        // A run that covers whole units goes at once: a hole of many units, or many units stored
        // as they are, whatever length a damaged run list claims.
        if (r < placed.size() && placed[r].vcn <= unitVcn) {
            // A run of 40 clusters starting at this unit, with 16 to a unit, holds 2 whole units.
            // The 8 clusters left over are taken up below, together with the run after them.
            std::uint64_t wholeUnits = (placed[r].vcn + placed[r].clusters - unitVcn) / unitClusters;
            // The comparison comes before the product so that wholeUnits * unitBytes cannot
            // overflow; a count beyond what the data needs becomes the maximum and is cut to the
            // bytes that remain.
            std::uint64_t bytes = std::min(wholeUnits > dataSize / unitBytes + 1 ? UINT64_MAX : wholeUnits * unitBytes,
                                           dataSize - position);
            if (wholeUnits > 0 && placed[r].lcn == Run::kMissing) {
                appendBelowLimit(plan.extents,
                                 {position, bytes, ExtentKind::Missing, StreamExtent::kNowhere, kPieceNotFound, {}},
                                 plan.validSize);
                position += bytes;
                continue;
            }
            if (wholeUnits > 0 && placed[r].lcn == Run::kSparse) {
                append(plan.extents, {position, bytes, ExtentKind::Sparse, StreamExtent::kNowhere, {}, {}});
                position += bytes;
                continue;
            }
            if (wholeUnits > 0) {
                // The unit may begin well inside the run: for a run at VCN 0 and LCN 100, the unit
                // at VCN 16 starts at LCN 116.
                std::uint64_t lcn = static_cast<std::uint64_t>(placed[r].lcn) + (unitVcn - placed[r].vcn);
                std::uint64_t offset = 0, onVolume = 0;
                // When the offset overflows or starts past the volume, onVolume stays 0 and the
                // whole stretch is missing.
                if (!__builtin_mul_overflow(lcn, bpc, &offset) && offset < g.volumeBytes)
                    onVolume = std::min(bytes, g.volumeBytes - offset);
                if (onVolume > 0)
                    appendBelowLimit(plan.extents, {position, onVolume, ExtentKind::Read, offset, {}, {}},
                                     plan.validSize);
                // The missing rest names the volume offset where it would begin if the run started
                // on the volume, and no place at all otherwise.
                if (onVolume < bytes)
                    appendBelowLimit(plan.extents,
                                     {position + onVolume, bytes - onVolume, ExtentKind::Missing,
                                      onVolume > 0 ? offset + onVolume : StreamExtent::kNowhere,
                                      "clusters past the end of the volume", {}},
                                     plan.validSize);
                position += bytes;
                continue;
            }
        }
        // From here the unit is made of several runs or parts of them, and it takes the full set
        // to tell how the unit is stored.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> sources; // (volume offset, bytes)
        std::uint64_t allocated = 0, storedPrefix = 0;
        bool prefixWhole = true, pastVolume = false, pieceMissing = false;
        // `r` itself stays put, because the last run seen here may reach into the next unit.
        for (std::size_t k = r; k < placed.size() && placed[k].vcn < unitVcn + unitClusters; ++k) {
            std::uint64_t from = std::max(placed[k].vcn, unitVcn);
            std::uint64_t to = std::min(placed[k].vcn + placed[k].clusters, unitVcn + unitClusters);
            if (placed[k].lcn == Run::kMissing) {
                pieceMissing = true;
                continue;
            }
            if (placed[k].lcn == Run::kSparse) {
                // After a hole the prefix can no longer grow, so a unit with a hole in it cannot
                // count as stored whole.
                prefixWhole = false;
                continue;
            }
            std::uint64_t lcn = static_cast<std::uint64_t>(placed[k].lcn) + (from - placed[k].vcn);
            std::uint64_t offset = 0, bytes = (to - from) * bpc;
            // The offset is compared first, so that the subtraction in the last test cannot wrap.
            if (__builtin_mul_overflow(lcn, bpc, &offset) || offset >= g.volumeBytes || bytes > g.volumeBytes - offset)
                pastVolume = true;
            sources.emplace_back(offset, bytes);
            allocated += to - from;
            // With 5 clusters and then a hole of 11, the prefix stops at 5 of 16 and the unit is
            // treated as LZNT1.
            if (prefixWhole && from - unitVcn == storedPrefix)
                storedPrefix = to - unitVcn;
        }
        // Tested before the empty case: a unit whose runs are all missing has no allocated
        // clusters either and would otherwise pass for a hole, turning lost data into zeros.
        if (pieceMissing) {
            appendBelowLimit(plan.extents,
                             {position, length, ExtentKind::Missing, StreamExtent::kNowhere, kPieceNotFound, {}},
                             plan.validSize);
        } else if (allocated == 0) {
            append(plan.extents, {position, length, ExtentKind::Sparse, StreamExtent::kNowhere, {}, {}});
        } else if (pastVolume) {
            // One cluster outside the volume costs the whole unit, even if the others could be
            // read.
            appendBelowLimit(plan.extents,
                             {position, length, ExtentKind::Missing, sources.front().first,
                              "clusters past the end of the volume", {}},
                             plan.validSize);
        } else if (storedPrefix == unitClusters) {
            // Stored as it is (every cluster of the unit allocated): its bytes lie in its
            // clusters in order. With fewer, even at the stream's end, the unit is LZNT1.
            std::uint64_t into = 0;
            for (const auto& [offset, bytes] : sources) {
                if (into >= length)
                    break;
                // The last unit is cut to the data size: of 16 clusters of 4096 bytes with 10000
                // bytes to go, three are used, the third for 1808 bytes.
                std::uint64_t piece = std::min(bytes, length - into);
                appendBelowLimit(plan.extents, {position + into, piece, ExtentKind::Read, offset, {}, {}},
                                 plan.validSize);
                into += piece;
            }
        } else if (position >= plan.validSize) {
            // Past the valid size the unit would be blanked after decompression anyway, so its
            // clusters are not read.
            append(plan.extents, {position, length, ExtentKind::Sparse, StreamExtent::kNowhere, {}, {}});
        } else {
            // A unit that straddles the valid size is kept whole here, as it can only be
            // decompressed whole; copyUnit blanks the part beyond. The braces are evaluated left
            // to right, so the first source is read before the list is moved.
            plan.extents.push_back({position, length, ExtentKind::Read, sources.front().first, {}, std::move(sources)});
        }
        position += length;
    }
    return plan;
}

} // namespace

platform::Result<StreamPlan> planStream(const std::vector<Run>& runs, const StreamSizes& sizes,
                                        const StreamGeometry& g) {
    // planCompressed divides by the cluster size, so zero has to be stopped here.
    if (g.bytesPerCluster == 0)
        return platform::Error{0, "no cluster size", platform::ErrorKind::Corrupt};
    const std::uint64_t dataSize = sizes.dataSize;
    // An ordinary stream has clusters for all its bytes and cannot outgrow the volume; one with
    // holes is held to a fixed limit instead.
    std::uint64_t limit = sizes.sparseOrCompressed ? kMaxSparseStreamBytes : g.volumeBytes;
    if (dataSize > limit)
        return platform::Error{0, "data size " + std::to_string(dataSize) + " is more than " +
                                      (sizes.sparseOrCompressed
                                           ? "any NTFS file can hold"
                                           : "the volume holds (" + std::to_string(g.volumeBytes) + " bytes)"), platform::ErrorKind::Corrupt};
    StreamPlan plan;
    plan.size = dataSize;
    std::uint64_t valid = std::min(sizes.initializedSize, dataSize);
    std::uint64_t position = 0;
    // The runs start later in the stream, so the bytes before them are marked missing to keep the
    // rest in place. A first VCN of 4 with 4096-byte clusters leaves 16384 bytes missing.
    if (sizes.firstVcn != 0) {
        std::uint64_t before;
        if (__builtin_mul_overflow(sizes.firstVcn, std::uint64_t{g.bytesPerCluster}, &before))
            before = UINT64_MAX;
        position = std::min(before, dataSize);
        appendBelowLimit(plan.extents,
                         {0, position, ExtentKind::Missing, StreamExtent::kNowhere, "held in another record of the file", {}},
                         valid);
    }
    // Set before the hand-over, since planCompressed cuts its extents at the plan's validSize.
    plan.validSize = valid;
    if (sizes.compressionUnitClusters > 0)
        return planCompressed(runs, sizes, g, std::move(plan), position);
    for (const Run& run : runs) {
        if (position >= dataSize)
            break;
        std::uint64_t runBytes;
        if (__builtin_mul_overflow(run.clusters, std::uint64_t{g.bytesPerCluster}, &runBytes))
            runBytes = UINT64_MAX;
        // The last run usually reaches past the data: 3 clusters of 4096 bytes hold 12288, of
        // which a stream of 10000 takes 10000.
        std::uint64_t length = std::min(runBytes, dataSize - position);
        if (run.lcn == Run::kSparse) {
            append(plan.extents, {position, length, ExtentKind::Sparse, StreamExtent::kNowhere, {}, {}});
            position += length;
            continue;
        }
        if (run.lcn == Run::kMissing) {
            appendBelowLimit(plan.extents,
                             {position, length, ExtentKind::Missing, StreamExtent::kNowhere, kPieceNotFound, {}}, valid);
            position += length;
            continue;
        }
        std::uint64_t volumeOffset = 0;
        // The two marker values are dealt with above; another negative LCN, or one whose byte
        // offset overflows, has no address and is reported with its own reason.
        bool addressable = run.lcn >= 0 && !__builtin_mul_overflow(static_cast<std::uint64_t>(run.lcn),
                                                                   std::uint64_t{g.bytesPerCluster}, &volumeOffset);
        std::uint64_t onVolume = 0; // how much of the run lies inside the volume
        if (addressable && volumeOffset < g.volumeBytes)
            onVolume = std::min(length, g.volumeBytes - volumeOffset);
        // With a valid size of 6000, a 10000-byte stretch at LCN 10 gives 6000 bytes read from
        // 40960 and 4000 sparse.
        if (onVolume > 0)
            appendBelowLimit(plan.extents, {position, onVolume, ExtentKind::Read, volumeOffset, {}, {}}, valid);
        if (onVolume < length) {
            StreamExtent past{position + onVolume, length - onVolume, ExtentKind::Missing, StreamExtent::kNowhere,
                              "a cluster number no volume has", {}};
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
            return platform::Error{0, "data size " + std::to_string(dataSize) + " exceeds the " +
                                          std::to_string(position) +
                                          " bytes its runs cover by more than the volume holds", platform::ErrorKind::Corrupt};
        // What the runs do not cover is reported as missing up to the valid size and as zeros
        // after it.
        appendBelowLimit(plan.extents,
                         {position, dataSize - position, ExtentKind::Missing, StreamExtent::kNowhere, "beyond the run list", {}},
                         valid);
    }
    return plan;
}

namespace {

// One compressed unit: its clusters read together and decompressed. A unit is all or nothing:
// a cluster that cannot be read, or data that does not decompress, makes the whole unit missing.
template <class Record>
bool copyUnit(platform::Volume& volume, const StreamPlan& plan, const StreamExtent& unit, StreamSink& sink,
              Record& record) {
    // The compressed data runs on across cluster and run boundaries, so the sources are joined
    // into one buffer before decompression.
    std::vector<std::uint8_t> packed;
    for (const auto& [offset, bytes] : unit.sources) {
        // Kept as an index rather than a pointer, because the resize may move the buffer.
        std::size_t at = packed.size();
        packed.resize(at + static_cast<std::size_t>(bytes));
        std::size_t got = volume.readAt(offset, std::span<std::uint8_t>(packed.data() + at, bytes));
        if (got < bytes) {
            int error = volume.lastReadError();
            record({unit.offset, unit.length, ExtentKind::Missing, offset + got,
                    std::string("compressed unit unreadable: ") + (error ? std::strerror(error) : "the volume ends"),
                    {}});
            // A lost unit is no failure of the copy: the sink gets zeros of the same length, and
            // the return value tells only whether the sink took them.
            return sink.zeros(unit.length);
        }
    }
    // Sized for a full unit even when unit.length is shorter, since the last unit may unpack to
    // more than the stream still needs and the decompressor fails on output past its buffer.
    std::vector<std::uint8_t> plain(static_cast<std::size_t>(plan.unitBytes));
    auto decompressed = decompressLznt1(packed, plain);
    if (!decompressed) {
        record({unit.offset, unit.length, ExtentKind::Missing, unit.sources.front().first,
                "compressed unit does not decompress (" + decompressed.error().message + ")", {}});
        return sink.zeros(unit.length);
    }
    std::uint64_t length = std::min<std::uint64_t>(unit.length, plain.size());
    // Bytes past the valid size read as zeros whatever the unit unpacked to. For a 65536-byte unit
    // at offset 65536 and a valid size of 100000, the blanking starts at byte 34464.
    if (plan.validSize < unit.offset + length)
        std::fill(plain.begin() + static_cast<std::ptrdiff_t>(plan.validSize > unit.offset ? plan.validSize - unit.offset : 0),
                  plain.begin() + static_cast<std::ptrdiff_t>(length), std::uint8_t{0});
    // Counts the unpacked length, so bytesRead is measured in bytes of the stream, not of the
    // clusters behind it.
    record({unit.offset, length, unit.kind, unit.sources.front().first, {}, {}});
    return sink.write({plain.data(), static_cast<std::size_t>(length)});
}

} // namespace

StreamCopy copyStream(platform::Volume& volume, const StreamPlan& plan, const StreamGeometry& g, StreamSink& sink,
                      const std::function<void(std::uint64_t)>& progress, std::size_t chunkBytes) {
    StreamCopy copy;
    // At least 1, because the sector size is used as a divisor both here and in the retry loop.
    const std::uint64_t sector = std::max<std::uint32_t>(g.bytesPerSector, 1);
    // A small file needs no large buffer: most deleted files are a few KiB, and a fresh 4 MiB
    // mapping for each of them costs more than their reads.
    std::uint64_t largestRead = 0;
    for (const StreamExtent& e : plan.extents)
        if (e.kind == ExtentKind::Read || e.kind == ExtentKind::Overwritten)
            largestRead = std::max(largestRead, e.length);
    // Rounded up to whole sectors: a largest read of 5000 bytes with 512-byte sectors asks for
    // 5120, unless the caller's chunk is smaller.
    chunkBytes = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, (largestRead + sector - 1) / sector * sector));
    // A plan with nothing to read would give 0, and a chunk of 0 would keep the read loop from
    // moving.
    chunkBytes = std::max<std::size_t>(chunkBytes, static_cast<std::size_t>(sector));
    std::unique_ptr<std::uint8_t[]> buffer, spare;
    std::uint64_t done = 0;

    // Tallies an outcome by kind, then adds it to the result. The counting comes first because
    // append may merge the extent into the one before.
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
    // Stops the copy with what was recorded so far; the caller tells this from a finished copy by
    // sinkFailed.
    auto failSink = [&] {
        copy.sinkFailed = true;
        return copy;
    };

    for (const StreamExtent& planned : plan.extents) {
        const ExtentKind readKind = planned.kind; // Read or Overwritten, for what is read
        if (planned.kind != ExtentKind::Read && planned.kind != ExtentKind::Overwritten) {
            // Holes and missing parts look the same to the sink; the recorded extent is what keeps
            // them apart.
            if (!sink.zeros(planned.length))
                return failSink();
            record(planned);
            done += planned.length;
            if (progress)
                progress(done);
            continue;
        }
        // Sources mark a compressed unit, whose volume offset is merely that of its first cluster
        // and cannot be read straight through.
        if (!planned.sources.empty()) {
            if (!copyUnit(volume, plan, planned, sink, record))
                return failSink();
            done += planned.length;
            if (progress)
                progress(done);
            continue;
        }
        // Allocated at the first plain read, so a stream of holes or compressed units needs none.
        // The bytes start out undefined, which is why the retry below blanks what it cannot fill.
        if (!buffer)
            buffer.reset(new std::uint8_t[chunkBytes]);
        // A run of several chunks is read one chunk ahead, on another thread, while the sink takes
        // the chunk before: a container's decompression or decryption then costs no extra time
        // beside the writing. Only the whole-chunk read goes ahead; the retry of a short one is
        // made here, where its error code is this thread's.
        const bool ahead = volume.concurrentReads() && planned.length > chunkBytes;
        if (ahead && !spare)
            spare.reset(new std::uint8_t[chunkBytes]);
        // The destructor of a future from std::async waits for its task. Declared after both
        // buffers, it is destroyed before them, so an early return cannot free the spare while a
        // read still fills it.
        std::future<std::size_t> next;
        for (std::uint64_t into = 0; into < planned.length;) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, planned.length - into));
            std::uint64_t at = planned.volumeOffset + into;
            std::size_t got = 0;
            if (next.valid()) {
                // get() waits for the read ahead and leaves the future invalid. The swap then
                // brings its bytes into `buffer` and frees the other for the next read, so it must
                // come before that read is started.
                got = next.get();
                std::swap(buffer, spare);
            } else {
                got = volume.readAt(at, std::span<std::uint8_t>(buffer.get(), want));
            }
            if (ahead && planned.length - into > want) {
                const std::uint64_t nextAt = at + want;
                // Must equal the `want` of the next pass, which compares the count it gets against
                // it. An extent of 10 MiB in chunks of 4 MiB is read as 4, 4 and 2.
                const std::size_t nextWant =
                    static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, planned.length - into - want));
                std::uint8_t* target = spare.get();
                next = std::async(std::launch::async, [&volume, target, nextAt, nextWant] {
                    return volume.readAt(nextAt, std::span<std::uint8_t>(target, nextWant));
                });
            }
            if (got == want) {
                if (!sink.write({buffer.get(), want}))
                    return failSink();
                record({planned.offset + into, want, readKind, at, {}, {}});
            } else {
                // Keep what came, then retry the rest of the chunk a sector at a time (aligned on
                // the volume), so that one bad sector costs only itself.
                if (got > 0)
                    record({planned.offset + into, got, readKind, at, {}, {}});
                std::size_t pos = got;
                while (pos < want) {
                    std::uint64_t absolute = at + pos;
                    // The first piece goes up to the next sector boundary: from volume offset 1000
                    // with 512-byte sectors it is 24 bytes, and whole sectors follow.
                    std::size_t piece = static_cast<std::size_t>(
                        std::min<std::uint64_t>(want - pos, sector - absolute % sector));
                    std::size_t again = volume.readAt(absolute, std::span<std::uint8_t>(buffer.get() + pos, piece));
                    if (again < piece) {
                        int error = volume.lastReadError();
                        std::string why = error ? std::string("read error: ") + std::strerror(error) : "the volume ends";
                        // The buffer may still hold bytes of an earlier chunk, which would
                        // otherwise reach the sink as if they were this stream's.
                        std::memset(buffer.get() + pos + again, 0, piece - again);
                        if (!error) {
                            // Nothing more will come from past the end: the rest of the chunk goes at once.
                            std::memset(buffer.get() + pos + piece, 0, want - pos - piece);
                            // Widening the piece makes the record below cover the rest of the
                            // chunk as missing, and ends the loop.
                            piece = want - pos;
                        }
                        if (again > 0)
                            record({planned.offset + into + pos, again, readKind, absolute, {}, {}});
                        // Starts after the bytes that did arrive, so that the read part and the
                        // missing part together make up the piece.
                        record({planned.offset + into + pos + again, piece - again, ExtentKind::Missing,
                                absolute + again, why, {}});
                    } else {
                        record({planned.offset + into + pos, piece, readKind, absolute, {}, {}});
                    }
                    pos += piece;
                }
                // The chunk goes out at full length, with zeros where reading failed, so the bytes
                // after it keep their place in the output.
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
