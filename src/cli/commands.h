#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vandrel::cli {

// The volume a command works on: PATH@N as given; a partitioned image without @N stands for its
// only NTFS partition. Prints the image's volumes and gives nothing when that is ambiguous.
std::optional<std::string> resolveVolumeArgument(const std::string& name);

int cmdRecover(const std::vector<std::string>& args);
int cmdVerify(const std::vector<std::string>& args);

} // namespace vandrel::cli
