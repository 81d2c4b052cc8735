// SPDX-License-Identifier: Apache-2.0
#include "ntfs/cluster_bitmap.h"

#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"

#include <algorithm>
#include <bit>

namespace vandrel::ntfs {
namespace {

// Answers which clusters are allocated now by reading the stream of MFT record 6 as a bitmap with
// one bit per cluster. ClusterBitmap::open turns the record's $DATA into a read plan, and
// readBytes then serves ranges from that plan or, after a successful load, from the copy in
// memory. allocated gives the runs of set bits, countAllocated only their total.
// markReusedClusters asks allocated about the ranges a stream plan reads and relabels the parts in
// use. A range that cannot be read gives no answer rather than counting as free.
constexpr std::uint64_t kBitmapRecord = 6;

// Reads [offset, offset + out.size()) of a planned stream; false unless every byte came from the
// volume.
bool readPlanned(platform::Volume& volume, const StreamPlan& plan, std::uint64_t offset, std::span<std::uint8_t> out) {
    // Bytes of out filled so far, which also fixes the next stream position wanted. The extents
    // are walked once, so they have to be in stream order. With extents [0, 4096) and [4096,
    // 8192), a request for 200 bytes at 4000 takes 96 bytes from the first and 104 from the
    // second.
    std::size_t done = 0;
    for (const StreamExtent& e : plan.extents) {
        if (done == out.size())
            break;
        std::uint64_t at = offset + done;
        if (at < e.offset || at >= e.offset + e.length)
            continue;
        // Zeros put in for a range that is not read from the volume would pass as free clusters,
        // so the whole request fails.
        if (e.kind != ExtentKind::Read)
            return false;
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, e.offset + e.length - at));
        if (volume.readAt(e.volumeOffset + (at - e.offset), out.subspan(done, piece)) != piece)
            return false;
        done += piece;
    }
    // Falls short when no extent covers the rest of the range, such as a request past the end of
    // the plan.
    return done == out.size();
}

} // namespace

platform::Result<ClusterBitmap> ClusterBitmap::open(platform::Volume& volume, const MftMap& map,
                                                    std::uint32_t bytesPerSector, std::uint32_t bytesPerCluster) {
    std::vector<std::uint8_t> record(map.bytesPerFileRecord());
    if (record.empty() || !map.readRecord(volume, kBitmapRecord, record))
        return platform::Error{volume.lastReadError(), "the $Bitmap record cannot be read",
                               volume.lastReadError() ? platform::ErrorKind::Io : platform::ErrorKind::Truncated};
    // The fix-up comes before any attribute is looked up, because on disk the last two bytes of
    // each sector hold the update sequence number instead of the record's own data.
    if (auto failure = fixupRecord(record, bytesPerSector))
        return platform::Error{0, "the $Bitmap record: " + failure->message(), platform::ErrorKind::Corrupt};
    auto data = findAttribute(record, layout::attr::kData, false);
    DataAttribute info = readDataAttribute(data);
    if (data.empty() || info.nonResidentFlag != 1)
        return platform::Error{0, "the $Bitmap record has no non-resident $DATA", platform::ErrorKind::Corrupt};
    auto runs = decodeRunList(runListBytes(data));
    if (!runs)
        return runs.error();
    auto plan = planStream(*runs, streamSizesOf(info), {bytesPerCluster, bytesPerSector, volume.size()});
    if (!plan)
        return plan.error();
    ClusterBitmap bitmap;
    bitmap.m_plan = std::move(*plan);
    return bitmap;
}

std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>>
ClusterBitmap::allocated(platform::Volume& volume, std::uint64_t first, std::uint64_t count) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    // A piece of the bitmap at a time: the clusters of a file larger than the machine's memory
    // still cost only this buffer.
    constexpr std::uint64_t kClustersPerPiece = std::uint64_t{1} << 23; // 1 MiB of bitmap
    std::vector<std::uint8_t> bytes;
    for (std::uint64_t start = first; start < first + count;) {
        std::uint64_t n = std::min(kClustersPerPiece, first + count - start);
        // Rounded outward to whole bytes: start 10 and n 10 mean clusters 10 to 19, so byteFirst
        // is 1, byteEnd is 27 / 8 = 3, and two bytes are read.
        std::uint64_t byteFirst = start / 8, byteEnd = (start + n + 7) / 8;
        bytes.resize(static_cast<std::size_t>(byteEnd - byteFirst));
        if (!readBytes(volume, byteFirst, bytes))
            return std::nullopt;
        for (std::uint64_t c = start; c < start + n; ++c) {
            // Cluster c is bit c % 8 of byte c / 8, lowest bit first, and byteFirst makes the
            // index relative to this piece. In the example above, cluster 19 is bit 3 of bytes[1].
            bool used = (bytes[static_cast<std::size_t>(c / 8 - byteFirst)] >> (c % 8)) & 1;
            if (!used)
                continue;
            // out is kept across pieces, so a run that crosses the edge between two pieces is
            // extended rather than split.
            if (!out.empty() && out.back().first + out.back().second == c)
                ++out.back().second;
            else
                out.emplace_back(c, 1);
        }
        start += n;
    }
    return out;
}

bool ClusterBitmap::readBytes(platform::Volume& volume, std::uint64_t first, std::span<std::uint8_t> out) const {
    if (!m_isLoaded)
        return readPlanned(volume, m_plan, first, out);
    // The subtraction runs only after the first test has passed, so it cannot wrap. A range
    // reaching past the bitmap fails as a whole instead of being cut short.
    if (first > m_loaded.size() || out.size() > m_loaded.size() - first)
        return false;
    std::copy_n(m_loaded.begin() + static_cast<std::ptrdiff_t>(first), out.size(), out.begin());
    return true;
}

bool ClusterBitmap::load(platform::Volume& volume, std::uint64_t maxBytes) {
    if (m_plan.size > maxBytes)
        return false;
    // Read into a local buffer, with m_isLoaded set last, so a failed read leaves the object
    // answering from the volume as before.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(m_plan.size));
    if (!readPlanned(volume, m_plan, 0, bytes))
        return false;
    m_loaded = std::move(bytes);
    m_isLoaded = true;
    return true;
}

std::optional<std::uint64_t> ClusterBitmap::countAllocated(platform::Volume& volume, std::uint64_t first,
                                                           std::uint64_t count) const {
    if (m_isLoaded) {
        // Counted in memory, a byte at a time past the edges: this runs for every listed file.
        if (first / 8 >= m_loaded.size() || count > m_loaded.size() * 8 - first)
            return std::nullopt;
        // The range is known to lie inside the bitmap here. For first 5 and count 20, end is 25:
        // the first loop counts bits 5 to 7 singly, the second takes bytes 1 and 2 whole, and the
        // last counts bit 24.
        std::uint64_t total = 0, c = first, end = first + count;
        for (; c < end && c % 8 != 0; ++c)
            total += (m_loaded[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1;
        for (; c + 8 <= end; c += 8)
            total += static_cast<std::uint64_t>(std::popcount(m_loaded[static_cast<std::size_t>(c / 8)]));
        for (; c < end; ++c)
            total += (m_loaded[static_cast<std::size_t>(c / 8)] >> (c % 8)) & 1;
        return total;
    }
    auto used = allocated(volume, first, count);
    if (!used)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& [cluster, clusters] : *used)
        total += clusters;
    return total;
}

bool markReusedClusters(StreamPlan& plan, const ClusterBitmap& bitmap, platform::Volume& volume,
                        std::uint32_t bytesPerCluster) {
    if (bytesPerCluster == 0)
        return false;
    // Turns false once a lookup fails, but the remaining extents are still examined, so the plan
    // is marked as far as the bitmap can be read.
    bool whole = true;
    std::vector<StreamExtent> out;
    for (StreamExtent& e : plan.extents) {
        // An empty extent has to leave here, since its last byte, computed below with length - 1,
        // would lie before its start.
        if (e.kind != ExtentKind::Read || e.length == 0) {
            out.push_back(std::move(e));
            continue;
        }
        if (!e.sources.empty()) {
            // A compressed unit is one piece of data: any of its clusters reused spoils it all.
            for (const auto& [offset, bytes] : e.sources) {
                auto used = bitmap.allocated(volume, offset / bytesPerCluster, (bytes + bytesPerCluster - 1) / bytesPerCluster);
                if (!used)
                    whole = false;
                else if (!used->empty())
                    e.kind = ExtentKind::Overwritten;
            }
            out.push_back(std::move(e));
            continue;
        }
        std::uint64_t firstCluster = e.volumeOffset / bytesPerCluster;
        // The last byte decides the last cluster. With 4096-byte clusters, 5000 bytes at volume
        // offset 8192 end at byte 13191, so clusters 2 and 3 are asked about.
        std::uint64_t lastCluster = (e.volumeOffset + e.length - 1) / bytesPerCluster;
        auto used = bitmap.allocated(volume, firstCluster, lastCluster - firstCluster + 1);
        if (!used) {
            whole = false;
            out.push_back(std::move(e));
            continue;
        }
        // Cut the extent at the edges of the allocated clusters.
        std::uint64_t at = e.volumeOffset, end = e.volumeOffset + e.length;
        for (const auto& [cluster, clusters] : *used) {
            // The allocated runs are whole clusters while the extent may end inside one, hence the
            // clamping. If cluster 3 of the example is in use, from is 12288 and to is 13192: the
            // first 4096 bytes stay Read and the last 904 become Overwritten.
            std::uint64_t from = std::max(at, cluster * bytesPerCluster);
            std::uint64_t to = std::min(end, (cluster + clusters) * bytesPerCluster);
            if (from > at)
                out.push_back({e.offset + (at - e.volumeOffset), from - at, ExtentKind::Read, at, {}, {}});
            if (to > from)
                out.push_back({e.offset + (from - e.volumeOffset), to - from, ExtentKind::Overwritten, from, {}, {}});
            at = std::max(at, to);
        }
        // The part after the last allocated run is free. With no allocated run at all, this puts
        // back the whole range.
        if (at < end)
            out.push_back({e.offset + (at - e.volumeOffset), end - at, ExtentKind::Read, at, {}, {}});
    }
    // Some elements of plan.extents have been moved from by now, so the list is replaced as a
    // whole after the loop.
    plan.extents = std::move(out);
    return whole;
}

} // namespace vandrel::ntfs
