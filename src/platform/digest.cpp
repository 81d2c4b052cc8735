// SPDX-License-Identifier: Apache-2.0
#include "platform/digest.h"

#include <cerrno>
#include <openssl/evp.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace vandrel::platform {

// Hashes bytes through OpenSSL's EVP interface and gives the result as lower-case hex. One context
// lives as long as its digest: it is made ready on construction, takes its input piece by piece in
// stream order, and is finished by `hexDigest`, after which it takes no more. Runs of zeros and
// whole files pass through the same update in bounded pieces, so their length does not decide the
// memory used.
struct Digest::State {
    EVP_MD_CTX* context = nullptr;
};

Digest::Digest(DigestKind kind) : m_state(std::make_unique<State>()) {
    const EVP_MD* algorithm = kind == DigestKind::Md5 ? EVP_md5() : kind == DigestKind::Sha1 ? EVP_sha1() : EVP_sha256();
    m_state->context = EVP_MD_CTX_new();
    if (!m_state->context || EVP_DigestInit_ex(m_state->context, algorithm, nullptr) != 1)
        throw std::runtime_error("the digest is not available");
}

Digest::~Digest() {
    EVP_MD_CTX_free(m_state->context);
}

void Digest::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(m_state->context, bytes.data(), bytes.size());
}

void Digest::updateZeros(std::uint64_t count) {
    static const std::uint8_t kZeros[1 << 16] = {};
    while (count > 0) {
        // A count of 200000 takes three full pieces of 65536 and one of 3392.
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof kZeros));
        update({kZeros, piece});
        count -= piece;
    }
}

std::string Digest::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->context, digest, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::string sha256OfFile(int fd, int& error) {
    error = 0;
    Digest hash(DigestKind::Sha256);
    std::vector<std::uint8_t> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal interrupted the read before it got data, so trying again loses nothing.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = errno;
            return {};
        }
        if (got == 0)
            break;
        hash.update({buffer.data(), static_cast<std::size_t>(got)});
    }
    return hash.hexDigest();
}

} // namespace vandrel::platform
