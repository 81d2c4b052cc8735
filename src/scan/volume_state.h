// SPDX-License-Identifier: Apache-2.0
// What the last scan left: the volume it opened, the directory paths resolved so far and the
// extension records it gathered. Path lookups and recoveries read it; each scan overwrites it.
#pragma once

#include "ntfs/ntfs_volume.h"
#include "scan/found_file.h"

#include <memory>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel::scan {

struct PathEntry {
    enum class Kind : std::uint8_t {
        Unresolved, // not looked at, or its record could not be opened
        Directory,  // a directory: its name under `parent`
        Unknown,    // "*": not a directory, unreadable, on a loop, or its path too long
    };
    Kind kind = Kind::Unresolved;
    bool sequenceKnown = false;
    bool directory = false;
    bool live = false;
    std::uint16_t sequence = 0;
    PathConfidence chain = PathConfidence::Unknown; // of the path to it
    std::uint32_t parent = 0;
    std::uint32_t units = 0; // UTF-16 units of its path after the drive
    std::string name;
};

// Per record, what path lookups learnt of it. Dense, one entry for every record, for a scan that
// resolves the paths of many files; or sparse, holding only the records looked up, for one file's
// recovery, whose memory then stays the same whatever the size of the MFT.
class PathEntries {
public:
    // `records` entries, all unresolved.
    void assign(std::size_t records, bool sparse = false) {
        clear();
        m_records = records;
        m_sparse = sparse;
        if (!sparse)
            m_dense.assign(records, PathEntry{});
    }
    void clear() {
        m_records = 0;
        m_dense = {};
        m_looked = {};
    }
    std::size_t size() const { return m_records; }
    bool sparse() const { return m_sparse; }
    // How many entries are kept: every record's when dense, those looked up when sparse.
    std::size_t held() const { return m_sparse ? m_looked.size() : m_dense.size(); }
    // What is known of record n (< size()); unresolved when nothing is.
    const PathEntry& operator[](std::size_t n) const {
        if (!m_sparse)
            return m_dense[n];
        static const PathEntry kNothing{};
        auto it = m_looked.find(n);
        return it == m_looked.end() ? kNothing : it->second;
    }
    // Record n's entry (< size()), to be filled in.
    PathEntry& entry(std::size_t n) { return m_sparse ? m_looked[n] : m_dense[n]; }

private:
    std::size_t m_records = 0;
    bool m_sparse = false;
    std::vector<PathEntry> m_dense;
    std::unordered_map<std::size_t, PathEntry> m_looked;
};

struct VolumeState {
    std::string SelectedDrive;
    // What rebuilt paths begin with: the volume's name as the user sees it (the window gives a
    // short one, "evidence.img@2" for a long image path); SelectedDrive when none was given.
    std::string PathRoot;
    const std::string& pathRoot() const { return PathRoot.empty() ? SelectedDrive : PathRoot; }
    // The volume as the scan opened it: geometry, MFT map, bitmap. Empty before a scan opened one.
    std::shared_ptr<ntfs::NtfsVolume> volume;
    // Per record, what path lookups learnt of it; a directory's entry names its parent's, so a
    // path is shared by everything below it rather than copied at every level.
    PathEntries PathCache;
    // The deleted extension records the scan found, by the record number of their base.
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> extensionRecords;
    bool extensionRecordsGathered = false; // by a scan of the whole MFT
};

} // namespace vandrel::scan
