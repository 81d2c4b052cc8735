// SPDX-License-Identifier: Apache-2.0
#include "scan/lost_paths.h"

#include "ntfs/file_record.h"
#include "ntfs/layout.h"

#include <algorithm>

namespace vandrel::scan {

namespace {

constexpr std::uint32_t kRootRecord = 5;
// Deeper than any path Windows can name: a longer chain is a loop or damage.
constexpr std::size_t kMaxDepth = kMaxPathUnits / 2;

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

ResolvedPath LostDirectories::resolve(std::uint64_t parentReference, std::int64_t mftStart, const std::string& root) {
    std::vector<const Directory*> chain;
    PathConfidence confidence = PathConfidence::Exact;
    std::uint64_t reference = parentReference;
    std::int64_t start = mftStart;
    std::string head = "*";
    for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
        const auto number = static_cast<std::uint32_t>(reference & ntfs::layout::kRecordNumberMask);
        if (number == kRootRecord) {
            head = root;
            break;
        }
        PathConfidence fit = PathConfidence::Unknown;
        const Directory* d = find(number, static_cast<std::uint16_t>(reference >> 48), start, fit);
        if (!d || std::find(chain.begin(), chain.end(), d) != chain.end()) {
            confidence = PathConfidence::Unknown;
            break;
        }
        confidence = worse(confidence, fit);
        chain.push_back(d);
        reference = d->parentReference;
        start = d->mftStart;
    }
    if (head != root)
        confidence = PathConfidence::Unknown;
    ResolvedPath out{head, confidence};
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        out.path += "\\" + (*it)->name;
    return out;
}

} // namespace vandrel::scan
