// SPDX-License-Identifier: Apache-2.0
#include "scan/path_resolver.h"

#include "ntfs/attribute.h"
#include "ntfs/file_record.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace vandrel::scan {

namespace {
constexpr std::uint32_t kRootRecord = 5;
const std::string kUnknown = "*";

PathConfidence worse(PathConfidence a, PathConfidence b) {
    return std::max(a, b);
}

// The trust in one step up: a reference to a record that is no longer what it named.
PathConfidence linkConfidence(std::uint64_t reference, const PathEntry& e) {
    if (!e.sequenceKnown)
        return PathConfidence::Unknown;
    auto fit = ntfs::fitReference(static_cast<std::uint16_t>(reference >> 48), e.sequence);
    bool same = fit == ntfs::ReferenceFit::Same;
    if (!e.directory) // a file's record now, or damage
        return same ? PathConfidence::Unknown : PathConfidence::ParentReused;
    if (e.live) // in use again since it was freed: someone else's
        return same ? PathConfidence::Exact : PathConfidence::ParentReused;
    return fit == ntfs::ReferenceFit::Other ? PathConfidence::ParentReused : PathConfidence::ParentDeleted;
}

} // namespace

const char* rowKindText(RowKind kind) {
    switch (kind) {
    case RowKind::Lost:
        return "lost";
    case RowKind::Known:
        return "known";
    case RowKind::Carved:
        return "carved";
    case RowKind::Deleted:
        break;
    }
    return "deleted";
}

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
    std::uint32_t nameUnits = 0;
    std::uint64_t parent = 0;
    std::uint16_t sequence = 0;
    bool sequenceKnown = false; // the record was read, whatever it holds now
    bool live = false;
};

bool PathResolver::readDirectory(std::uint32_t record, Lookup& out) {
    const ntfs::NtfsVolume* volume = m_state.volume.get();
    if (!volume) {
        out.kind = Lookup::Kind::OpenFailed;
        return false;
    }
    std::vector<std::uint8_t> buffer(volume->recordSize(), 0);
    if (!volume->readRecord(record, buffer) || ntfs::fixupRecord(buffer, volume->bytesPerSector())) {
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
        extensions = ntfs::readExtensionRecords(volume->volume(), volume->mftMap(), volume->bytesPerSector(),
                                                volume->bytesPerCluster(), buffer, record, {});
        auto views = extensions.views();
        attribute = ntfs::gatherAttributes(buffer, views).fileName;
    }
    if (attribute.empty() || !ntfs::fileNameWhole(attribute)) {
        out.kind = Lookup::Kind::Unknown;
        return false;
    }
    ntfs::FileName fileName = ntfs::readFileName(attribute);
    out.kind = Lookup::Kind::Directory;
    out.name = fileName.name();
    out.nameUnits = fileName.nameLength;
    out.parent = fileName.parentReference;
    return true;
}

PathConfidence PathResolver::trust(std::uint32_t n, std::uint64_t reference) const {
    if (n == kRootRecord)
        return PathConfidence::Exact;
    if (n >= m_state.PathCache.size())
        return PathConfidence::Unknown;
    const PathEntry& e = m_state.PathCache[n];
    if (e.kind == PathEntry::Kind::Unresolved)
        return PathConfidence::Unknown;
    return worse(linkConfidence(reference, e), e.kind == PathEntry::Kind::Directory ? e.chain : PathConfidence::Unknown);
}

std::string PathResolver::pathOf(std::uint32_t record) {
    const PathEntries& cache = m_state.PathCache;
    if (record == kRootRecord && record < cache.size())
        return m_state.pathRoot();
    if (record >= cache.size())
        return kUnknown;
    Built& built = m_built[record % m_built.size()];
    if (built.record == record)
        return built.path;
    // Up the chain to the drive or to a "*"; every Directory entry's parent was settled before
    // it, so this ends, and the count bounds it whatever the cache holds.
    std::vector<const std::string*> names;
    std::uint32_t n = record;
    std::string path;
    bool settled = true;
    for (std::size_t steps = 0;; ++steps) {
        if (n == kRootRecord) {
            path = m_state.pathRoot();
            break;
        }
        if (n >= cache.size() || cache[n].kind != PathEntry::Kind::Directory || steps > cache.size()) {
            settled = n >= cache.size() || cache[n].kind != PathEntry::Kind::Unresolved;
            path = kUnknown;
            break;
        }
        names.push_back(&cache[n].name);
        n = cache[n].parent;
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += '\\';
        path += **it;
    }
    // A path through a record that could not be opened may read better later.
    if (settled)
        built = {record, path};
    return path;
}

std::optional<std::string> PathResolver::cachedPath(std::uint32_t record) {
    if (record >= m_state.PathCache.size() || m_state.PathCache[record].kind == PathEntry::Kind::Unresolved)
        return std::nullopt;
    return pathOf(record);
}

ResolvedPath PathResolver::resolve(std::uint64_t parentReference) {
    PathEntries& cache = m_state.PathCache;
    const std::uint32_t first = static_cast<std::uint32_t>(parentReference);

    // Walk up until a settled record, remembering the directories passed; then settle them on
    // the way back down. A record met twice means the references loop: every record on the loop
    // reads "*".
    struct Pending {
        std::uint32_t record;
        Lookup lookup;
    };
    std::vector<Pending> chain;
    std::unordered_map<std::uint32_t, std::size_t> onChain; // record -> its place in chain
    std::uint32_t n = first;
    for (;;) {
        if (n == kRootRecord || n >= cache.size() || cache[n].kind != PathEntry::Kind::Unresolved)
            break;
        if (auto it = onChain.find(n); it != onChain.end()) {
            for (std::size_t j = it->second; j < chain.size(); ++j) {
                PathEntry& e = cache.entry(chain[j].record);
                const Lookup& l = chain[j].lookup;
                e = {PathEntry::Kind::Unknown, true, true, l.live, l.sequence, PathConfidence::Unknown, 0, 1, {}};
            }
            chain.resize(it->second);
            break;
        }
        Lookup lookup;
        if (!readDirectory(n, lookup)) {
            // A failed open stores nothing, so a later lookup tries again.
            if (lookup.kind == Lookup::Kind::Unknown)
                cache.entry(n) = {PathEntry::Kind::Unknown, lookup.sequenceKnown, false, false, lookup.sequence,
                            PathConfidence::Unknown, 0, 1, {}};
            break;
        }
        onChain.emplace(n, chain.size());
        std::uint32_t parent = static_cast<std::uint32_t>(lookup.parent);
        chain.push_back({n, std::move(lookup)});
        n = parent;
    }
    // Each directory's path is its parent's and its name; the parent is settled by now.
    auto unitsOf = [&](std::uint32_t record) -> std::uint32_t {
        if (record == kRootRecord)
            return 0;
        if (record >= cache.size() || cache[record].kind != PathEntry::Kind::Directory)
            return 1;
        return cache[record].units;
    };
    while (!chain.empty()) {
        Pending& p = chain.back();
        std::uint32_t parent = static_cast<std::uint32_t>(p.lookup.parent);
        PathEntry& e = cache.entry(p.record);
        e.sequenceKnown = true;
        e.directory = true;
        e.live = p.lookup.live;
        e.sequence = p.lookup.sequence;
        e.parent = parent;
        e.units = unitsOf(parent) + 1 + p.lookup.nameUnits;
        if (e.units > kMaxPathUnits) {
            e.kind = PathEntry::Kind::Unknown; // cut, as a loop is
            e.units = 1;
            e.chain = PathConfidence::Unknown;
        } else {
            e.kind = PathEntry::Kind::Directory;
            e.name = std::move(p.lookup.name);
            e.chain = trust(parent, p.lookup.parent);
        }
        chain.pop_back();
    }
    return {pathOf(first), trust(first, parentReference)};
}

std::string volumeRelativeDirectory(std::string_view listedPath, std::string_view drive) {
    std::string_view rest = listedPath;
    std::string out;
    if (!drive.empty() && rest.starts_with(drive) && rest.substr(drive.size()).starts_with('\\')) {
        rest.remove_prefix(drive.size());
    } else if (rest.starts_with('*')) {
        out = "*";
        rest.remove_prefix(1);
    }
    for (char c : rest)
        out += c == '\\' ? '/' : c;
    if (out.empty() || out.back() != '/')
        out += '/';
    return out;
}

} // namespace vandrel::scan
