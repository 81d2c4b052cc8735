// SPDX-License-Identifier: Apache-2.0
// What `vandrel-cli --help` and `vandrel-cli help COMMAND` (or `COMMAND --help`) print.
#pragma once

#include <string>

namespace vandrel::cli {

// The overview of every command; a command's own page; nothing for an unknown command.
const char* overviewHelp();
const char* commandHelp(const std::string& command);

} // namespace vandrel::cli
