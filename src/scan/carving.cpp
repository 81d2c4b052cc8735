// SPDX-License-Identifier: Apache-2.0
#include "scan/carving.h"

#include "ntfs/mft_map.h"
#include "scan/record_chunks.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <cctype>

namespace vandrel::scan {

namespace {

constexpr std::size_t kChunkBytes = 4 << 20;
// The most a matcher is handed at once; it asks again for more.
constexpr std::size_t kMaxView = 16 << 20;
// Pieces of a file followed across clusters in use: one scattered wider is not its own for sure.
constexpr std::size_t kMaxPieces = 1024;

// What a matcher reads: the free space as one stream from the candidate on, from the chunk in
// memory while the bytes it asks for are there (most files are small and the chunk holds them),
// through the free space's map past it.
class SpaceReader final : public carve::Reader {
public:
    SpaceReader(platform::Volume& volume, const ntfs::MftMap& space, std::uint64_t start, std::uint64_t limit,
                const std::uint8_t* held, std::uint64_t heldBytes)
        : Reader(limit), m_volume(volume), m_space(space), m_start(start), m_held(held), m_heldBytes(heldBytes) {}

    std::span<const std::uint8_t> view(std::uint64_t offset, std::size_t length) override {
        if (offset >= limit())
            return {};
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({length, limit() - offset, kMaxView}));
        if (offset + n <= m_heldBytes)
            return {m_held + offset, n};
        m_buffer.resize(n);
        const std::size_t got = m_space.read(m_volume, m_start + offset, m_buffer);
        if (got < n)
            setFailed();
        return {m_buffer.data(), got};
    }

private:
    platform::Volume& m_volume;
    const ntfs::MftMap& m_space;
    std::uint64_t m_start;
    const std::uint8_t* m_held;
    std::uint64_t m_heldBytes;
    std::vector<std::uint8_t> m_buffer;
};

std::uint64_t roundUp(std::uint64_t n, std::uint64_t unit) {
    return (n + unit - 1) / unit * unit;
}

} // namespace

CarveFigures carveFreeSpace(platform::Volume& volume, const CarveRequest& request,
                            const std::function<void(const Carved&)>& found,
                            const std::function<bool(std::uint64_t, std::uint64_t)>& progress) {
    CarveFigures figures;
    const std::uint64_t cluster = request.clusterBytes;
    if (cluster < 512 || cluster > kChunkBytes)
        return figures;
    // The free ranges as one stream of clusters, read in order; a cluster that cannot be read is
    // retried alone, so a bad sector costs only its cluster.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> space;
    std::vector<std::uint64_t> streamStart; // of each range
    for (const auto& [first, end] : request.space) {
        std::uint64_t last = std::min(end, volume.size());
        if (last <= first || first % cluster)
            continue;
        last = first + (last - first) / cluster * cluster; // whole clusters: the stream is counted in them
        if (last == first)
            continue;
        streamStart.push_back(figures.freeBytes);
        space.emplace_back(first, last);
        figures.freeBytes += last - first;
    }
    if (space.empty())
        return figures;
    const ntfs::MftMap map = ntfs::MftMap::fromRanges(space, request.clusterBytes);
    const auto units = static_cast<std::int64_t>(figures.freeBytes / cluster);
    RecordChunks chunks(volume, map, cluster, 0, units, kChunkBytes, request.ahead);

    std::vector<const carve::Format*> tried, lastResort;
    for (const carve::Format* format : carve::formats())
        (format->lastResort ? lastResort : tried).push_back(format);

    // Files found whose clusters the pass has not read to their end yet: one of them may turn out
    // unreadable. Handed on, in order, once it has.
    struct Pending {
        std::uint64_t at;   // stream offset
        std::size_t range;  // of the free run it begins in
        bool joined;        // followed across clusters in use
        Carved carved;
    };
    std::deque<Pending> pending;
    auto settle = [&](std::uint64_t readUpTo) {
        while (!pending.empty() && pending.front().at + pending.front().carved.match.length <= readUpTo) {
            Pending& p = pending.front();
            if (p.joined) {
                // Its pieces on the volume, free run by free run.
                std::uint64_t from = p.at, left = p.carved.match.length;
                for (std::size_t r = p.range; left && r < space.size(); ++r) {
                    const std::uint64_t runEnd = streamStart[r] + (space[r].second - space[r].first);
                    if (from >= runEnd)
                        continue;
                    const std::uint64_t take = std::min(left, runEnd - from);
                    p.carved.pieces.emplace_back(space[r].first + (from - streamStart[r]), take);
                    from += take;
                    left -= take;
                }
                if (p.carved.pieces.size() > kMaxPieces) {
                    // Kept to what a list of pieces can say; the rest is not claimed as its.
                    p.carved.pieces.resize(kMaxPieces);
                    std::uint64_t kept = 0;
                    for (const auto& piece : p.carved.pieces)
                        kept += piece.second;
                    carve::Match& m = p.carved.match;
                    m.declared = std::max(m.declared.value_or(0), m.length);
                    m.length = kept;
                    m.whole = false;
                    m.cut = "written in more than " + std::to_string(kMaxPieces) + " pieces";
                }
                if (p.carved.pieces.size() < 2)
                    p.carved.pieces.clear();
            }
            found(p.carved);
            pending.pop_front();
        }
    };
    std::uint64_t next = 0; // the stream offset where the next file may begin
    // Per format, the stream offset before which a refused attempt said no file of it begins.
    std::unordered_map<const carve::Format*, std::uint64_t> refusedUpTo;
    std::size_t range = 0;
    auto stillWanted = [&] { return progress(figures.carvedBytes, figures.files); };
    while (const RecordSource::Chunk* chunk = chunks.next(stillWanted)) {
        const std::uint64_t base = static_cast<std::uint64_t>(chunk->first) * cluster;
        const auto count = static_cast<std::size_t>(chunk->count);
        const bool whole = std::all_of(chunk->read.begin(), chunk->read.end(), [](std::uint8_t r) { return r != 0; });
        for (std::size_t u = 0; u < count; ++u) {
            const std::uint64_t at = base + u * cluster;
            while (range + 1 < space.size() && streamStart[range + 1] <= at)
                ++range;
            const std::uint64_t volumeAt = space[range].first + (at - streamStart[range]);
            if (!chunk->read[u]) {
                figures.unreadableBytes += cluster;
                figures.firstUnreadable = std::min(figures.firstUnreadable, volumeAt);
                // A file found before whose clusters reach this one is its own only up to here.
                for (Pending& p : pending)
                    if (p.at <= at && at < p.at + p.carved.match.length) {
                        carve::Match& m = p.carved.match;
                        m.declared = std::max(m.declared.value_or(0), m.length);
                        m.length = at - p.at;
                        m.whole = false;
                        m.cut = "its cluster at byte offset " + std::to_string(volumeAt) + " cannot be read";
                    }
                continue;
            }
            if (at < next)
                continue;
            const std::uint64_t limit = space[range].second - volumeAt;
            // The bytes of this range that the chunk holds, when every cluster of it was read.
            const std::uint64_t held =
                whole ? std::min<std::uint64_t>(limit, (count - u) * cluster) : std::min<std::uint64_t>(limit, cluster);
            const std::uint8_t* bytes = chunk->bytes.data() + u * cluster;
            std::span<const std::uint8_t> head(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(held, cluster)));
            std::optional<carve::Match> match;
            const carve::Format* format = nullptr;
            bool joined = false;
            auto attempt = [&](const std::vector<const carve::Format*>& formats) {
                for (const carve::Format* f : formats) {
                    auto skip = refusedUpTo.find(f);
                    if ((skip != refusedUpTo.end() && at < skip->second) || !f->looksLike(head))
                        continue;
                    SpaceReader reader(volume, map, at, limit, bytes, held);
                    match = f->match(reader);
                    if (!match || match->length == 0) {
                        if (reader.noMatchBeforeOffset())
                            refusedUpTo[f] = at + reader.noMatchBeforeOffset();
                        match.reset();
                        continue;
                    }
                    format = f;
                    // Cut where its free run ends: written around clusters in use, it goes on in
                    // the next free ones. Taken so only when its checksums then hold to its end.
                    if (!match->whole && f->checksummed && match->length + cluster > limit &&
                        at + limit < figures.freeBytes) {
                        const std::uint64_t rest = figures.freeBytes - at;
                        const std::uint64_t heldRest = whole ? std::min<std::uint64_t>(rest, (count - u) * cluster) : 0;
                        SpaceReader across(volume, map, at, rest, bytes, heldRest);
                        if (auto around = f->match(across); around && around->whole && around->length <= rest) {
                            match = std::move(around);
                            joined = true;
                        }
                    }
                    return;
                }
            };
            attempt(tried);
            if (!format)
                attempt(lastResort);
            if (!format)
                continue;
            if (request.maxFiles && figures.files >= request.maxFiles) {
                figures.capped = true;
                figures.carvedBytes = at;
                settle(UINT64_MAX);
                return figures;
            }
            ++figures.files;
            if (!joined)
                match->length = std::min(match->length, limit);
            next = at + roundUp(match->length, cluster);
            pending.push_back(Pending{at, range, joined, Carved{volumeAt, format, std::move(*match), {}}});
        }
        figures.carvedBytes = std::min(base + count * cluster, figures.freeBytes);
        settle(figures.carvedBytes);
        if (!progress(figures.carvedBytes, figures.files)) {
            settle(UINT64_MAX);
            figures.stopped = figures.carvedBytes < figures.freeBytes;
            return figures;
        }
    }
    settle(UINT64_MAX);
    if (figures.carvedBytes < figures.freeBytes)
        figures.stopped = true;
    return figures;
}

FoundFile carvedRow(const Carved& carved, std::uint32_t clusterBytes) {
    const carve::Match& m = carved.match;
    FoundFile row;
    row.kind = RowKind::Carved;
    row.location = carved.offset;
    std::string extension = m.extension;
    if (extension.empty())
        for (const char* c = carved.format->name; *c; ++c)
            extension += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    row.name = "carved-" + std::to_string(carved.offset) + "." + extension;
    // Cut short, it is still as large as its structure says: what lies past the cut is missing.
    row.size = m.whole ? m.length : std::max(m.length, m.declared.value_or(0));
    row.allocatedSize = roundUp(m.length, clusterBytes);
    row.reuse = ClusterReuse{row.allocatedSize / clusterBytes, 0};
    row.carved = CarvedContent{carved.format->name, m.length, m.whole, m.whole ? std::string() : m.cut, {}};
    const std::string what = std::string("carved ") + carved.format->brief;
    row.carved->pieces = carved.pieces;
    if (m.whole && carved.pieces.size() > 1) {
        row.note = what + ", whole to its end (" + m.end + "), in " + std::to_string(carved.pieces.size()) +
                   " pieces around clusters in use, its checksums holding across them";
    } else if (m.whole) {
        row.note = what + ", whole to its end (" + m.end + ")";
    } else {
        row.note = what + ", cut short after " + std::to_string(m.length) + " Bytes (" + m.cut +
                   "): the rest lies elsewhere or is gone";
    }
    return row;
}

std::string carvedFolder(const FoundFile& row) {
    const std::size_t dot = row.name.rfind('.');
    std::string folder = dot == std::string::npos ? std::string() : row.name.substr(dot + 1);
    // The name is ours, but a saved scan's rows come from a file: only a plain extension makes a folder.
    const bool plain = !folder.empty() && folder.size() <= 16 &&
                       std::all_of(folder.begin(), folder.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    return plain ? folder : "other";
}

} // namespace vandrel::scan
