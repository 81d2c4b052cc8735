// Every raw buffer (boot sector, file record, attribute copy, file contents) is one of these;
// an empty one stands for "nothing found".
#pragma once

#include <cstdint>
#include <vector>

namespace vandrel {
using TDynamicCharArray = std::vector<std::uint8_t>;
} // namespace vandrel
