// SPDX-License-Identifier: Apache-2.0
#include "image_patch.h"

#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "recording_reporter.h"
#include "scan/scan_engine.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vandrel::testing {

PatchedImage::PatchedImage(const BuiltFixture& fixture) : m_manifest(fixture.manifest) {
    m_path = scratchDirectory() + "/patched.img";
    std::filesystem::copy_file(fixture.image, m_path);
    RecordingReporter reporter;
    platform::SystemVolumeOpener opener;
    if (scan::ScanBtnClick({m_path, false, true}, reporter, m_state, opener) != scan::ScanOutcome::Completed)
        throw std::runtime_error("cannot size the copy of " + fixture.image);
}

std::uint64_t PatchedImage::location(std::uint64_t record) const {
    return m_state.mftMap.recordLocation(record).value();
}

const ManifestEntry& PatchedImage::entry(const std::string& name) const {
    for (const ManifestEntry& e : m_manifest)
        if (e.name == name)
            return e;
    throw std::runtime_error("no " + name + " in the manifest");
}

std::vector<std::uint8_t> PatchedImage::readBytes(std::uint64_t offset, std::size_t length) const {
    std::vector<std::uint8_t> bytes(length);
    std::ifstream in(m_path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

void PatchedImage::patchBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    std::fstream io(m_path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PatchedImage::patchRecord(std::uint64_t record, const std::function<void(std::vector<std::uint8_t>&)>& change) {
    const std::size_t size = m_state.BytesPerFileRecord;
    std::vector<std::uint8_t> raw = readBytes(location(record), size);
    std::vector<std::uint8_t> fixed = raw;
    if (ntfs::fixupRecord(fixed, m_state.BytesPerSector))
        throw std::runtime_error("record " + std::to_string(record) + " does not fix up");
    std::vector<std::uint8_t> before = fixed;
    change(fixed);
    std::size_t usa = raw[4] | (raw[5] << 8);
    std::size_t count = raw[6] | (raw[7] << 8);
    std::size_t stride = (count - 1) * 512 == size ? 512 : m_state.BytesPerSector;
    for (std::size_t i = 0; i < size; ++i) {
        if (fixed[i] == before[i])
            continue;
        std::size_t block = i / stride + 1;
        std::size_t inBlock = i % stride;
        if (inBlock >= stride - 2 && block < count)
            raw[usa + 2 * block + (inBlock - (stride - 2))] = fixed[i]; // the true byte lives in the array
        else
            raw[i] = fixed[i];
    }
    patchBytes(location(record), raw);
}

std::size_t attributeOffset(const std::vector<std::uint8_t>& record, std::uint32_t type) {
    auto found = ntfs::findAttribute(record, type, false);
    return found.empty() ? 0 : static_cast<std::size_t>(found.data() - record.data());
}

} // namespace vandrel::testing
