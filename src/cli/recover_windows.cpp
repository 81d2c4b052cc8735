// SPDX-License-Identifier: Apache-2.0
// Writing recovered files on Windows is not built yet: the output layer works through directory
// descriptors, which Windows does not have. The commands say so instead of writing anything.
#include "cli/commands.h"

#include <cstdio>

namespace vandrel::cli {
namespace {

int unavailable(const char* command) {
    std::fprintf(stderr, "vandrel-cli: %s is not available in the Windows build yet; scan, info and volumes are\n",
                 command);
    return kExitFailed;
}

} // namespace

int cmdRecover(const std::vector<std::string>&) {
    return unavailable("recover");
}

int cmdVerify(const std::vector<std::string>&) {
    return unavailable("verify");
}

} // namespace vandrel::cli
