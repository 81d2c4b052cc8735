// SPDX-License-Identifier: Apache-2.0
// BitLocker's own description of a volume (the FVE metadata of Windows 7 and later, and of
// BitLocker To Go): where the encrypted volume's first sectors were moved, where the metadata
// copies lie, and the keys as they are stored, each sealed with AES-CCM. Read where libbde
// 20190102 cannot decrypt (XTS-AES 256); nothing here decrypts.
#pragma once

#include "platform/result.h"
#include "platform/volume.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vandrel::image {

namespace fve {
inline constexpr std::uint16_t kMethodXtsAes128 = 0x8004;
inline constexpr std::uint16_t kMethodXtsAes256 = 0x8005;
inline constexpr std::uint16_t kProtectorClearKey = 0x0000;
inline constexpr std::uint16_t kProtectorStartupKey = 0x0200;
inline constexpr std::uint16_t kProtectorRecoveryPassword = 0x0800;
inline constexpr std::uint16_t kProtectorPassword = 0x2000;
} // namespace fve

using Guid = std::array<std::uint8_t, 16>;

// A key sealed with AES-CCM: a 12-byte nonce, then the 16-byte tag and the ciphertext.
struct SealedKey {
    std::array<std::uint8_t, 12> nonce{};
    std::vector<std::uint8_t> tagAndData;
};

// One way to the volume master key.
struct FveProtector {
    Guid id{};
    std::uint16_t type = 0;
    std::optional<std::array<std::uint8_t, 16>> salt; // for a password or a recovery password
    std::optional<SealedKey> masterKey;
};

struct FveMetadata {
    std::uint16_t method = 0;
    Guid volumeId{};
    std::string description;
    std::uint32_t bytesPerSector = 512;
    std::uint64_t encryptedSize = 0; // bytes from the start that are encrypted; 0 for all
    std::uint64_t headerOffset = 0;  // where the volume's first headerSize bytes were moved
    std::uint64_t headerSize = 0;
    std::array<std::uint64_t, 3> metadataOffsets{};
    std::uint64_t metadataSize = 65536; // each copy, read as zeros through the unlocked view
    std::vector<FveProtector> protectors;
    std::optional<SealedKey> volumeKey; // the full volume encryption key, sealed by the master key
};

// The metadata of the BitLocker volume `below`, from the first of its three copies that holds
// together; a volume whose boot sector is not BitLocker's (Windows 7 or later, or To Go), or
// whose copies are all damaged, is an error saying so.
platform::Result<FveMetadata> readFveMetadata(platform::Volume& below);

// One metadata copy as it lies on disk (64 KiB from its signature); the boot sector's
// bytes-per-sector is given. Exposed for the fuzz target.
platform::Result<FveMetadata> parseFveBlock(std::span<const std::uint8_t> block, std::uint32_t bytesPerSector);

// The key a startup key file (.BEK) holds, and the protector it is for.
struct StartupKey {
    Guid id{};
    std::vector<std::uint8_t> key;
};
platform::Result<StartupKey> parseStartupKey(std::span<const std::uint8_t> file);

} // namespace vandrel::image
