// SPDX-License-Identifier: Apache-2.0
// BitLocker, as a decrypting layer over any volume: unlocked with a password, a recovery
// password or a startup key (.BEK), through libbde. The keys are held only as long as the
// volume is opened, and never put into a message.
#pragma once

#include "platform/volume.h"

#include <memory>
#include <string>

namespace vandrel::image {

struct UnlockKeys {
    std::string password;
    std::string recoveryPassword; // 48 digits in eight groups of six
    std::string startupKeyFile;   // the path of a .BEK file
    bool any() const { return !password.empty() || !recoveryPassword.empty() || !startupKeyFile.empty(); }
};

// Whether the volume starts as a BitLocker volume does (Windows 7 and later, BitLocker To Go).
bool looksLikeBitLocker(platform::Volume& volume);

// The decrypted volume inside `below`. A volume no key given unlocks fails with ErrorKind::Locked
// and a message saying which protectors it has and which option takes one; `name` is the
// volume's name for messages.
platform::Result<std::shared_ptr<platform::Volume>> openBitLocker(std::shared_ptr<platform::Volume> below,
                                                                  const UnlockKeys& keys, const std::string& name);

} // namespace vandrel::image
