// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "image/source.h"
#include "cli/options.h"
#include "image/source.h"
#include "platform/volume.h"

#include "platform/result.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::cli {

// The volume a command works on: PATH@N as given; a partitioned image without @N stands for its
// only NTFS partition. Prints the image's volumes and gives nothing when that is ambiguous
// (`status` kExitFailed), or says why and gives nothing when the name is a malformed PATH@N or
// PATH@sN (`status` kExitUsage).
// The volume a command examines: opened through `opener`, which keeps the source open for the
// command's scan.
std::optional<std::string> resolveVolumeArgument(const std::string& name, int& status,
                                                 image::SystemVolumeOpener& opener);

// The keys the options give (--password reads the terminal): a problem to report as a usage
// error when one cannot be had. Keys go only to the opener.
std::optional<std::string> takeUnlockKeys(const ParsedArguments& given, image::UnlockKeys& keys);

// Exit codes, as the README gives them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // I/O or output error, or the request cannot be met
inline constexpr int kExitUsage = 2;
inline constexpr int kExitIncomplete = 3; // written incomplete, or a scan that lost records
inline constexpr int kExitDamaged = 4;    // not NTFS, or a structure needed is damaged or unsupported

// The exit code for a failure of that kind.
inline int exitCodeFor(const std::optional<platform::Error>& failure) {
    if (!failure)
        return kExitFailed;
    if (failure->code == EINTR)
        return 130; // an interrupt ended a wait (kExitInterrupted)
    switch (failure->kind) {
    case platform::ErrorKind::NotNtfs:
    case platform::ErrorKind::Locked:
    case platform::ErrorKind::Corrupt:
    case platform::ErrorKind::Unsupported:
    case platform::ErrorKind::Truncated: return kExitDamaged;
    default:
        return kExitFailed;
    }
}

int cmdRecover(const std::vector<std::string>& args);
int cmdVerify(const std::vector<std::string>& args);

} // namespace vandrel::cli
