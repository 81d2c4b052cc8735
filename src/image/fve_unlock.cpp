// SPDX-License-Identifier: Apache-2.0
#include "image/fve_unlock.h"

#include "platform/byte_reader.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace vandrel::image {

using platform::Error;
using platform::ErrorKind;

namespace {

using Hash = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

// Key material on the stack or the heap is wiped before its memory is given back.
struct Wiped {
    std::vector<std::uint8_t> bytes;
    explicit Wiped(std::size_t size = 0) : bytes(size) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    // A plain memset just before the memory is freed could be optimised away. Only the current
    // size is covered, so a vector that reallocates while it is filled would leave an old copy
    // behind.
    ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct WipedHash {
    Hash bytes{};
    ~WipedHash() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// BitLocker's key stretching: 2^20 rounds of SHA-256 over (last hash, first hash, salt, round).
void stretch(const Hash& initial, const std::array<std::uint8_t, 16>& salt, Hash& key) {
    // The last hash is at 0, the first hash at 32, the salt at 64 and the round at 80, 88 bytes in
    // all. The last hash starts as zeros.
    std::array<std::uint8_t, 32 + 32 + 16 + 8> state{};
    std::copy(initial.begin(), initial.end(), state.begin() + 32);
    std::copy(salt.begin(), salt.end(), state.begin() + 64);
    for (std::uint64_t round = 0; round < 0x100000; ++round) {
        for (int i = 0; i < 8; ++i)
            state[80 + i] = static_cast<std::uint8_t>(round >> (8 * i));
        // The digest overwrites the first 32 bytes of its own input and so becomes the last hash
        // of the next round.
        SHA256(state.data(), state.size(), state.data());
    }
    std::copy_n(state.begin(), key.size(), key.begin());
    OPENSSL_cleanse(state.data(), state.size());
}

// The password as Windows hashes it: UTF-16LE without terminator, SHA-256 twice. Invalid UTF-8
// is refused rather than guessed at.
std::optional<Hash> passwordHash(const std::string& utf8) {
    Wiped utf16;
    // No UTF-8 byte yields more than two UTF-16 bytes, so push_back stays within this reservation
    // and leaves no unwiped copy of the password behind.
    utf16.bytes.reserve(utf8.size() * 2);
    auto unit = [&utf16](std::uint32_t u) {
        utf16.bytes.push_back(static_cast<std::uint8_t>(u));
        utf16.bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || utf8.size() - i < length)
            return std::nullopt;
        // The shift leaves the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for two, three or
        // four bytes. E2 82 AC becomes 2, then 0x82, then 0x20ac.
        std::uint32_t c = length == 1 ? lead : lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(utf8[i + k]);
            if ((next & 0xc0) != 0x80)
                return std::nullopt;
            c = (c << 6) | (next & 0x3f);
        }
        i += length;
        // Beyond 16 bits a surrogate pair is needed: 0x1f600 less 0x10000 is 0xf600, whose upper
        // part 0x3d gives 0xd83d and whose lower ten bits 0x200 give 0xde00.
        if (c >= 0x10000) {
            unit(0xd800 + ((c - 0x10000) >> 10));
            unit(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            unit(c);
        }
    }
    Hash hash{};
    SHA256(utf16.bytes.data(), utf16.bytes.size(), hash.data());
    SHA256(hash.data(), hash.size(), hash.data());
    return hash;
}

// A recovery password's eight groups of six digits, each a multiple of 11 below 11 * 65536,
// are sixteen bytes; their SHA-256 is stretched.
std::optional<Hash> recoveryHash(const std::string& text) {
    std::array<std::uint8_t, 16> binary{};
    // `at` runs through the text across both loops, so after eight groups and seven dashes it
    // stands at 55. Anything left over, a trailing space included, is refused at the end.
    std::size_t group = 0, at = 0;
    for (; group < 8; ++group) {
        if (group > 0) {
            if (at >= text.size() || text[at] != '-')
                return std::nullopt;
            ++at;
        }
        std::uint32_t value = 0;
        for (int digit = 0; digit < 6; ++digit, ++at) {
            if (at >= text.size() || text[at] < '0' || text[at] > '9')
                return std::nullopt;
            value = value * 10 + static_cast<std::uint32_t>(text[at] - '0');
        }
        // The largest group allowed is 720885, 11 * 65535; 720896 is also a multiple of 11 but its
        // quotient would not fit in two bytes.
        if (value % 11 != 0 || value / 11 > 0xffff)
            return std::nullopt;
        // The low byte goes first: 002838 is 11 * 258 and is stored as 02 01.
        binary[2 * group] = static_cast<std::uint8_t>(value / 11);
        binary[2 * group + 1] = static_cast<std::uint8_t>((value / 11) >> 8);
    }
    if (at != text.size())
        return std::nullopt;
    Hash hash{};
    SHA256(binary.data(), binary.size(), hash.data());
    OPENSSL_cleanse(binary.data(), binary.size());
    return hash;
}

// AES-CCM with a 12-byte nonce and a 16-byte tag, the tag first; nothing when the tag does not
// match (the key is not the one it was sealed with).
bool unseal(std::span<const std::uint8_t> key, const SealedKey& sealed, Wiped& plain) {
    // Exactly 16 bytes would be a tag with nothing sealed under it. The key length picks the
    // cipher below, so other lengths are turned away here.
    if (sealed.tagAndData.size() <= 16 || (key.size() != 16 && key.size() != 32))
        return false;
    const std::size_t length = sealed.tagAndData.size() - 16;
    plain.bytes.assign(length, 0);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return false;
    int written = 0;
    // CCM needs this order: the cipher, then nonce length and tag, and only then key and nonce.
    // The whole ciphertext goes into one DecryptUpdate, which checks the tag itself, so no final
    // call follows.
    const bool ok =
        EVP_DecryptInit_ex(context, key.size() == 32 ? EVP_aes_256_ccm() : EVP_aes_128_ccm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.tagAndData.data())) == 1 &&
        EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), sealed.nonce.data()) == 1 &&
        EVP_DecryptUpdate(context, plain.bytes.data(), &written, sealed.tagAndData.data() + 16,
                          static_cast<int>(length)) == 1;
    EVP_CIPHER_CTX_free(context);
    return ok && written == static_cast<int>(length);
}

// An unsealed key is an entry of its own: size, type, value type 1, version, method, the key.
bool keyOf(const Wiped& plain, std::size_t keySize, std::uint16_t* method, Wiped& key) {
    // The entry header fills bytes 0 to 7, the method is at 8 and the key starts at 12. Bytes
    // beyond keySize are ignored.
    const platform::ByteReader entry(plain.bytes);
    if (entry.u16or0(4) != 1 || !entry.has(12, keySize))
        return false;
    if (method)
        *method = entry.u16or0(8);
    key.bytes.assign(plain.bytes.begin() + 12, plain.bytes.begin() + 12 + static_cast<std::ptrdiff_t>(keySize));
    return true;
}

platform::Result<StartupKey> readStartupKey(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Wiped file(64 * 1024);
    in.read(reinterpret_cast<char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
    // A file shorter than 64 KiB sets both the fail and the end-of-file state, which is the usual
    // case. Only a failure without end of file, such as a file that did not open, is an error.
    if (!in && !in.eof())
        return Error{errno ? errno : EIO, "the startup key " + path + " cannot be read", ErrorKind::Other};
    file.bytes.resize(static_cast<std::size_t>(in.gcount()));
    auto key = parseStartupKey(file.bytes);
    if (!key)
        return Error{EINVAL, "the startup key " + path + " cannot be read: " + key.error().message, ErrorKind::Other};
    return key;
}

Error notUnlocked() { return Error{EACCES, {}, ErrorKind::Locked}; }

} // namespace

// A moved-from key has an empty vector, so the bytes are wiped by their last holder.
VolumeKey::~VolumeKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

// Turns each credential given into a hash or key, tries the protectors in stored order until one
// yields the master key, and opens the volume key with that. A malformed credential ends the call
// before any protector is tried, even if another one would have fitted.
platform::Result<VolumeKey> unsealVolumeKey(const FveMetadata& metadata, const UnlockKeys& keys) {
    std::optional<WipedHash> password, recovery;
    if (!keys.password.empty()) {
        auto hash = passwordHash(keys.password);
        if (!hash)
            return notUnlocked();
        password.emplace().bytes = *hash;
        OPENSSL_cleanse(hash->data(), hash->size());
    }
    if (!keys.recoveryPassword.empty()) {
        auto hash = recoveryHash(keys.recoveryPassword);
        if (!hash)
            return Error{EINVAL, "the recovery password given is not in a form BitLocker uses (eight groups of six digits)",
                         ErrorKind::Locked};
        recovery.emplace().bytes = *hash;
        OPENSSL_cleanse(hash->data(), hash->size());
    }
    std::optional<StartupKey> startup;
    if (!keys.startupKeyFile.empty()) {
        auto read = readStartupKey(keys.startupKeyFile);
        if (!read)
            return read.error();
        startup = std::move(*read);
    }

    Wiped masterKey;
    for (const FveProtector& protector : metadata.protectors) {
        if (!protector.masterKey)
            continue;
        // The hash that suits this kind of protector, or null if no such credential was given.
        // Other protector types get null as well.
        const WipedHash* initial = protector.type == fve::kProtectorPassword           ? (password ? &*password : nullptr)
                                   : protector.type == fve::kProtectorRecoveryPassword ? (recovery ? &*recovery : nullptr)
                                                                                       : nullptr;
        Wiped plain;
        bool opened = false;
        // Stretching costs about a million SHA-256 rounds and runs again for each matching
        // protector, as each carries its own salt.
        if (initial && protector.salt) {
            WipedHash stretched;
            stretch(initial->bytes, *protector.salt, stretched.bytes);
            opened = unseal(stretched.bytes, *protector.masterKey, plain);
        } else if (startup && protector.type == fve::kProtectorStartupKey && protector.id == startup->id) {
            // The file's key is used as it is, without stretching.
            opened = unseal(startup->key, *protector.masterKey, plain);
        }
        // If the unsealed entry is not a key of at least 32 bytes, masterKey stays empty and the
        // next protector is tried.
        if (opened && keyOf(plain, 32, nullptr, masterKey))
            break;
    }
    // Done before the result is checked, so the startup key is wiped whether or not a protector
    // opened.
    if (startup)
        OPENSSL_cleanse(startup->key.data(), startup->key.size());
    if (masterKey.bytes.empty())
        return notUnlocked();

    Wiped plain;
    // The master key has passed a tag check of its own by now, so a failure here points at the
    // stored data and not at the user's key; hence Corrupt and not Locked.
    if (!unseal(masterKey.bytes, *metadata.volumeKey, plain))
        return Error{EINVAL, "its volume key does not open with its own master key", ErrorKind::Corrupt};
    VolumeKey key;
    // XTS takes two AES keys laid end to end, so the sizes are twice 32 and twice 16 bytes.
    const std::size_t size = metadata.method == fve::kMethodXtsAes256 ? 64 : metadata.method == fve::kMethodXtsAes128 ? 32 : 0;
    Wiped bytes;
    // The method stands both in the metadata header and inside the sealed key, and the two must
    // agree. size is tested first so that keyOf does not run for an unsupported method.
    if (size == 0 || !keyOf(plain, size, &key.method, bytes) || key.method != metadata.method)
        return Error{ENOTSUP, "its volume key is not an XTS-AES key", ErrorKind::Unsupported};
    key.bytes = bytes.bytes;
    return key;
}

namespace {

class XtsView final : public platform::Volume {
public:
    XtsView(std::shared_ptr<platform::Volume> below, const FveMetadata& metadata, VolumeKey key,
            platform::SourceDescription description, const std::string& startupKeyFile)
        : m_below(std::move(below)), m_metadata(metadata), m_key(std::move(key)), m_description(std::move(description)) {
        // The view needs only the layout from its copy of the metadata, so the sealed keys are
        // dropped.
        m_metadata.protectors.clear();
        m_metadata.volumeKey.reset();
        m_files = m_below->backingFiles();
        if (!startupKeyFile.empty())
            m_files.push_back(startupKeyFile);
    }

    // Rounds down to whole sectors, since a partial one cannot be decrypted: 1000100 bytes at 512
    // give 999936.
    std::uint64_t size() const override { return m_below->size() / m_metadata.bytesPerSector * m_metadata.bytesPerSector; }
    int lastReadError() const override { return notedReadError(); }
    std::vector<std::string> backingFiles() const override { return m_files; }
    bool concurrentReads() const override { return m_below->concurrentReads(); }
    std::uint32_t sectorSize() const override { return std::max(m_below->sectorSize(), m_metadata.bytesPerSector); }
    platform::SourceDescription describe() const override { return m_description; }
    void adviseSequential() override { m_below->adviseSequential(); }

    std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
        noteReadError(0);
        const std::uint64_t volume = size();
        const std::uint64_t sector = m_metadata.bytesPerSector;
        if (offset >= volume || out.empty())
            return 0;
        // Taking the smaller length first keeps the sum from overflowing. With offset 700, 100
        // bytes and 512-byte sectors, end is 800 and the sector from 512 to 1024 is read.
        const std::uint64_t end = offset + std::min<std::uint64_t>(out.size(), volume - offset);
        const std::uint64_t first = offset / sector * sector;
        const std::uint64_t last = std::min(volume, (end + sector - 1) / sector * sector);
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(last - first));

        // The volume's first sectors were moved; the rest lie where they are read.
        std::uint64_t good = first;
        while (good < last) {
            // There are at most two pieces: with headerSize 8192, a read of 7680 to 8704 takes 512
            // bytes from headerOffset + 7680 and the rest from 8192 itself.
            const bool moved = good < m_metadata.headerSize;
            const std::uint64_t pieceEnd = moved ? std::min(last, m_metadata.headerSize) : last;
            const std::uint64_t from = moved ? good + m_metadata.headerOffset : good;
            auto piece = std::span(buffer).subspan(static_cast<std::size_t>(good - first),
                                                   static_cast<std::size_t>(pieceEnd - good));
            const std::size_t got = m_below->readAt(from, piece);
            good += got;
            if (got < piece.size()) {
                noteReadError(m_below->lastReadError() ? m_below->lastReadError() : EIO);
                // A sector read in part cannot be decrypted, so the end moves back: with `good` at
                // 1300, only the bytes up to 1024 count. That may leave nothing at or after the
                // requested offset.
                good = good / sector * sector;
                break;
            }
        }
        if (good > first && !decrypt(first, std::span(buffer).first(static_cast<std::size_t>(good - first)))) {
            noteReadError(EIO);
            return 0;
        }
        if (good <= offset)
            return 0;
        // `good` can lie past `end` because of the rounding, so the smaller one limits the copy.
        const std::size_t count = static_cast<std::size_t>(std::min(good, end) - offset);
        std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset - first), count, out.begin());
        OPENSSL_cleanse(buffer.data(), buffer.size());
        return count;
    }

private:
    // Takes a position in the unlocked view. The place where the first sectors are stored counts
    // too: it reads as zeros there, while its content appears at the start of the volume.
    bool inMetadata(std::uint64_t at) const {
        for (std::uint64_t copy : m_metadata.metadataOffsets)
            if (at >= copy && at - copy < m_metadata.metadataSize)
                return true;
        return at >= m_metadata.headerOffset && at - m_metadata.headerOffset < m_metadata.headerSize;
    }

    // Whole sectors from `first` on, in place. An XTS data unit is a sector, its tweak the
    // sector's number where it lies on the volume.
    bool decrypt(std::uint64_t first, std::span<std::uint8_t> sectors) {
        const std::size_t sector = m_metadata.bytesPerSector;
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        if (!context)
            return false;
        bool ok = EVP_DecryptInit_ex(context, m_key.bytes.size() == 64 ? EVP_aes_256_xts() : EVP_aes_128_xts(), nullptr,
                                     m_key.bytes.data(), nullptr) == 1;
        for (std::size_t at = 0; ok && at + sector <= sectors.size(); at += sector) {
            const std::uint64_t logical = first + at;
            auto data = sectors.subspan(at, sector);
            if (inMetadata(logical)) {
                std::fill(data.begin(), data.end(), 0);
                continue;
            }
            // The sector's place on disk decides both the encrypted-size test and the tweak. With
            // headerOffset 1048576, logical byte 512 lies at 1049088, which is sector 2049.
            const std::uint64_t where = logical < m_metadata.headerSize ? logical + m_metadata.headerOffset : logical;
            if (m_metadata.encryptedSize != 0 && where >= m_metadata.encryptedSize)
                continue;
            std::array<std::uint8_t, 16> tweak{};
            const std::uint64_t number = where / sector;
            // The low byte goes first and the upper eight bytes stay zero: sector 2049 (0x801)
            // gives 01 08.
            for (int i = 0; i < 8; ++i)
                tweak[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(number >> (8 * i));
            int written = 0;
            // Passing no cipher and no key keeps those set above and changes only the tweak, which
            // differs for each sector. A failure stops the loop, and readAt then returns no bytes
            // at all.
            ok = EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, tweak.data()) == 1 &&
                 EVP_DecryptUpdate(context, data.data(), &written, data.data(), static_cast<int>(sector)) == 1;
        }
        EVP_CIPHER_CTX_free(context);
        return ok;
    }

    std::shared_ptr<platform::Volume> m_below;
    FveMetadata m_metadata;
    VolumeKey m_key;
    platform::SourceDescription m_description;
    std::vector<std::string> m_files;
};

} // namespace

std::shared_ptr<platform::Volume> xtsView(std::shared_ptr<platform::Volume> below, const FveMetadata& metadata,
                                          VolumeKey key, platform::SourceDescription description,
                                          const std::string& startupKeyFile) {
    // The key has to be moved, as VolumeKey cannot be copied; the view then holds it until it is
    // destroyed.
    return std::make_shared<XtsView>(std::move(below), metadata, std::move(key), std::move(description), startupKeyFile);
}

} // namespace vandrel::image
