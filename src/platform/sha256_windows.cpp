// SPDX-License-Identifier: Apache-2.0
// SHA-256 through the system's cryptography (CNG).
#include "platform/sha256.h"

// windows.h first: the others build on its types.
#include <windows.h>

#include <bcrypt.h>
#include <io.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace vandrel::platform {

// Computes SHA-256 piece by piece through CNG. The constructor opens the provider and creates the
// hash, update and updateZeros feed it, and hexDigest finishes it, so it comes last and once.
// State keeps both handles, null until they are opened, for the destructor to release.
// sha256OfFile runs that whole sequence over an open descriptor.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    if (BCryptOpenAlgorithmProvider(&m_state->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(m_state->algorithm, &m_state->hash, nullptr, 0, nullptr, 0, 0) != 0)
        throw std::runtime_error("SHA-256 is not available");
}

Sha256::~Sha256() {
    // The hash is destroyed before the provider it was created from is closed.
    if (m_state->hash)
        BCryptDestroyHash(m_state->hash);
    if (m_state->algorithm)
        BCryptCloseAlgorithmProvider(m_state->algorithm, 0);
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // CNG takes a 32-bit length, so a longer span goes in by pieces of at most 1 GiB: 2.5 GiB
        // takes three calls.
        const auto count = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        BCryptHashData(m_state->hash, const_cast<PUCHAR>(bytes.data()), count, 0);
        bytes = bytes.subspan(count);
    }
}

void Sha256::updateZeros(std::uint64_t count) {
    static const std::array<std::uint8_t, 65536> kZeros{};
    while (count > 0) {
        // Feeds zeros from one shared block, so a long gap needs no buffer of its own: 150000
        // zeros go in as 65536, 65536 and 18928.
        const std::size_t n = std::min<std::uint64_t>(count, kZeros.size());
        update(std::span<const std::uint8_t>(kZeros.data(), n));
        count -= n;
    }
}

std::string Sha256::hexDigest() {
    std::array<std::uint8_t, 32> digest{};
    BCryptFinishHash(m_state->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string sha256OfFile(int fd, int& error) {
    error = 0;
    // Hashing starts at the beginning wherever the descriptor stood; the descriptor stays open,
    // and its old position is not restored.
    if (_lseeki64(fd, 0, SEEK_SET) < 0) {
        error = errno;
        return {};
    }
    Sha256 hash;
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
