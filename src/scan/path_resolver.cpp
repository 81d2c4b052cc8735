#include "scan/path_resolver.h"

#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "ntfs/layout.h"

#include <unordered_map>
#include <vector>

namespace vandrel {

namespace {
constexpr std::uint32_t kRootRecord = 5;
const std::string kUnknown = "*";
} // namespace

struct PathResolver::Lookup {
    enum class Kind { Directory, Unknown, OpenFailed } kind = Kind::Unknown;
    std::string name;
    std::uint64_t parent = 0;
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
    std::uint16_t flags = ntfs::recordFlags(buffer);
    if (flags != ntfs::layout::record::kFlagsDeletedDirectory && flags != ntfs::layout::record::kFlagsLiveDirectory) {
        out.kind = Lookup::Kind::Unknown;
        return false;
    }
    auto attribute = ntfs::findAttribute(buffer, ntfs::layout::attr::kFileName, true);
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

std::string PathResolver::GetFilePath(std::uint64_t parentReference) {
    std::vector<std::string>& cache = m_state.PathCache;

    // The answer for a record that needs no reading, if there is one.
    auto known = [&](std::uint32_t n) -> const std::string* {
        if (n >= cache.size())
            return &kUnknown;
        if (n == kRootRecord)
            return &m_state.SelectedDrive;
        if (!cache[n].empty())
            return &cache[n];
        return nullptr;
    };

    // Walk up until an answer is known, remembering the directories passed; then store their
    // paths on the way back down. A record met twice means the references loop: every record on
    // the loop reads "*".
    struct Pending {
        std::uint32_t record;
        std::string name;
    };
    std::vector<Pending> chain;
    std::unordered_map<std::uint32_t, std::size_t> onChain; // record -> its place in chain
    std::uint32_t n = static_cast<std::uint32_t>(parentReference);
    std::string path;
    for (;;) {
        if (const std::string* answer = known(n)) {
            path = *answer;
            break;
        }
        if (auto it = onChain.find(n); it != onChain.end()) {
            for (std::size_t j = it->second; j < chain.size(); ++j)
                cache[chain[j].record] = kUnknown;
            chain.resize(it->second);
            path = kUnknown;
            break;
        }
        Lookup lookup;
        if (!readDirectory(n, lookup)) {
            if (lookup.kind == Lookup::Kind::Unknown)
                cache[n] = kUnknown; // a failed open stores nothing, so a later lookup tries again
            path = kUnknown;
            break;
        }
        onChain.emplace(n, chain.size());
        chain.push_back({n, std::move(lookup.name)});
        n = static_cast<std::uint32_t>(lookup.parent);
    }
    while (!chain.empty()) {
        Pending& p = chain.back();
        path = path + "\\" + p.name;
        cache[p.record] = path;
        chain.pop_back();
    }
    return path;
}

} // namespace vandrel
