// SPDX-License-Identifier: Apache-2.0
// SHA-256 of what was written, for receipts and their verification.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vandrel::platform {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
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
