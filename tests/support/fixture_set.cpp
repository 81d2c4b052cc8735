// SPDX-License-Identifier: Apache-2.0
#include "fixture_set.h"

#include "lsan_suppressions.h"

#include "ntfs/mft_open.h"
#include "image/source.h"
#include "platform/volume.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace vandrel::testing {

const std::vector<Variant>& variants() {
    static const std::vector<Variant> kVariants = {
        {"s512_c4k", 512, 4096},
        {"s4096_c4k", 4096, 4096},
        {"s512_c64k", 512, 65536},
        {"s4096_c64k", 4096, 65536},
        {"s512_c512", 512, 512}, // records span two clusters; some straddle MFT extents
    };
    return kVariants;
}

std::string scratchDirectory() {
    // Never destroyed: the exit handler that removes it runs after static destructors.
    static const std::string& root = *new std::string([] {
        std::string pattern = (std::filesystem::temp_directory_path() / "vandrel-test-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (!made)
            throw std::runtime_error("cannot make a temporary directory");
        return std::string(made);
    }());
    static bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        });
        return true;
    }();
    (void)cleanup;
    static int counter = 0;
    std::string dir = root + "/d" + std::to_string(counter++);
    std::filesystem::create_directories(dir);
    return dir;
}

namespace {

FixtureOptions variantOptions(const Variant& variant) {
    FixtureOptions options;
    options.sectorSize = variant.sectorSize;
    options.clusterSize = variant.clusterSize;
    options.imageBytes = 32ull << 20;
    return options;
}

FixtureOptions windowsOptions() {
    FixtureOptions options;
    options.sectorSize = 512;
    options.clusterSize = 4096;
    options.imageBytes = 16ull << 20;
    options.standardSet = false;
    options.windowsSet = true;
    return options;
}

// The image the test run's set-up built (see buildFixtureCache) when there is one, else one built
// now for this process.
BuiltFixture cachedOrBuilt(const std::string& name, const FixtureOptions& options) {
    BuiltFixture f;
    if (const char* cache = std::getenv("VANDREL_FIXTURE_CACHE")) {
        f.image = std::string(cache) + "/" + name + ".img";
        if (std::filesystem::exists(f.image) && std::filesystem::exists(f.image + ".manifest.tsv")) {
            f.manifest = readManifest(f.image + ".manifest.tsv");
            if (!f.manifest.empty())
                return f;
        }
    }
    f.image = scratchDirectory() + "/" + name + ".img";
    f.manifest = buildFixture(f.image, options);
    return f;
}

} // namespace

void buildFixtureCache(const std::string& directory) {
    std::filesystem::create_directories(directory);
    auto build = [&](const std::string& name, const FixtureOptions& options) {
        std::string image = directory + "/" + name + ".img";
        // Written under other names first: a test never sees half an image.
        auto manifest = buildFixture(image + ".part", options);
        writeManifest(image + ".manifest.tsv.part", manifest);
        std::filesystem::rename(image + ".part", image);
        std::filesystem::rename(image + ".manifest.tsv.part", image + ".manifest.tsv");
    };
    for (const Variant& v : variants())
        build(v.name, variantOptions(v));
    build("windows", windowsOptions());
    const std::string staging = directory + "/lost.part";
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    buildLostVolumes(staging);
    for (const LostVolume& v : lostVolumes()) {
        const std::string file = lostImageFileName(v.name);
        std::vector<std::string> parts = {file + ".manifest.tsv"};
        if (v.disk)
            parts.push_back(file + ".start");
        parts.push_back(file); // last: a test takes an image only once the rest is there
        for (const std::string& part : parts)
            std::filesystem::rename(staging + "/" + part, directory + "/" + part);
    }
    std::filesystem::remove_all(staging);
    // Without samples (a tree that has not got them yet) the carve volumes are left out, and only
    // the tests that ask for them fail, building them.
    if (carveSampleNames(carveSamplesDirectory()).empty())
        return;
    const std::string carveStaging = directory + "/carve.part";
    std::filesystem::remove_all(carveStaging);
    std::filesystem::create_directories(carveStaging);
    buildCarveVolumes(carveStaging);
    for (const std::string& name : carveVolumes()) {
        const std::string file = carveImageFileName(name);
        for (const std::string& part : {file + ".carve.tsv", file}) // the image last, as above
            std::filesystem::rename(carveStaging + "/" + part, directory + "/" + part);
    }
    std::filesystem::remove_all(carveStaging);
}

const BuiltFixture& lostFixture(const std::string& name) {
    static std::map<std::string, BuiltFixture> built;
    auto it = built.find(name);
    if (it != built.end())
        return it->second;
    const std::string file = lostImageFileName(name);
    const bool disk = file.ends_with(".disk");
    BuiltFixture f;
    if (const char* cache = std::getenv("VANDREL_FIXTURE_CACHE")) {
        f.image = std::string(cache) + "/" + file;
        if (std::filesystem::exists(f.image) && std::filesystem::exists(f.image + ".manifest.tsv") &&
            (!disk || std::filesystem::exists(f.image + ".start")))
            f.manifest = readManifest(f.image + ".manifest.tsv");
    }
    if (f.manifest.empty()) {
        const std::string dir = scratchDirectory();
        f.manifest = buildLostVolume(dir, name);
        f.image = dir + "/" + file;
    }
    if (disk)
        f.volumeStart = readVolumeStart(f.image);
    return built.emplace(name, f).first->second;
}

const BuiltCarveFixture& carveFixture(const std::string& name) {
    static std::map<std::string, BuiltCarveFixture> built;
    auto it = built.find(name);
    if (it != built.end())
        return it->second;
    const std::string file = carveImageFileName(name);
    BuiltCarveFixture f;
    if (const char* cache = std::getenv("VANDREL_FIXTURE_CACHE")) {
        f.image = std::string(cache) + "/" + file;
        if (std::filesystem::exists(f.image) && std::filesystem::exists(f.image + ".carve.tsv"))
            f.manifest = readCarveManifest(f.image + ".carve.tsv");
    }
    if (f.manifest.empty()) {
        const std::string dir = scratchDirectory();
        f.manifest = buildCarveVolume(dir, name);
        f.image = dir + "/" + file;
    }
    return built.emplace(name, f).first->second;
}

const BuiltFixture& fixture(const Variant& variant) {
    static std::map<std::string, BuiltFixture> built;
    auto it = built.find(variant.name);
    if (it != built.end())
        return it->second;
    return built.emplace(variant.name, cachedOrBuilt(variant.name, variantOptions(variant))).first->second;
}

const BuiltFixture& straddlingFixture() {
    static const Variant kStraddling{"s512_c512", 512, 512};
    return fixture(kStraddling);
}

const BuiltFixture& windowsFixture() {
    static const BuiltFixture built = cachedOrBuilt("windows", windowsOptions());
    return built;
}

std::vector<std::uint64_t> straddlingRecords(const BuiltFixture& fixture) {
    auto volume = image::openVolume(fixture.image);
    if (!volume)
        throw std::runtime_error("cannot open " + fixture.image);
    auto mft = ntfs::openMft(**volume);
    if (!mft)
        throw std::runtime_error("cannot read the MFT's runs of " + fixture.image);
    const std::uint64_t recordBytes = mft->map.bytesPerFileRecord();
    const auto& extents = mft->map.extents();
    std::set<std::uint64_t> split;
    for (std::size_t i = 0; i + 1 < extents.size(); ++i) {
        const auto& before = extents[i];
        const auto& after = extents[i + 1];
        bool apart = before.volumeOffset >= 0 && after.volumeOffset >= 0 &&
                     static_cast<std::uint64_t>(before.volumeOffset) + before.length !=
                         static_cast<std::uint64_t>(after.volumeOffset);
        if (apart && after.streamOffset % recordBytes != 0)
            split.insert(after.streamOffset / recordBytes);
    }
    std::vector<std::uint64_t> records;
    for (const ManifestEntry& e : fixture.manifest)
        if (e.expectListed() && split.count(e.record))
            records.push_back(e.record);
    std::sort(records.begin(), records.end());
    return records;
}

std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

MountedCopy::MountedCopy(const std::string& source) {
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
        skipReason = "mounting the image through ntfs-3g needs root and /dev/fuse";
        return;
    }
    const std::string dir = scratchDirectory();
    image = dir + "/mounted.img";
    mountPoint = dir + "/mnt";
    std::filesystem::copy_file(source, image);
    std::filesystem::create_directories(mountPoint);
    if (runCommand("ntfs-3g " + shellQuote(image) + " " + shellQuote(mountPoint) + " 2>&1").status != 0)
        skipReason = "ntfs-3g cannot mount here";
}

MountedCopy::~MountedCopy() {
    if (skipReason.empty())
        runCommand("umount " + shellQuote(mountPoint) + " 2>&1");
}

std::string asanOptions(const std::string& extra) {
    return "exitcode=" + std::to_string(kAddressSanitizerExit) + (extra.empty() ? "" : ":" + extra);
}

std::string underFaults(const std::string& image, const std::string& settings) {
    return "ASAN_OPTIONS=" + asanOptions("verify_asan_link_order=0:detect_leaks=0") + " LD_PRELOAD=" +
           shellQuote(VANDREL_FAILING_READS) + " VANDREL_FAIL_FILE=" + shellQuote(image) + " " + settings;
}

namespace {

// Each sanitizer's exit code added to what the environment (ctest's) already asks of it.
void setSanitizerExitCodes() {
    static const bool done = [] {
        auto add = [](const char* name, const std::string& options) {
            const char* now = std::getenv(name);
            std::string value = now && *now ? std::string(now) + ":" + options : options;
            ::setenv(name, value.c_str(), 1);
        };
        add("ASAN_OPTIONS", asanOptions(""));
        add("UBSAN_OPTIONS", "halt_on_error=1:exitcode=" + std::to_string(kUndefinedSanitizerExit));
        // Leaks inside the container libraries themselves are not ours to report.
        add("LSAN_OPTIONS", "suppressions=" VANDREL_LSAN_SUPPRESSIONS);
        return true;
    }();
    (void)done;
}

bool holdsSanitizerReport(const std::string& text) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                             "SUMMARY: UndefinedBehaviorSanitizer"})
        if (text.find(mark) != std::string::npos)
            return true;
    return false;
}

} // namespace

CommandResult runCommand(const std::string& command) {
    setSanitizerExitCodes();
    std::string errFile = scratchDirectory() + "/stderr.txt";
    CommandResult result;
    // Grouped, so that stderr is caught from every part of a pipeline or list.
    FILE* pipe = ::popen(("{ " + command + "\n} 2>" + shellQuote(errFile)).c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream err(errFile);
    std::stringstream ss;
    ss << err.rdbuf();
    result.err = ss.str();
    if (result.status == kAddressSanitizerExit || result.status == kUndefinedSanitizerExit ||
        holdsSanitizerReport(result.err) || holdsSanitizerReport(result.out))
        ADD_FAILURE() << "a sanitizer reported (exit " << result.status << ") on: " << command << "\n"
                      << result.err.substr(0, 8000);
    return result;
}

std::string cliPath() {
    return VANDREL_CLI_PATH;
}

CommandResult runCli(const std::string& args, const std::string& environment) {
    return runCommand(environment + " " + shellQuote(cliPath()) + " " + args);
}

std::vector<std::string> rowsWithoutVolume(const std::string& tsv) {
    std::vector<std::string> rows;
    for (const std::string& line : lines(tsv))
        rows.push_back(line.substr(line.find('\t') + 1));
    return rows;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

} // namespace vandrel::testing

// The same suppressions for this test process itself, read by LeakSanitizer when it starts.
extern "C" const char* __lsan_default_suppressions() {
    return kLsanSuppressions;
}
