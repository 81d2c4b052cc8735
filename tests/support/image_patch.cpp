// SPDX-License-Identifier: Apache-2.0
#include "image_patch.h"

#include "image/source.h"
#include "le_bytes.h"
#include "ntfs/attribute.h"
#include "ntfs/fixup.h"
#include "recording_reporter.h"
#include "scan/scan_engine.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vandrel::testing {

// Keeps a private, editable copy of a fixture image, so the fixture itself stays as built. The
// constructor scans the copy, and the volume state left by that scan supplies the record
// locations, record size and sector size that later edits use. patchRecord hands a fixed-up record
// to the caller's change and carries only the altered bytes back to disk. The free functions at
// the end are meant for such changes: they expect fixed-up bytes, not the raw ones readBytes
// returns.
PatchedImage::PatchedImage(const BuiltFixture& fixture) : m_manifest(fixture.manifest) {
    m_path = scratchDirectory() + "/patched.img";
    std::filesystem::copy_file(fixture.image, m_path);
    RecordingReporter reporter;
    image::SystemVolumeOpener opener;
    if (scan::ScanBtnClick({m_path, false, true, {}, {}}, reporter, m_state, opener) != scan::ScanOutcome::Completed)
        throw std::runtime_error("cannot size the copy of " + fixture.image);
}

std::uint64_t PatchedImage::location(std::uint64_t record) const {
    return m_state.volume->mftMap().recordLocation(record).value();
}

const ManifestEntry& PatchedImage::entry(const std::string& name) const {
    for (const ManifestEntry& e : m_manifest)
        if (e.name == name)
            return e;
    throw std::runtime_error("no " + name + " in the manifest");
}

std::vector<std::uint8_t> PatchedImage::readBytes(std::uint64_t offset, std::size_t length) const {
    // The buffer starts zeroed, so a read past the end of the image gives zeros for the missing
    // part, not an error.
    std::vector<std::uint8_t> bytes(length);
    std::ifstream in(m_path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    return bytes;
}

void PatchedImage::patchBytes(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // empty the image.
    std::fstream io(m_path, std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(offset));
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void PatchedImage::patchRecord(std::uint64_t record, const std::function<void(std::vector<std::uint8_t>&)>& change) {
    const std::size_t size = m_state.volume->recordSize();
    std::vector<std::uint8_t> raw = readBytes(location(record), size);
    std::vector<std::uint8_t> fixed = raw;
    if (ntfs::fixupRecord(fixed, m_state.volume->bytesPerSector()))
        throw std::runtime_error("record " + std::to_string(record) + " does not fix up");
    std::vector<std::uint8_t> before = fixed;
    change(fixed);
    std::size_t usa = getLe(raw, 4, 2);
    std::size_t count = getLe(raw, 6, 2);
    std::size_t stride = (count - 1) * 512 == size ? 512 : m_state.volume->bytesPerSector();
    for (std::size_t i = 0; i < size; ++i) {
        // Untouched bytes keep their raw value, which leaves the stamped number at the block ends.
        // The change must not shorten the record, as every index below size is compared.
        if (fixed[i] == before[i])
            continue;
        // Entry 0 of the array is the number itself, so blocks count from 1. With 512-byte blocks,
        // byte 1022 is in block 2 at position 510, and its true value goes to usa + 4.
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

void renameFileNames(std::vector<std::uint8_t>& record, std::u16string_view name) {
    for (std::size_t at = attributeOffset(record, 0x30); at != 0;) {
        // These offsets assume a 0x18-byte resident header: 0x18 + 0x40 is the name's length, 0x18
        // + 0x42 its first character.
        record[at + 0x58] = static_cast<std::uint8_t>(name.size());
        record[at + 0x59] = 1;
        for (std::size_t i = 0; i < name.size(); ++i)
            put16(record, at + 0x5A + 2 * i, name[i]);
        std::size_t length = getLe(record, at + 4, 4);
        std::vector<std::uint8_t> rest(record.begin() + static_cast<std::ptrdiff_t>(at + length), record.end());
        std::size_t next = attributeOffset(rest, 0x30);
        at = next ? at + length + next : 0;
    }
}

void pointFirstRunPastTheEnd(std::vector<std::uint8_t>& record) {
    std::size_t data = attributeOffset(record, 0x80);
    std::size_t runs = data + getLe(record, data + 0x20, 2);
    // The low half of the run's first byte counts its length bytes, the high half its offset
    // bytes: 0x31 means one and three.
    std::size_t lengthBytes = record[runs] & 0x0F;
    std::size_t offsetBytes = record[runs] >> 4;
    // The offset is signed and little-endian, so the last byte is 0x7F to stay positive: three
    // bytes become FF FF 7F, or 0x7FFFFF clusters.
    for (std::size_t i = 0; i < offsetBytes; ++i)
        record[runs + 1 + lengthBytes + i] = i + 1 == offsetBytes ? 0x7F : 0xFF;
}

} // namespace vandrel::testing
