// The real NTFS images the tests run against, built once per test process into a temporary
// directory: one per geometry variant, each with its manifest.
#pragma once

#include "builder.h"

#include <string>
#include <vector>

namespace vandrel::testing {

struct Variant {
    const char* name;
    std::uint32_t sectorSize;
    std::uint32_t clusterSize;
};

// 512/4096-byte sectors x 4/64 KiB clusters; 4096-byte sectors give 4 KiB file records.
const std::vector<Variant>& variants();

struct BuiltFixture {
    std::string image;
    std::vector<ManifestEntry> manifest;
};

// Builds (once) and returns the image of a variant.
const BuiltFixture& fixture(const Variant& variant);

// A fresh temporary directory, removed at process exit.
std::string scratchDirectory();

// Runs a command through the shell; returns its exit status and what it printed on stdout.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::string& command);
std::string shellQuote(const std::string& text);

// Where the built programs are (set by CMake).
std::string cliPath();

} // namespace vandrel::testing
