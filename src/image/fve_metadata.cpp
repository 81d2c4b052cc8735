// SPDX-License-Identifier: Apache-2.0
#include "image/fve_metadata.h"

#include "platform/byte_reader.h"
#include "platform/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vandrel::image {

using platform::ByteReader;
using platform::Error;
using platform::ErrorKind;

namespace {

// The boot sector of a BitLocker volume: Windows 7 and later keep the three metadata offsets
// after the volume GUID at 0xa0; BitLocker To Go keeps a FAT boot sector and puts them at 0x1b8.
namespace boot {
inline constexpr std::size_t kBytesPerSector = 0x0b; // u16
inline constexpr std::size_t kMetadataOffsets = 0xb0; // 3 x u64
inline constexpr std::size_t kToGoMetadataOffsets = 0x1b8; // 3 x u64
} // namespace boot

// A metadata copy: the block header, the metadata header, then entries.
namespace block {
inline constexpr std::size_t kVersion = 0x0a;           // u16, 2 from Windows 7 on
inline constexpr std::size_t kEncryptedSize = 0x10;     // u64
inline constexpr std::size_t kHeaderSectors = 0x1c;     // u32, sectors moved to headerOffset
inline constexpr std::size_t kHeaderOffset = 0x38;      // u64
inline constexpr std::size_t kMetadata = 0x40;          // the metadata header
// The same place as kMetadata, because the size is the first field of the metadata header. It
// counts that header as well as the entries.
inline constexpr std::size_t kMetadataSize = 0x40;      // u32, from the metadata header on
inline constexpr std::size_t kVolumeId = 0x50;          // GUID
inline constexpr std::size_t kMethod = 0x64;            // u16
// This is kMetadata + kMetadataHeaderSize, 0x40 + 0x30; the size arithmetic in parseFveBlock
// relies on that.
inline constexpr std::size_t kEntries = 0x70;
inline constexpr std::size_t kMetadataHeaderSize = 0x30;
// FveMetadata::metadataSize defaults to the same value and the two must agree: this much is read
// per copy, and that much is blanked in the unlocked view.
inline constexpr std::size_t kCopySize = 65536;
} // namespace block

// An entry: size (u16, header included), type, value type, version; then its value.
namespace entry {
inline constexpr std::size_t kHeader = 8;
inline constexpr std::uint16_t kTypeMasterKey = 0x0002;
inline constexpr std::uint16_t kTypeVolumeKey = 0x0003;
inline constexpr std::uint16_t kTypeStartupKey = 0x0006;
inline constexpr std::uint16_t kTypeDescription = 0x0007;
inline constexpr std::uint16_t kTypeHeaderBlock = 0x000f;
inline constexpr std::uint16_t kValueKey = 0x0001;
inline constexpr std::uint16_t kValueString = 0x0002;
inline constexpr std::uint16_t kValueStretchKey = 0x0003;
inline constexpr std::uint16_t kValueSealedKey = 0x0005;
inline constexpr std::uint16_t kValueMasterKey = 0x0008;
inline constexpr std::uint16_t kValueExternalKey = 0x0009;
inline constexpr std::uint16_t kValueOffsetAndSize = 0x000f;
inline constexpr std::size_t kMasterKeyProperties = 28; // id, time, unknown, protection type
inline constexpr std::size_t kMasterKeyProtection = 26; // u16
inline constexpr std::size_t kExternalKeyProperties = 24; // id, time
} // namespace entry

inline constexpr std::uint8_t kSignature[8] = {'-', 'F', 'V', 'E', '-', 'F', 'S', '-'};
inline constexpr std::uint8_t kToGo[16] = {0x3b, 0xd6, 0x67, 0x49, 0x29, 0x2e, 0xd8, 0x4a,
                                           0x83, 0x99, 0xf6, 0xa3, 0x39, 0xe3, 0xd0, 0x01};

struct Entry {
    std::uint16_t type = 0, valueType = 0;
    ByteReader value;
};

// The entries laid one after another in `bytes`; a size that cannot be one ends the list, as
// nothing after it can be placed.
std::vector<Entry> entriesIn(ByteReader bytes) {
    std::vector<Entry> entries;
    for (std::size_t at = 0; bytes.has(at, entry::kHeader);) {
        const std::uint16_t size = bytes.u16or0(at);
        auto whole = bytes.slice(at, size);
        // A size below 8 would not cover the header, and a size of 0 would keep `at` in place
        // forever. A slice past the end stops the loop too, and the entries found before it are
        // still returned.
        if (size < entry::kHeader || !whole)
            break;
        // The length asked for is more than what is left after the header, and clamping cuts it:
        // an entry of 44 bytes gives a value of 36. The version at byte 6 is not kept.
        entries.push_back({whole->u16or0(2), whole->u16or0(4), whole->clampedSlice(entry::kHeader, size)});
        at += size;
    }
    return entries;
}

// Splits the value without checking the tag, which unseal does later. A value of exactly 28 bytes
// passes here with no ciphertext, and unseal turns it down.
std::optional<SealedKey> sealedKey(const ByteReader& value) {
    // The nonce, then at least the tag.
    if (!value.has(0, 12 + 16))
        return std::nullopt;
    SealedKey sealed;
    std::copy_n(value.bytes().begin(), 12, sealed.nonce.begin());
    sealed.tagAndData.assign(value.bytes().begin() + 12, value.bytes().end());
    return sealed;
}

// Keeps the bytes in stored order, so ids from the volume and from a startup key file compare byte
// for byte. Where fewer than 16 bytes are left, the id stays zero.
Guid guidAt(const ByteReader& bytes, std::size_t at) {
    Guid id{};
    if (auto slice = bytes.slice(at, id.size()))
        std::copy(slice->bytes().begin(), slice->bytes().end(), id.begin());
    return id;
}

// A description is NUL-terminated UTF-16LE.
std::string utf8Of(const ByteReader& text) {
    // Counts bytes in steps of one UTF-16 unit, so an odd last byte is left out and a missing NUL
    // is tolerated. For 41 00 42 00 00 00 it stops at 4.
    std::size_t length = 0;
    while (text.has(length, 2) && text.u16or0(length) != 0)
        length += 2;
    return platform::utf16leToUtf8(text.bytes().first(length));
}

// Does not report failure: what is absent stays empty, and unsealVolumeKey passes over a protector
// without a master key.
FveProtector protectorOf(const ByteReader& value) {
    FveProtector protector;
    protector.id = guidAt(value, 0);
    protector.type = value.u16or0(entry::kMasterKeyProtection);
    for (const Entry& property : entriesIn(value.clampedSlice(entry::kMasterKeyProperties, value.size()))) {
        // The salt sits behind four other bytes, so the value needs at least 20. A later salt
        // replaces an earlier one, whereas the first sealed key that is long enough stays.
        if (property.valueType == entry::kValueStretchKey && property.value.has(4, 16)) {
            std::array<std::uint8_t, 16> salt{};
            std::copy_n(property.value.bytes().begin() + 4, 16, salt.begin());
            protector.salt = salt;
        } else if (property.valueType == entry::kValueSealedKey && !protector.masterKey) {
            protector.masterKey = sealedKey(property.value);
        }
    }
    return protector;
}

Error corrupt(const std::string& why) { return Error{EINVAL, "its BitLocker metadata " + why, ErrorKind::Corrupt}; }

} // namespace

// Neither bytesPerSector nor the place of the moved header is judged here; readFveMetadata tests
// the first before the call and the second after it, when it can compare with the volume's size.
platform::Result<FveMetadata> parseFveBlock(std::span<const std::uint8_t> bytes, std::uint32_t bytesPerSector) {
    const ByteReader block(bytes);
    // 0x70 bytes cover every fixed field read below, so none of those reads falls back to 0. The
    // length is tested before memcmp touches the bytes.
    if (!block.has(0, block::kEntries) || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
        return corrupt("has no signature");
    if (block.u16or0(block::kVersion) != 2)
        return Error{ENOTSUP, "its BitLocker metadata is of version " + std::to_string(block.u16or0(block::kVersion)) +
                                  " (Windows Vista), which is read by libbde alone",
                     ErrorKind::Unsupported};
    const std::uint32_t size = block.u32or0(block::kMetadataSize);
    // The lower bound keeps the length of the entries from wrapping: a size of 0x30 leaves 0x40 +
    // 0x30 - 0x70 = 0 bytes, and 0x200 leaves 0x1d0.
    if (size < block::kMetadataHeaderSize || !block.has(block::kMetadata, size))
        return corrupt("gives a size of " + std::to_string(size) + " bytes, more than its copy holds");

    FveMetadata metadata;
    metadata.bytesPerSector = bytesPerSector;
    metadata.encryptedSize = block.u64or0(block::kEncryptedSize);
    metadata.headerOffset = block.u64or0(block::kHeaderOffset);
    // Widened before the multiplication so that a large sector count cannot overflow 32 bits.
    metadata.headerSize = std::uint64_t{block.u32or0(block::kHeaderSectors)} * bytesPerSector;
    metadata.volumeId = guidAt(block, block::kVolumeId);
    metadata.method = block.u16or0(block::kMethod);
    const ByteReader entries = block.clampedSlice(block::kEntries, block::kMetadata + size - block::kEntries);
    for (const Entry& found : entriesIn(entries)) {
        // Repeated entries are treated by kind: protectors add up, the first usable volume key
        // stays, and the last description or header block wins. A header block also replaces the
        // offset and size from the block header, and its size is in bytes, not sectors.
        if (found.type == entry::kTypeMasterKey && found.valueType == entry::kValueMasterKey)
            metadata.protectors.push_back(protectorOf(found.value));
        else if (found.type == entry::kTypeVolumeKey && found.valueType == entry::kValueSealedKey && !metadata.volumeKey)
            metadata.volumeKey = sealedKey(found.value);
        else if (found.type == entry::kTypeDescription && found.valueType == entry::kValueString)
            metadata.description = utf8Of(found.value);
        else if (found.type == entry::kTypeHeaderBlock && found.valueType == entry::kValueOffsetAndSize &&
                 found.value.has(0, 16)) {
            metadata.headerOffset = found.value.u64or0(0);
            metadata.headerSize = found.value.u64or0(8);
        }
    }
    // unsealVolumeKey dereferences volumeKey without a test, so metadata lacking one must not
    // leave this function.
    if (!metadata.volumeKey)
        return corrupt("holds no volume key");
    return metadata;
}

platform::Result<FveMetadata> readFveMetadata(platform::Volume& below) {
    std::array<std::uint8_t, 512> bootSector{};
    if (below.readAt(0, bootSector) < bootSector.size())
        return Error{below.lastReadError() ? below.lastReadError() : EIO, "its boot sector cannot be read",
                     ErrorKind::Io, 0};
    const ByteReader boot(bootSector);
    std::size_t offsetsAt = 0;
    if (std::memcmp(bootSector.data() + 3, kSignature, sizeof kSignature) == 0)
        offsetsAt = boot::kMetadataOffsets;
    else if (std::memcmp(bootSector.data() + 424, kToGo, sizeof kToGo) == 0)
        offsetsAt = boot::kToGoMetadataOffsets;
    else
        return Error{EINVAL, "it is not a BitLocker volume", ErrorKind::Corrupt};
    const std::uint32_t bytesPerSector = boot.u16or0(boot::kBytesPerSector);
    // Later sector arithmetic divides by this value, so 0 must not pass. A power of two has a
    // single bit set: 1536 & 1535 leaves 1024 and is refused, while 4096 & 4095 leaves 0.
    if (bytesPerSector < 512 || bytesPerSector > 4096 || (bytesPerSector & (bytesPerSector - 1)) != 0)
        return corrupt("gives sectors of " + std::to_string(bytesPerSector) + " bytes");

    std::array<std::uint64_t, 3> offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i)
        offsets[i] = boot.u64or0(offsetsAt + 8 * i);
    // value_or keeps the earliest error. Every pass through the loop that does not return stores
    // one, so it is set when the loop runs out.
    std::optional<Error> firstProblem;
    std::vector<std::uint8_t> copy(block::kCopySize);
    for (std::uint64_t offset : offsets) {
        // The order of the tests keeps the subtraction from wrapping; an addition such as offset +
        // 65536 could overflow for a huge offset.
        if (offset == 0 || offset >= below.size() || below.size() - offset < copy.size()) {
            firstProblem = firstProblem.value_or(corrupt("copy at byte " + std::to_string(offset) +
                                                         " lies outside the volume"));
            continue;
        }
        if (below.readAt(offset, copy) < copy.size()) {
            firstProblem = firstProblem.value_or(Error{below.lastReadError() ? below.lastReadError() : EIO,
                                                       "its BitLocker metadata cannot be read", ErrorKind::Io, offset});
            continue;
        }
        auto parsed = parseFveBlock(copy, bytesPerSector);
        if (!parsed) {
            firstProblem = firstProblem.value_or(parsed.error());
            continue;
        }
        const std::uint64_t volume = below.size();
        // XtsView splits reads at headerSize and numbers sectors by their moved position, so both
        // values must be whole sectors. Testing headerSize first keeps the subtraction from
        // wrapping.
        if (parsed->headerSize > volume || parsed->headerOffset > volume - parsed->headerSize ||
            parsed->headerSize % bytesPerSector != 0 || parsed->headerOffset % bytesPerSector != 0) {
            firstProblem = firstProblem.value_or(corrupt("moves the volume's first sectors outside it"));
            continue;
        }
        // All three offsets, not just the one that parsed, since the view blanks each copy.
        parsed->metadataOffsets = offsets;
        return parsed;
    }
    return *firstProblem;
}

// The file is laid out like a metadata copy without its block header: a 0x30-byte header, then
// entries, so entriesIn serves here too. The key is nested, as a property inside an external key
// entry.
platform::Result<StartupKey> parseStartupKey(std::span<const std::uint8_t> bytes) {
    const ByteReader file(bytes);
    const std::uint32_t size = file.u32or0(0);
    if (size < block::kMetadataHeaderSize || !file.has(0, size) || file.u32or0(4) != 1)
        return Error{EINVAL, "it is not a startup key file", ErrorKind::Other};
    for (const Entry& found : entriesIn(file.clampedSlice(block::kMetadataHeaderSize, size - block::kMetadataHeaderSize))) {
        if (found.type != entry::kTypeStartupKey || found.valueType != entry::kValueExternalKey)
            continue;
        for (const Entry& property :
             entriesIn(found.value.clampedSlice(entry::kExternalKeyProperties, found.value.size()))) {
            // The method, then the key itself.
            if (property.valueType == entry::kValueKey && property.value.has(4, 32)) {
                StartupKey key;
                key.id = guidAt(found.value, 0);
                key.key.assign(property.value.bytes().begin() + 4, property.value.bytes().end());
                return key;
            }
        }
    }
    return Error{EINVAL, "it holds no startup key", ErrorKind::Other};
}

} // namespace vandrel::image
