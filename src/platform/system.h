// SPDX-License-Identifier: Apache-2.0
// What the core asks of the machine it runs on.
#pragma once

#include <cstdint>

namespace vandrel::platform {

// Physical memory in bytes; UINT64_MAX when the system does not say.
std::uint64_t physicalMemoryBytes();

} // namespace vandrel::platform
