// SPDX-License-Identifier: Apache-2.0
// Unlocking a BitLocker volume with its own metadata and OpenSSL, for what libbde 20190102
// cannot decrypt (XTS-AES 256): a password, recovery password or startup key opens the volume
// master key (AES-CCM), which opens the full volume encryption key, with which the sectors are
// read through AES-XTS. The keys live in memory wiped when released.
#pragma once

#include "image/bitlocker.h"
#include "image/fve_metadata.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vandrel::image {

struct VolumeKey {
    std::uint16_t method = 0;
    std::vector<std::uint8_t> bytes;
    VolumeKey() = default;
    VolumeKey(const VolumeKey&) = delete;
    VolumeKey& operator=(const VolumeKey&) = delete;
    VolumeKey(VolumeKey&&) = default;
    VolumeKey& operator=(VolumeKey&&) = default;
    ~VolumeKey();
};

// The full volume encryption key, through the first protector one of `keys` opens. A key
// that opens none fails with ErrorKind::Locked and no message of its own (the caller knows
// what the volume is); a recovery password not in its form, with a message saying so.
platform::Result<VolumeKey> unsealVolumeKey(const FveMetadata& metadata, const UnlockKeys& keys);

// The decrypted view of an XTS-AES volume below, as BitLocker presents it: its first sectors
// read from where they were moved, its metadata copies as zeros, past the encrypted size as is.
// `description` is what describe() answers; the .BEK file, if one was read, joins the backing files.
std::shared_ptr<platform::Volume> xtsView(std::shared_ptr<platform::Volume> below, const FveMetadata& metadata,
                                          VolumeKey key, platform::SourceDescription description,
                                          const std::string& startupKeyFile);

} // namespace vandrel::image
