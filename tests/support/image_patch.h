// SPDX-License-Identifier: Apache-2.0
// Copies of fixture images damaged on purpose: a record is fixed up, changed, and written back
// with its update sequence kept consistent, so only the intended field differs.
#pragma once

#include "fixture_set.h"
#include "scan/volume_state.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::testing {

class PatchedImage {
public:
    // Copies the fixture image and reads its geometry and MFT map.
    explicit PatchedImage(const BuiltFixture& fixture);

    const std::string& path() const { return m_path; }
    const scan::VolumeState& state() const { return m_state; }
    std::uint64_t location(std::uint64_t record) const;
    const ManifestEntry& entry(const std::string& name) const;

    // Fixes the record up, hands it to `change`, and writes the result back.
    void patchRecord(std::uint64_t record, const std::function<void(std::vector<std::uint8_t>&)>& change);
    void patchBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> readBytes(std::uint64_t offset, std::size_t length) const;

private:
    std::string m_path;
    std::vector<ManifestEntry> m_manifest;
    scan::VolumeState m_state;
};

// The offset of the first attribute of `type` in a fixed-up record (0 when none).
std::size_t attributeOffset(const std::vector<std::uint8_t>& record, std::uint32_t type);

// Gives every $FILE_NAME of a fixed-up record `name` in the Win32 namespace, written over the old
// name in place: it must be no longer than any of them.
void renameFileNames(std::vector<std::uint8_t>& record, std::u16string_view name);

// Points the first run of a fixed-up record's $DATA as far as its offset field reaches (7F FF ...
// FF): past the end of any volume.
void pointFirstRunPastTheEnd(std::vector<std::uint8_t>& record);

} // namespace vandrel::testing
