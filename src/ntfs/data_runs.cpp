// SPDX-License-Identifier: Apache-2.0
#include "ntfs/data_runs.h"

#include "ntfs/attribute.h"
#include "ntfs/stream_reader.h"
#include "platform/system.h"

#include <cerrno>
#include <new>

namespace vandrel::ntfs {
namespace {

// Decodes NTFS run lists and builds a non-resident stream's contents in memory from them.
// decodeRunList checks that a run lies inside the list before readField picks out its
// little-endian fields; signExtend makes the offsets signed steps, which are summed into cluster
// numbers. ProcessDataRuns plans a read from those runs and the attribute's sizes, then has
// copyStream fill a buffer through a sink. Ranges that could not be recovered are listed beside
// the bytes.
std::uint64_t readField(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// Copies the top bit of a width-byte value into all bits above it: 0xE0 with width 1 becomes -32.
// Width 0 has no sign bit and width 8 has nothing above it, so both are returned as they are.
std::int64_t signExtend(std::uint64_t value, std::size_t width) {
    if (width == 0 || width >= 8)
        return static_cast<std::int64_t>(value);
    std::uint64_t signBit = std::uint64_t{1} << (8 * width - 1);
    if (value & signBit)
        return static_cast<std::int64_t>(value | ~((signBit << 1) - 1));
    return static_cast<std::int64_t>(value);
}

platform::Error brokenRunList(const std::string& why) {
    return platform::Error{0, "broken run list: " + why, platform::ErrorKind::Corrupt};
}

} // namespace

platform::Result<std::vector<Run>> decodeRunList(std::span<const std::uint8_t> runList) {
    if (runList.empty())
        return brokenRunList("empty");
    std::vector<Run> runs;
    std::size_t p = 0;
    std::int64_t cluster = 0;
    for (;;) {
        if (p >= runList.size())
            return brokenRunList("no end marker");
        std::uint8_t header = runList[p];
        if (header == 0)
            return runs;
        // The header's low half is the byte width of the length and its high half that of the
        // offset: 0x31 means one length byte followed by three offset bytes.
        std::size_t lengthWidth = header & 0x0F;
        std::size_t offsetWidth = header >> 4;
        if (lengthWidth > 8 || offsetWidth > 8)
            return brokenRunList("field wider than 8 bytes at byte " + std::to_string(p));
        // Has to hold before the readField calls, which index the list without checking.
        if (1 + lengthWidth + offsetWidth > runList.size() - p)
            return brokenRunList("run at byte " + std::to_string(p) + " passes the end");
        std::uint64_t length = readField(runList, p + 1, lengthWidth);
        std::uint64_t rawOffset = readField(runList, p + 1 + lengthWidth, offsetWidth);
        bool firstRun = p == 0;
        // A first run with the single offset byte 0x90 starts at cluster 144, while the same byte
        // in a later run steps back by 112.
        std::int64_t offset = (firstRun && offsetWidth <= 3) ? static_cast<std::int64_t>(rawOffset)
                                                            : signExtend(rawOffset, offsetWidth);
        // Offsets count from the previous run's start. A sparse run adds 0, so the run after a
        // hole is still relative to the last one with clusters: offsets 100, 0, 20 give cluster
        // 100, a hole, and cluster 120.
        if (__builtin_add_overflow(cluster, offset, &cluster))
            return brokenRunList("cluster number overflows at byte " + std::to_string(p));
        if (offset == 0)
            runs.push_back({Run::kSparse, length});
        else
            runs.push_back({cluster, length});
        p += 1 + lengthWidth + offsetWidth;
    }
}

platform::Result<StreamContents> ProcessDataRuns(std::span<const std::uint8_t> attribute, platform::Volume& volume,
                                                 std::uint32_t bytesPerCluster) {
    auto runs = decodeRunList(runListBytes(attribute));
    if (!runs)
        return runs.error();
    DataAttribute info = readDataAttribute(attribute);
    std::uint64_t dataSize = info.dataSize;

    StreamContents out;
    // A damaged record can claim any size; more than the machine's memory can only end in the
    // allocator failing late or the process being killed, so it fails here instead.
    if (dataSize > platform::physicalMemoryBytes() || dataSize > SIZE_MAX)
        return platform::Error{ENOMEM, "data size " + std::to_string(dataSize) + " exceeds the memory available", platform::ErrorKind::Other};
    StreamGeometry geometry{bytesPerCluster, 512, volume.size()};
    auto plan = planStream(*runs, streamSizesOf(info), geometry);
    if (!plan)
        return plan.error();
    // Reserving the full size makes a failed allocation show up here, where it becomes an error,
    // rather than in the sink during the copy.
    try {
        out.bytes.reserve(static_cast<std::size_t>(dataSize));
    } catch (const std::bad_alloc&) {
        return platform::Error{ENOMEM, "out of memory for " + std::to_string(dataSize) + " bytes", platform::ErrorKind::Other};
    } catch (const std::length_error&) {
        return platform::Error{ENOMEM, "out of memory for " + std::to_string(dataSize) + " bytes", platform::ErrorKind::Other};
    }

    // Appends in call order, so the gap offsets recorded below match positions in the buffer only
    // as long as skipped ranges are also delivered, as zeros.
    struct Memory final : StreamSink {
        ContentBuffer& bytes;
        explicit Memory(ContentBuffer& b) : bytes(b) {}
        bool write(std::span<const std::uint8_t> data) override {
            bytes.insert(bytes.end(), data.begin(), data.end());
            return true;
        }
        bool zeros(std::uint64_t length) override {
            // The explicit 0 is needed: ContentBuffer's allocator leaves new elements
            // uninitialised when resize is given no value.
            bytes.resize(bytes.size() + static_cast<std::size_t>(length), 0);
            return true;
        }
    } sink(out.bytes);
    StreamCopy copy = copyStream(volume, *plan, geometry, sink, {}, 1 << 20);
    for (const StreamExtent& gap : copy.missing())
        out.unreadable.push_back({gap.offset, gap.length});
    return out;
}

} // namespace vandrel::ntfs
