// SPDX-License-Identifier: Apache-2.0
// Digests through the system's cryptography (CNG).
#include "platform/digest.h"

// windows.h first: the others build on its types.
#include <windows.h>

#include <bcrypt.h>
#include <io.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace vandrel::platform {

// Computes the same digests through CNG, keeping an algorithm provider and a hash object for the
// life of each digest. Input goes in by pieces in stream order, zeros and file contents included,
// and `hexDigest` finishes the hash, after which it takes no more. The digest length is set with
// the algorithm on construction, and the final step relies on it.
struct Digest::State {
    ULONG length = 32;
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Digest::Digest(DigestKind kind) : m_state(std::make_unique<State>()) {
    const wchar_t* algorithm = kind == DigestKind::Md5    ? BCRYPT_MD5_ALGORITHM
                               : kind == DigestKind::Sha1 ? BCRYPT_SHA1_ALGORITHM
                                                          : BCRYPT_SHA256_ALGORITHM;
    // Must match the algorithm chosen above, since `BCryptFinishHash` accepts only the exact
    // digest size.
    m_state->length = kind == DigestKind::Md5 ? 16 : kind == DigestKind::Sha1 ? 20 : 32;
    if (BCryptOpenAlgorithmProvider(&m_state->algorithm, algorithm, nullptr, 0) != 0 ||
        BCryptCreateHash(m_state->algorithm, &m_state->hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw std::runtime_error("the digest is not available");
}

Digest::~Digest() {
    // The hash goes before the provider it was created from. Either may be null.
    if (m_state->hash)
        BCryptDestroyHash(m_state->hash);
    if (m_state->algorithm)
        BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
}

void Digest::update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // CNG takes a 32-bit length, so a longer span is passed on in steps of at most 1 GiB.
        const auto count = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        BCryptHashData(m_state->hash, const_cast<PUCHAR>(bytes.data()), count, 0);
        bytes = bytes.subspan(count);
    }
}

void Digest::updateZeros(std::uint64_t count) {
    static const std::array<std::uint8_t, 65536> kZeros{};
    while (count > 0) {
        const std::size_t n = std::min<std::uint64_t>(count, kZeros.size());
        update(std::span<const std::uint8_t>(kZeros.data(), n));
        count -= n;
    }
}

std::string Digest::hexDigest() {
    std::array<std::uint8_t, 32> digest{};
    BCryptFinishHash(m_state->hash, digest.data(), m_state->length, 0);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The array has room for SHA-256; for MD5 only the first 16 bytes are digest, for SHA-1 the
    // first 20.
    for (std::uint8_t b : std::span(digest).first(m_state->length)) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string sha256OfFile(int fd, int& error) {
    error = 0;
    // Goes back to the start, so the digest covers the file from its first byte wherever the
    // caller left the position.
    if (_lseeki64(fd, 0, SEEK_SET) < 0) {
        error = errno;
        return {};
    }
    Digest hash(DigestKind::Sha256);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        const int n = _read(fd, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0) {
            error = errno;
            return {};
        }
        if (n == 0)
            break;
        hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    }
    return hash.hexDigest();
}

} // namespace vandrel::platform
