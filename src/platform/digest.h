// SPDX-License-Identifier: Apache-2.0
// Digests: SHA-256 of what was written, for receipts and their verification; MD5 and SHA-1 of
// the evidence, to check it against the hashes a container stored when it was acquired.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vandrel::platform {

enum class DigestKind : std::uint8_t { Md5, Sha1, Sha256 };

class Digest {
public:
    explicit Digest(DigestKind kind);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    void updateZeros(std::uint64_t count);
    std::string hexDigest(); // lower-case; ends the hashing

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The digest of a whole file, or empty when it cannot be read (errno in `error`).
std::string sha256OfFile(int fd, int& error);

} // namespace vandrel::platform
