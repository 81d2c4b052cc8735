// SPDX-License-Identifier: Apache-2.0
// The real NTFS images the tests run against, built once per test process into a temporary
// directory: one per geometry variant, each with its manifest.
#pragma once

#include "builder.h"
#include "carve_volumes.h"
#include "lost_volumes.h"

#include <string>
#include <vector>

namespace vandrel::testing {

struct Variant {
    const char* name;
    std::uint32_t sectorSize;
    std::uint32_t clusterSize;
};

// 512/4096-byte sectors x 4/64 KiB clusters; 4096-byte sectors give 4 KiB file records; and
// 512-byte clusters, where a 1 KiB record spans two clusters (see straddlingFixture).
const std::vector<Variant>& variants();

struct BuiltFixture {
    std::string image;
    std::vector<ManifestEntry> manifest;
    std::uint64_t volumeStart = 0; // in sectors, where the image is a disk holding the volume
};

// Builds (once) and returns the image of a variant.
const BuiltFixture& fixture(const Variant& variant);

// 512-byte sectors and clusters: each 1 KiB record spans two clusters, and the MFT lies in
// extents of odd cluster counts, so that some records of deleted files begin in one extent and
// end in another (see straddlingRecords). Built once.
const BuiltFixture& straddlingFixture();

// 512-byte sectors, 4 KiB clusters, 1 KiB records, and the Windows set alone (see windowsSet in
// builder.cpp): a run list split over an attribute list's extension record, $DATA held only in an
// extension record, named streams, a deleted directory whose record a new file took. Built once.
const BuiltFixture& windowsFixture();

// One of the volumes whose MFT no longer describes their files (see lostVolumes in
// lost_volumes.h), by name: "quick-same", "quick-other", "mbr-zeroed", "gpt-zeroed",
// "mft-zeroed" or "reused". The manifest is the volume's before the damage; `volumeStart` says where a disk's
// volume begins. Built once.
const BuiltFixture& lostFixture(const std::string& name);

struct BuiltCarveFixture {
    std::string image;
    std::vector<CarveEntry> manifest;
};

// One of the volumes for carving (see carveVolumes in carve_volumes.h), by name: "carve-reused"
// or "carve-quick", holding the samples of tests/data/carve. Built once.
const BuiltCarveFixture& carveFixture(const std::string& name);

// The records of deleted files a scan lists (manifest entries) whose first bytes lie in one
// extent of the MFT and whose last bytes lie in the next, which does not follow it on the volume;
// found from the MFT's own run list. Ascending.
std::vector<std::uint64_t> straddlingRecords(const BuiltFixture& fixture);

// Builds every image above into `directory` once for a whole test run: the tests then take them
// from there (VANDREL_FIXTURE_CACHE) instead of each building its own.
void buildFixtureCache(const std::string& directory);

// A fresh temporary directory, removed at process exit.
std::string scratchDirectory();

// Runs a command through the shell; returns its exit status and what it printed on stdout.
// A sanitizer report from anything it runs fails the calling test, whatever status the test
// expects: the commands run with their own exit codes for the sanitizers (below, in
// ASAN_OPTIONS and UBSAN_OPTIONS), and a report's exit code or its text on stderr or stdout counts.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult runCommand(const std::string& command);
inline constexpr int kAddressSanitizerExit = 99;
inline constexpr int kUndefinedSanitizerExit = 98;
// ASAN_OPTIONS for a command that sets its own: `extra` after the exit code every run keeps.
std::string asanOptions(const std::string& extra);
std::string shellQuote(const std::string& text);
// vandrel-cli with `args` (shell words), after `environment` ("NAME=value ...").
// The environment that runs the CLI with reads of `image` failing or interrupted as `settings`
// say (VANDREL_FAIL_RANGES=FIRST-END, VANDREL_INTERRUPT_AT=OFFSET: see failing_reads.c).
std::string underFaults(const std::string& image, const std::string& settings);
CommandResult runCli(const std::string& args, const std::string& environment = "");
// A command's output, line by line.
std::vector<std::string> lines(const std::string& text);
// A scan's TSV rows without their first column (the volume's name), to hold the same volume read
// through two names or containers side by side.
std::vector<std::string> rowsWithoutVolume(const std::string& tsv);

// A copy of `image` mounted through ntfs-3g in a scratch directory, unmounted with the object.
// Mounting needs root and /dev/fuse: where it cannot be done, `skipReason` says why.
struct MountedCopy {
    explicit MountedCopy(const std::string& image);
    ~MountedCopy();
    MountedCopy(const MountedCopy&) = delete;
    MountedCopy& operator=(const MountedCopy&) = delete;
    std::string image, mountPoint;
    std::string skipReason; // empty when mounted
};

// Where the built programs are (set by CMake).
std::string cliPath();

} // namespace vandrel::testing
