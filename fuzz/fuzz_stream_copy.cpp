// SPDX-License-Identifier: Apache-2.0
// Planning and copying a stream from any run list, data size and valid-data size, over a small
// volume with a bad range: every byte of the stream must be accounted for exactly once, and the
// work must stay bounded by the volume, whatever the sizes claim.
#include "ntfs/data_runs.h"
#include "ntfs/stream_reader.h"
#include "platform/volume.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// 1 MiB of bytes whose reads fail inside [bad, bad + 4096).
class BadRange final : public vandrel::platform::Volume {
public:
    explicit BadRange(std::uint64_t bad) : m_bad(bad) {}
    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (offset >= kSize)
            return m_error = 0, 0;
        std::uint64_t end = std::min<std::uint64_t>(offset + out.size(), kSize);
        std::uint64_t stop = end;
        if (offset < m_bad + 4096 && end > m_bad)
            stop = std::max(offset, m_bad);
        if (stop > offset)
            std::memset(out.data(), 0xA5, static_cast<std::size_t>(stop - offset));
        m_error = stop < end ? EIO : 0;
        return static_cast<std::size_t>(stop - offset);
    }
    std::uint64_t size() const override { return kSize; }
    int lastReadError() const override { return m_error; }

private:
    static constexpr std::uint64_t kSize = 1 << 20;
    std::uint64_t m_bad;
    int m_error = 0;
};

struct Counting final : vandrel::ntfs::StreamSink {
    std::uint64_t bytes = 0;
    bool write(std::span<const std::uint8_t> data) override {
        bytes += data.size();
        return true;
    }
    bool zeros(std::uint64_t length) override {
        bytes += length;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 19)
        return 0;
    std::uint32_t bytesPerCluster = 512u << (data[0] % 8);
    std::uint32_t bytesPerSector = 512u << (data[1] % 4);
    vandrel::ntfs::StreamSizes sizes;
    sizes.dataSize = le64(data + 2);
    sizes.initializedSize = le64(data + 10);
    sizes.firstVcn = data[1] & 0x80 ? data[18] : 0;
    sizes.sparseOrCompressed = data[1] & 0x40;
    sizes.compressionUnitClusters = data[1] & 0x20 ? 16 : 0;
    const std::uint64_t dataSize = sizes.dataSize;
    BadRange volume((data[18] * 4099ull) % (1 << 20));
    auto runs = vandrel::ntfs::decodeRunList({data + 19, size - 19});
    if (!runs)
        return 0;
    vandrel::ntfs::StreamGeometry geometry{bytesPerCluster, bytesPerSector, volume.size()};
    auto plan = vandrel::ntfs::planStream(*runs, sizes, geometry);
    if (!plan)
        return 0;
    // The plan covers the stream from 0 to its size without gaps or overlaps.
    std::uint64_t at = 0;
    for (const auto& e : plan->extents) {
        if (e.offset != at || e.length == 0)
            __builtin_trap();
        at += e.length;
    }
    if (at != dataSize)
        __builtin_trap();
    // Runs may name the same clusters again and again; past a few volumes' worth the copy only
    // measures memcpy.
    std::uint64_t toRead = 0;
    for (const auto& e : plan->extents)
        if (e.kind == vandrel::ntfs::ExtentKind::Read)
            toRead += e.length;
    if (toRead > (16u << 20))
        return 0;
    Counting sink;
    auto copy = vandrel::ntfs::copyStream(volume, *plan, geometry, sink, {}, 64 << 10);
    if (sink.bytes != dataSize || copy.bytesRead + copy.sparseBytes + copy.missingBytes != dataSize)
        __builtin_trap();
    return 0;
}
