// SPDX-License-Identifier: Apache-2.0
#include "scan/lost_paths.h"

#include "ntfs/file_record.h"
#include "ntfs/layout.h"

#include <algorithm>
#include <unordered_set>

namespace vandrel::scan {

namespace {

constexpr std::uint32_t kRootRecord = 5;
// Deeper than any tree a volume really holds: a longer chain is a loop or damage (and each
// directory on it keeps its path, so the cap also bounds the memory a hostile chain takes).
constexpr std::size_t kMaxDepth = 1024;

PathConfidence worse(PathConfidence a, PathConfidence b) {
    return static_cast<std::uint8_t>(a) > static_cast<std::uint8_t>(b) ? a : b;
}

} // namespace

void LostDirectories::add(std::uint32_t number, const Directory& directory) {
    m_byNumber[number].push_back(directory);
    ++m_count;
}

const LostDirectories::Directory* LostDirectories::find(std::uint32_t number, std::uint16_t sequence,
                                                        std::int64_t mftStart, PathConfidence& fit) const {
    auto it = m_byNumber.find(number);
    if (it == m_byNumber.end())
        return nullptr;
    // Its own MFT's record first; a record of another MFT with a fitting sequence number is the
    // same directory only by likelihood, and says so no worse than a freed one would.
    const Directory* best = nullptr;
    int bestRank = 4;
    for (const Directory& d : it->second) {
        ntfs::ReferenceFit f = ntfs::fitReference(sequence, d.sequence);
        if (f == ntfs::ReferenceFit::Other)
            continue;
        int rank = (d.mftStart == mftStart ? 0 : 2) + (f == ntfs::ReferenceFit::Same ? 0 : 1);
        if (rank < bestRank) {
            bestRank = rank;
            best = &d;
        }
    }
    if (best) {
        const bool deleted = !best->live || bestRank % 2 == 1;
        fit = deleted ? PathConfidence::ParentDeleted : PathConfidence::Exact;
    }
    return best;
}

// A directory's path is the same for every file below it: each is built once, walking up only to
// the nearest directory built before, so a deep or hostile tree costs its size, not files x depth.
ResolvedPath LostDirectories::pathOf(const Directory* directory, const std::string& root) {
    std::vector<std::pair<const Directory*, PathConfidence>> chain; // each with the fit of its link up
    std::unordered_set<const Directory*> onChain;
    ResolvedPath base{"*", PathConfidence::Unknown};
    for (const Directory* d = directory;;) {
        if (auto built = m_built.find(d); built != m_built.end()) {
            base = built->second;
            break;
        }
        if (chain.size() >= kMaxDepth || !onChain.insert(d).second) {
            base = {"*", PathConfidence::Unknown}; // a loop, or deeper than any real tree
            break;
        }
        const std::uint64_t number = d->parentReference & ntfs::layout::kRecordNumberMask;
        if (number == kRootRecord) {
            chain.emplace_back(d, PathConfidence::Exact);
            base = {root, PathConfidence::Exact};
            break;
        }
        PathConfidence fit = PathConfidence::Unknown;
        const Directory* up = number <= UINT32_MAX ? find(static_cast<std::uint32_t>(number),
                                                          static_cast<std::uint16_t>(d->parentReference >> 48),
                                                          d->mftStart, fit)
                                                   : nullptr;
        chain.emplace_back(d, up ? fit : PathConfidence::Unknown);
        if (!up) {
            base = {"*", PathConfidence::Unknown};
            break;
        }
        d = up;
    }
    const ResolvedPath* above = &base;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        ResolvedPath here{above->path + "\\" + it->first->name, worse(above->confidence, it->second)};
        if (here.path.compare(0, 1, "*") == 0 && root.compare(0, 1, "*") != 0)
            here.confidence = PathConfidence::Unknown;
        above = &m_built.insert_or_assign(it->first, std::move(here)).first->second;
    }
    return *above;
}

ResolvedPath LostDirectories::resolve(std::uint64_t parentReference, std::int64_t mftStart, const std::string& root) {
    const std::uint64_t number = parentReference & ntfs::layout::kRecordNumberMask;
    if (number == kRootRecord)
        return {root, PathConfidence::Exact};
    PathConfidence fit = PathConfidence::Unknown;
    const Directory* d =
        number <= UINT32_MAX
            ? find(static_cast<std::uint32_t>(number), static_cast<std::uint16_t>(parentReference >> 48), mftStart, fit)
            : nullptr;
    if (!d)
        return {"*", PathConfidence::Unknown};
    ResolvedPath out = pathOf(d, root);
    out.confidence = worse(out.confidence, fit);
    return out;
}

} // namespace vandrel::scan
