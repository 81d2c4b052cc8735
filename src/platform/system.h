// SPDX-License-Identifier: Apache-2.0
// What the core asks of the machine it runs on.
#pragma once

#include <cstdint>

namespace vandrel::platform {

// Physical memory in bytes; UINT64_MAX when the system does not say.
std::uint64_t physicalMemoryBytes();

// Run as root through sudo or pkexec (as a device often must be read), what is written for the
// user is given to the user who asked for it: they must be able to move and delete it. Changes
// the owner of the open file or directory `fd` to that user; does nothing otherwise.
void giveToInvokingUser(int fd);

} // namespace vandrel::platform
