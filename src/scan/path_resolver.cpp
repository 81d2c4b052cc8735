#include "scan/path_resolver.h"

#include "ntfs/attribute.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace vandrel {

namespace {
constexpr std::uint32_t kRootRecord = 5;
const std::string kUnknown = "*";

// What the resolver keeps per record beside its path: the record's sequence number, whether it
// is a live directory, and the confidence of its own path.
namespace facts {
constexpr std::uint32_t kKnown = 1u << 31;
constexpr std::uint32_t kDirectory = 1u << 16;
constexpr std::uint32_t kLive = 1u << 17;
constexpr unsigned kConfidenceShift = 18;
std::uint32_t make(std::uint16_t sequence, bool directory, bool live, PathConfidence chain) {
    return kKnown | sequence | (directory ? kDirectory : 0) | (live ? kLive : 0) |
           (static_cast<std::uint32_t>(chain) << kConfidenceShift);
}
std::uint16_t sequence(std::uint32_t f) {
    return static_cast<std::uint16_t>(f);
}
PathConfidence chain(std::uint32_t f) {
    return static_cast<PathConfidence>((f >> kConfidenceShift) & 3);
}
} // namespace facts

PathConfidence worse(PathConfidence a, PathConfidence b) {
    return std::max(a, b);
}

// The trust in one step up: a reference to a record that is no longer what it named.
PathConfidence linkConfidence(std::uint64_t reference, std::uint32_t recordFacts) {
    if (!(recordFacts & facts::kKnown))
        return PathConfidence::Unknown;
    auto fit = ntfs::fitReference(static_cast<std::uint16_t>(reference >> 48), facts::sequence(recordFacts));
    bool same = fit == ntfs::ReferenceFit::Same;
    if (!(recordFacts & facts::kDirectory)) // a file's record now, or damage
        return same ? PathConfidence::Unknown : PathConfidence::ParentReused;
    if (recordFacts & facts::kLive) // in use again since it was freed: someone else's
        return same ? PathConfidence::Exact : PathConfidence::ParentReused;
    return fit == ntfs::ReferenceFit::Other ? PathConfidence::ParentReused : PathConfidence::ParentDeleted;
}

} // namespace

const char* pathConfidenceText(PathConfidence confidence) {
    switch (confidence) {
    case PathConfidence::Exact:
        return "exact";
    case PathConfidence::ParentDeleted:
        return "parent deleted";
    case PathConfidence::ParentReused:
        return "parent reused";
    case PathConfidence::Unknown:
        break;
    }
    return "unknown";
}

struct PathResolver::Lookup {
    enum class Kind { Directory, Unknown, OpenFailed } kind = Kind::Unknown;
    std::string name;
    std::uint64_t parent = 0;
    std::uint16_t sequence = 0;
    bool sequenceKnown = false; // the record was read, whatever it holds now
    bool live = false;
};

bool PathResolver::readDirectory(std::uint32_t record, Lookup& out) {
    // Each directory record is read through a handle of its own, closed before the parent is
    // looked at, so a lookup never holds more than one handle beside the caller's.
    auto volume = m_opener.open(m_state.SelectedDrive);
    if (!volume) {
        out.kind = Lookup::Kind::OpenFailed;
        return false;
    }
    std::vector<std::uint8_t> buffer(m_state.BytesPerFileRecord, 0);
    if (!m_state.mftMap.readRecord(**volume, record, buffer) || ntfs::fixupRecord(buffer, m_state.BytesPerSector)) {
        out.kind = Lookup::Kind::Unknown;
        return false;
    }
    out.sequence = ntfs::recordSequence(buffer);
    out.sequenceKnown = true;
    std::uint16_t flags = ntfs::recordFlags(buffer);
    if (flags != ntfs::layout::record::kFlagsDeletedDirectory && flags != ntfs::layout::record::kFlagsLiveDirectory) {
        out.kind = Lookup::Kind::Unknown;
        return false;
    }
    out.live = flags == ntfs::layout::record::kFlagsLiveDirectory;
    auto attribute = ntfs::findAttribute(buffer, ntfs::layout::attr::kFileName, true);
    // A directory with many names or a long security descriptor keeps its $FILE_NAME in an
    // extension record, named by its attribute list.
    ntfs::ExtensionRecords extensions;
    if (attribute.empty() && !ntfs::findAttribute(buffer, ntfs::layout::attr::kAttributeList, false).empty()) {
        extensions = ntfs::readExtensionRecords(**volume, m_state.mftMap, m_state.BytesPerSector,
                                                m_state.BytesPerCluster, buffer, record, {});
        auto views = extensions.views();
        attribute = ntfs::gatherAttributes(buffer, views).fileName;
    }
    if (attribute.empty()) {
        out.kind = Lookup::Kind::Unknown;
        return false;
    }
    ntfs::FileName fileName = ntfs::readFileName(attribute);
    out.kind = Lookup::Kind::Directory;
    out.name = fileName.name();
    out.parent = fileName.parentReference;
    return true;
}

ResolvedPath PathResolver::resolve(std::uint64_t parentReference) {
    std::vector<std::string>& cache = m_state.PathCache;
    std::vector<std::uint32_t>& known = m_state.PathFacts;
    if (known.size() != cache.size())
        known.assign(cache.size(), 0);

    // The answer for a record that needs no reading, if there is one.
    auto answer = [&](std::uint32_t n) -> const std::string* {
        if (n >= cache.size())
            return &kUnknown;
        if (n == kRootRecord)
            return &m_state.SelectedDrive;
        if (!cache[n].empty())
            return &cache[n];
        return nullptr;
    };
    // How far the path through record n, reached by `reference`, can be trusted.
    auto trust = [&](std::uint32_t n, std::uint64_t reference) {
        if (n == kRootRecord)
            return PathConfidence::Exact;
        if (n >= known.size())
            return PathConfidence::Unknown;
        std::uint32_t f = known[n];
        return worse(linkConfidence(reference, f), (f & facts::kKnown) ? facts::chain(f) : PathConfidence::Unknown);
    };

    // Walk up until an answer is known, remembering the directories passed; then store their
    // paths on the way back down. A record met twice means the references loop: every record on
    // the loop reads "*".
    struct Pending {
        std::uint32_t record;
        std::string name;
        std::uint64_t parentReference; // of its own parent
        std::uint16_t sequence;
        bool live;
    };
    std::vector<Pending> chain;
    std::unordered_map<std::uint32_t, std::size_t> onChain; // record -> its place in chain
    std::uint32_t n = static_cast<std::uint32_t>(parentReference);
    std::uint64_t reference = parentReference;
    std::string path;
    PathConfidence confidence = PathConfidence::Unknown;
    for (;;) {
        if (const std::string* found = answer(n)) {
            path = *found;
            confidence = trust(n, reference);
            break;
        }
        if (auto it = onChain.find(n); it != onChain.end()) {
            for (std::size_t j = it->second; j < chain.size(); ++j) {
                cache[chain[j].record] = kUnknown;
                known[chain[j].record] = facts::make(chain[j].sequence, true, chain[j].live, PathConfidence::Unknown);
            }
            chain.resize(it->second);
            path = kUnknown;
            confidence = PathConfidence::Unknown;
            break;
        }
        Lookup lookup;
        if (!readDirectory(n, lookup)) {
            // A failed open stores nothing, so a later lookup tries again.
            if (lookup.kind == Lookup::Kind::Unknown) {
                cache[n] = kUnknown;
                known[n] = lookup.sequenceKnown ? facts::make(lookup.sequence, false, false, PathConfidence::Unknown) : 0;
            }
            path = kUnknown;
            // A record that holds something else now, under another sequence number, was reused.
            confidence = lookup.sequenceKnown && lookup.kind == Lookup::Kind::Unknown
                             ? worse(linkConfidence(reference, known[n]), PathConfidence::Unknown)
                             : PathConfidence::Unknown;
            break;
        }
        onChain.emplace(n, chain.size());
        chain.push_back({n, std::move(lookup.name), lookup.parent, lookup.sequence, lookup.live});
        reference = lookup.parent;
        n = static_cast<std::uint32_t>(lookup.parent);
    }
    while (!chain.empty()) {
        Pending& p = chain.back();
        path = path + "\\" + p.name;
        cache[p.record] = path;
        known[p.record] = facts::make(p.sequence, true, p.live, confidence);
        confidence = trust(p.record, chain.size() == 1 ? parentReference : chain[chain.size() - 2].parentReference);
        chain.pop_back();
    }
    return {path, confidence};
}

} // namespace vandrel
