// SPDX-License-Identifier: Apache-2.0
// What the core asks of the machine it runs on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vandrel::platform {

// Physical memory in bytes; UINT64_MAX when the system does not say.
std::uint64_t physicalMemoryBytes();

// The program's arguments in UTF-8 (Windows hands them over in the user's code page unless asked
// for its own UTF-16), with standard output and error set to pass bytes through unchanged: a
// TSV line ends in LF alone everywhere, and the console shows UTF-8.
std::vector<std::string> startProgram(int argc, char** argv);

// Whether standard error is a terminal, and how many columns it has (0 when it does not say).
bool standardErrorIsTerminal();
int standardErrorColumns();

// A line typed at the controlling terminal after `prompt`, not echoed (a password): nothing when
// there is no terminal to ask at.
std::optional<std::string> readHiddenLine(const std::string& prompt);

// Run as root through sudo or pkexec (as a device often must be read), what is written for the
// user is given to the user who asked for it: they must be able to move and delete it. Changes
// the owner of the open file or directory `fd` to that user; does nothing otherwise.
void giveToInvokingUser(int fd);

} // namespace vandrel::platform
