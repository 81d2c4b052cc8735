// SPDX-License-Identifier: Apache-2.0
// Evidence as investigators hold it: the fixture disk written into each container the field's
// own tools make (ewfacquirestream, qemu-img), then scanned and recovered through it. Every
// container must give the raw disk's rows and files, name what is wrong with a damaged one, and
// be guarded as a whole.
#include "fixture_set.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vandrel::testing::CommandResult;
using vandrel::testing::rowsWithoutVolume;
using vandrel::testing::runCli;
using vandrel::testing::runCommand;
using vandrel::testing::scratchDirectory;
using vandrel::testing::shellQuote;

namespace {

using Bytes = std::vector<char>;

// The fixture volume as partition 1 of an MBR disk: the partition search and @1 go through the
// container too.
struct Disk {
    // The order of these members matters: raw is built from dir, and members are initialized in
    // the order they are declared. The constructor's body needs all three.
    std::string dir = scratchDirectory();
    std::string raw = dir + "/disk.raw";
    const vandrel::testing::BuiltFixture& built = vandrel::testing::fixture(vandrel::testing::variants()[0]);
    Disk() {
        std::ifstream in(built.image, std::ios::binary);
        const Bytes volume(std::istreambuf_iterator<char>(in), {});
        // The partition starts at sector 2048, which is 2048 * 512 = 1048576 bytes into the disk.
        // The fls calls below pass the same number with -o, so the two must change together.
        constexpr std::uint32_t kStart = 2048;
        // Everything before the partition is zero except the few MBR bytes set below, and the
        // volume is then appended right behind it.
        Bytes disk(kStart * 512, 0);
        const auto sectors = static_cast<std::uint32_t>(volume.size() / 512);
        // The MBR's first partition entry is at byte 446. Within it, byte 4 is the type, where
        // 0x07 stands for NTFS, bytes 8 to 11 are the first sector and bytes 12 to 15 the number
        // of sectors.
        char* entry = disk.data() + 446;
        entry[4] = 0x07;
        for (int i = 0; i < 4; ++i) {
            // Both numbers are stored lowest byte first whatever the host's byte order: 2048 is
            // 0x800 and becomes 00 08 00 00.
            entry[8 + i] = static_cast<char>(kStart >> (8 * i));
            entry[12 + i] = static_cast<char>(sectors >> (8 * i));
        }
        // The first sector must end in 55 AA to count as an MBR; without it the partition would
        // not be found.
        disk[510] = 0x55;
        disk[511] = static_cast<char>(0xAA);
        disk.insert(disk.end(), volume.begin(), volume.end());
        // The stream is a temporary that closes with this statement, so the disk is complete
        // before any tool reads it.
        std::ofstream(raw, std::ios::binary).write(disk.data(), static_cast<std::streamsize>(disk.size()));
    }
};

// The disk is built at the first call and then shared by the tests. It is the reference for every
// comparison, so a test must not write to it.
const Disk& disk() {
    static const Disk built;
    return built;
}

bool have(const char* tool) {
    // The shell's command -v exits with 0 when it finds the tool, without running it.
    return runCommand(std::string("command -v ") + tool + " >/dev/null").status == 0;
}

// One row of the table that drives these tests. A null sleuthKitType leaves out the comparison
// with fls for that format.
struct Container {
    const char* name;
    const char* tool;
    std::string command; // RAW and OUT stand for the paths
    std::string file;    // what the user names: the container, or the set's first file
    const char* sleuthKitType; // fls -i, where The Sleuth Kit reads it
    const char* format;        // how info names it
};

std::string fill(std::string command, const std::string& raw, const std::string& out) {
    for (auto [key, value] : {std::pair{std::string("RAW"), raw}, {std::string("OUT"), out}})
        for (std::size_t at; (at = command.find(key)) != std::string::npos;)
            command.replace(at, key.size(), shellQuote(value));
    return command;
}

// Other tests pick rows by position: 0 is the compressed E01, 1 the E01 set in segments and 7 the
// VMDK with a flat extent. New rows belong at the end, or those numbers must be changed too.
const std::vector<Container>& containers() {
    static const std::vector<Container> all = {
        {"E01, compressed", "ewfacquirestream",
         "ewfacquirestream -q -c deflate:fast -C CASE-17 -E EV-2 -e Examiner -d sha1 -t OUT/disk < RAW", "disk.E01",
         "ewf", "E01"},
        {"E01 set of four segments", "ewfacquirestream", "ewfacquirestream -q -c none -S 10MiB -t OUT/disk < RAW",
         "disk.E01", "ewf", "E01 (4 segments)"},
        {"VHD fixed", "qemu-img", "qemu-img convert -O vpc -o subformat=fixed RAW OUT/disk.vhd", "disk.vhd", "vhd",
         "VHD (fixed)"},
        {"VHD dynamic", "qemu-img", "qemu-img convert -O vpc RAW OUT/disk.vhd", "disk.vhd", "vhd", "VHD (dynamic)"},
        {"VHDX", "qemu-img", "qemu-img convert -O vhdx RAW OUT/disk.vhdx", "disk.vhdx", nullptr, "VHDX (dynamic)"},
        {"VMDK monolithic sparse", "qemu-img", "qemu-img convert -O vmdk RAW OUT/disk.vmdk", "disk.vmdk", "vmdk",
         "VMDK (monolithic sparse)"},
        {"VMDK stream-optimized", "qemu-img", "qemu-img convert -O vmdk -o subformat=streamOptimized RAW OUT/disk.vmdk",
         "disk.vmdk", "vmdk", "VMDK (stream-optimized)"},
        {"VMDK descriptor and flat extent", "qemu-img",
         "qemu-img convert -O vmdk -o subformat=monolithicFlat RAW OUT/disk.vmdk", "disk.vmdk", "vmdk",
         "VMDK (descriptor and flat extent)"},
        {"QCOW2", "qemu-img", "qemu-img convert -O qcow2 RAW OUT/disk.qcow2", "disk.qcow2", nullptr,
         "QCOW2 (version 3)"},
        {"QCOW2, compressed", "qemu-img", "qemu-img convert -c -O qcow2 RAW OUT/disk.qcow2", "disk.qcow2", nullptr,
         "QCOW2 (version 3)"},
    };
    return all;
}

// The container made in a directory of its own: its path, or empty (with the test skipped)
// where the tool is missing.
std::string make(const Container& c) {
    const std::string dir = scratchDirectory();
    // A command that fails is recorded as a test failure, but the path is still returned. Callers
    // ask have() first, so a missing tool does not end up here.
    auto made = runCommand(fill(c.command, disk().raw, dir) + " >/dev/null");
    EXPECT_EQ(made.status, 0) << c.command << made.err;
    return dir + "/" + c.file;
}

} // namespace

TEST(Containers, EachScansAndRecoversAsTheRawDisk) {
    const std::string raw = disk().raw;
    const std::string reference = scratchDirectory() + "/reference";
    // The raw disk is recovered once, and its files are what each container's recovery is compared
    // with.
    auto whole = runCli("recover " + shellQuote(raw) + "@1 --all --paths -q -d " + shellQuote(reference));
    ASSERT_EQ(whole.status, 0) << whole.err;
    const auto rawRows = rowsWithoutVolume(runCli("scan " + shellQuote(raw) + "@1 --paths").out);
    // An empty scan of the raw disk would match an empty scan of each container, so enough rows
    // are required first.
    ASSERT_GT(rawRows.size(), 20u);
    const auto sleuthKitRaw = runCommand("fls -r -d -p -o 2048 " + shellQuote(raw));

    for (const Container& c : containers()) {
        SCOPED_TRACE(c.name);
        if (!have(c.tool)) {
            // A missing tool fails this test instead of skipping it, and the loop goes on so that
            // the remaining formats are still checked.
            ADD_FAILURE() << c.tool << " is missing: scripts/deps.sh installs it";
            continue;
        }
        const std::string file = make(c);
        // The only NTFS partition is found without @1, through the container.
        auto scan = runCli("scan " + shellQuote(file) + " --paths");
        ASSERT_EQ(scan.status, 0) << scan.err;
        // The volume column is left out since it names the evidence file, which is different for
        // each container. Everything else must match, in the same order.
        EXPECT_EQ(rowsWithoutVolume(scan.out), rawRows);

        const std::string out = scratchDirectory() + "/out";
        auto recovered = runCli("recover " + shellQuote(file) + "@1 --all --paths -q -d " + shellQuote(out));
        ASSERT_EQ(recovered.status, 0) << recovered.err;
        // diff -r reports files found on one side only as well as differing contents. The receipts
        // are excluded from it.
        auto differ = runCommand("diff -r -x recovery-receipt.jsonl " + shellQuote(reference) + " " + shellQuote(out));
        EXPECT_EQ(differ.status, 0) << differ.out;

        auto info = runCli("info " + shellQuote(file) + "@1 --format json");
        ASSERT_EQ(info.status, 0) << info.err;
        const auto evidence = nlohmann::json::parse(info.out)["evidence"];
        EXPECT_EQ(evidence["format"], c.format);
        // VHDs round the disk up to a whole cylinder of their geometry: the raw disk, then zeros.
        EXPECT_GE(evidence["media_size"], fs::file_size(raw));
        // The rounding may add less than 1 MiB; anything more would mean that the size was
        // misread.
        EXPECT_LT(evidence["media_size"], fs::file_size(raw) + (1 << 20));

        // The Sleuth Kit reads the same disk from it, where it reads the format at all.
        if (c.sleuthKitType && sleuthKitRaw.status == 0) {
            auto sleuthKit = runCommand(std::string("fls -r -d -p -o 2048 -i ") + c.sleuthKitType + " " +
                                        shellQuote(file));
            // Only the listing is compared; what fls writes to its error stream is shown to
            // explain a failure.
            EXPECT_EQ(sleuthKit.out, sleuthKitRaw.out) << sleuthKit.err;
        }
    }
}

TEST(Containers, AnE01SaysWhatItHoldsAndVerifiesItsHashes) {
    const Container& compressed = containers()[0];
    if (!have(compressed.tool))
        GTEST_SKIP() << "no ewfacquirestream";
    const std::string file = make(compressed);
    auto info = runCli("info " + shellQuote(file) + "@1 --verify");
    ASSERT_EQ(info.status, 0) << info.err;
    // The hash is taken over the raw disk, not the E01 file, because an E01 stores the hash of the
    // media inside it. md5sum prints 32 hex digits and then a file name, which is cut off.
    const auto md5 = runCommand("md5sum < " + shellQuote(disk().raw)).out.substr(0, 32);
    // The case number, evidence number and examiner are those given with -C, -E and -e in the
    // first row of containers(), and its -d sha1 is what makes a SHA-1 available to compare.
    // Changing that command means changing these lines.
    for (const std::string& line : std::vector<std::string>{"Evidence : E01", "Case Number : CASE-17", "Evidence Number : EV-2",
                                    "Examiner : Examiner", "Stored MD5 : " + md5, "Computed MD5 : " + md5,
                                    "MD5 matches the stored hash", "SHA-1 matches the stored hash"})
        EXPECT_NE(info.out.find(line + "\n"), std::string::npos) << line << "\n" << info.out;

    auto listed = runCli("volumes " + shellQuote(file) + " --format json");
    ASSERT_EQ(listed.status, 0) << listed.err;
    auto first = nlohmann::json::parse(vandrel::testing::lines(listed.out).at(0));
    // The volume's name is the file with @1 added, the form that scan, recover and info accept.
    EXPECT_EQ(first["volume"], file + "@1");
    EXPECT_EQ(first["file_system"], "NTFS");
    EXPECT_EQ(first["evidence"], "E01");
}

TEST(Containers, DamageIsNamedAndABadChunkIsAnUnreadableRange) {
    // This set is made without compression, so a file's bytes stand in a segment just as they are
    // and can be found by searching for them.
    const Container& set = containers()[1];
    if (!have(set.tool))
        GTEST_SKIP() << "no ewfacquirestream";
    const std::string file = make(set);
    const std::string dir = fs::path(file).parent_path().string();

    // A corrupted chunk under a deleted file's contents: that file comes back incomplete, the
    // others whole, and the stored hash no longer matches.
    const auto& built = disk().built;
    const vandrel::testing::ManifestEntry* victim = nullptr;
    for (const auto& e : built.manifest) {
        // The file must be large enough to have a middle well away from its ends: 70000 bytes is
        // more than two chunks of 32768. Once a victim is chosen, the remaining entries are passed
        // over.
        if (!e.expectListed() || !e.intact || e.size < 70000 || victim)
            continue;
        const std::string copy = scratchDirectory() + "/contents";
        // The contents are taken from the undamaged raw disk, to learn which bytes to look for in
        // the segments.
        if (runCli("recover " + shellQuote(disk().raw) + "@1 " + std::to_string(e.record) + " -q -o " +
                   shellQuote(copy)).status != 0)
            continue;
        std::ifstream in(copy, std::ios::binary);
        const std::string contents((std::istreambuf_iterator<char>(in)), {});
        // A piece of it that a segment holds as it is (an uncompressed chunk).
        const std::string probe = contents.substr(contents.size() / 2, 256);
        for (const char* segment : {"disk.E01", "disk.E02", "disk.E03", "disk.E04"}) {
            // Opening for both reading and writing keeps the segment's contents; opening for
            // writing alone would empty it.
            std::fstream f(dir + "/" + segment, std::ios::in | std::ios::out | std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(f)), {});
            // Checking victim here as well keeps a second segment that holds the same bytes from
            // being damaged, so that exactly one chunk is bad.
            if (std::size_t at = bytes.find(probe); at != std::string::npos && !victim) {
                // The seek sets the place to write and is also needed because a file stream cannot
                // go from reading straight to writing.
                f.seekp(static_cast<std::streamoff>(at));
                // The segment keeps its length and only eight bytes change. An E01 holds a
                // checksum for each chunk, not for smaller pieces, so the whole chunk of 32768
                // bytes becomes unreadable, which is the number expected below.
                f.write("damaged!", 8);
                victim = &e;
            }
        }
    }
    ASSERT_NE(victim, nullptr) << "no deleted file's bytes are stored as they are";
    const std::string out = scratchDirectory() + "/out";
    auto recovered = runCli("recover " + shellQuote(file) + "@1 --all -d " + shellQuote(out));
    // A batch that leaves a file incomplete ends with 3, which tells it from success and from a
    // plain failure.
    EXPECT_EQ(recovered.status, 3) << recovered.err;
    EXPECT_NE(recovered.err.find("File Recovered, incomplete : 32768 Bytes could not be read (" + victim->name),
              std::string::npos)
        << recovered.err;
    // The two streams are joined so that the summary may be printed on either.
    EXPECT_NE((recovered.out + recovered.err).find("1 incomplete, 0 failed"), std::string::npos) << recovered.err;
    auto verified = runCli("info " + shellQuote(file) + "@1 --verify --format json");
    // The verification itself fails with 1, but its JSON must still be printed whole and give the
    // number of unreadable bytes.
    EXPECT_EQ(verified.status, 1) << verified.err;
    EXPECT_EQ(nlohmann::json::parse(verified.out)["verify"]["unreadable_bytes"], 32768);

    // A segment missing, in the middle or at the end of the set.
    for (const char* missing : {"disk.E02", "disk.E04"}) {
        SCOPED_TRACE(missing);
        const std::string copy = scratchDirectory();
        // Each round copies the set without one segment into a new directory, so the next round
        // still finds all four in the original.
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename() != missing)
                fs::copy_file(entry.path(), copy + "/" + entry.path().filename().string());
        auto scan = runCli("scan " + shellQuote(copy + "/disk.E01") + "@1");
        EXPECT_EQ(scan.status, 1);
        // Without disk.E02 there is a gap in the numbering. Without disk.E04 there is none, so the
        // scan has to notice that the set has not ended, and must still name the file.
        EXPECT_NE(scan.err.find(std::string("segment ") + missing + " of the E01 set is missing"), std::string::npos)
            << scan.err;
    }
}

TEST(Containers, FormatsThatCannotBeReadAreRefusedByName) {
    const std::string dir = scratchDirectory();
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* says;
    };
    // The first two signatures end in a zero byte, so their length of 8 is given; a plain C string
    // would stop before it. The zeros behind each signature bring every case to 4096 bytes.
    const std::vector<Case> cases = {
        {"Ex01", std::string("EVF2\r\n\x81\0", 8) + std::string(4088, '\0'), 4,
         "Ex01 (EnCase 7) images are not supported by this build"},
        {"L01", std::string("LVF\x09\r\n\xff\0", 8) + std::string(4088, '\0'), 4,
         "is a logical evidence file (L01)"},
        {"a VHDX cut after its signature", "vhdxfile" + std::string(4088, '\0'), 4, "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The neutral ending .bin gives no hint, so the format has to be recognized from the
        // contents. Each case overwrites the file of the one before.
        const std::string path = dir + "/evidence.bin";
        std::ofstream(path, std::ios::binary) << c.bytes;
        auto scan = runCli("scan " + shellQuote(path));
        EXPECT_EQ(scan.status, c.status) << scan.err;
        EXPECT_NE(scan.err.find(c.says), std::string::npos) << scan.err;
    }

    if (!have("qemu-img"))
        GTEST_SKIP() << "no qemu-img";
    // An overlay whose clusters are partly its backing file's, and a descriptor whose extent is gone.
    ASSERT_EQ(runCommand("qemu-img create -q -f qcow2 -b " + shellQuote(disk().raw) + " -F raw " +
                         shellQuote(dir + "/overlay.qcow2"))
                  .status,
              0);
    auto overlay = runCli("scan " + shellQuote(dir + "/overlay.qcow2"));
    // The overlay was only just created and holds no data of its own. Reading it alone would give
    // an empty disk, so it is refused, with the same status as an unsupported format.
    EXPECT_EQ(overlay.status, 4);
    EXPECT_NE(overlay.err.find("QCOW backing files are not read"), std::string::npos) << overlay.err;
    ASSERT_EQ(runCommand("qemu-img convert -O vmdk -o subformat=monolithicFlat " + shellQuote(disk().raw) + " " +
                         shellQuote(dir + "/flat.vmdk"))
                  .status,
              0);
    // qemu-img writes a small descriptor, flat.vmdk, and the data beside it in flat-flat.vmdk.
    // Removing the second leaves a descriptor that points to nothing.
    fs::remove(dir + "/flat-flat.vmdk");
    auto flat = runCli("scan " + shellQuote(dir + "/flat.vmdk"));
    // The status is 1 and not 4: the format is one that can be read, but a part of the evidence is
    // missing.
    EXPECT_EQ(flat.status, 1);
    EXPECT_NE(flat.err.find("flat-flat.vmdk is missing"), std::string::npos) << flat.err;
}

TEST(Containers, NoOutputOntoAnyFileOfTheEvidence) {
    const Container& set = containers()[1];
    const Container& flat = containers()[7];
    if (!have(set.tool) || !have(flat.tool))
        GTEST_SKIP() << "no ewfacquirestream or qemu-img";
    const auto& built = disk().built;
    std::string record;
    for (const auto& e : built.manifest)
        if (e.deleted && !e.directory && !e.reused && e.intact && e.stream.empty() && e.size > 0)
            record = std::to_string(e.record);
    const std::string e01 = make(set), vmdk = make(flat);
    const std::string e01Dir = fs::path(e01).parent_path().string(), vmdkDir = fs::path(vmdk).parent_path().string();
    // The first two targets, a later segment and the flat extent, are never named as evidence on
    // the command line. They must be recognized as parts of it. The third is the descriptor
    // itself.
    for (const auto& [evidence, target] : {std::pair{e01, e01Dir + "/disk.E03"}, {vmdk, vmdkDir + "/disk-flat.vmdk"},
                                           {vmdk, vmdk}}) {
        SCOPED_TRACE(target);
        const auto before = fs::file_size(target);
        auto onto = runCli("recover " + shellQuote(evidence) + "@1 " + record + " -o " + shellQuote(target));
        EXPECT_EQ(onto.status, 1) << onto.err;
        EXPECT_NE(onto.err.find("it is the examined volume"), std::string::npos) << onto.err;
        // An output file opened before the check would have been cut to nothing, so an unchanged
        // size shows that the refusal came first.
        EXPECT_EQ(fs::file_size(target), before);
    }
}

TEST(Containers, ShadowCopiesAreVolumesOfTheirOwn) {
    const std::string image = std::string(VANDREL_SOURCE_DIR) + "/tests/data/vsstest.qcow2";
    auto listed = runCli("volumes " + shellQuote(image));
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto lines = vandrel::testing::lines(listed.out);
    // The three lines are indexed next, so the test has to stop here if there are fewer.
    ASSERT_GE(lines.size(), 3u);
    // The volume itself comes first, then its shadow copies in order. The size is given in bytes
    // and rounded: 1073741824 is 1024 * 1024 * 1024, so 1.0 GiB.
    EXPECT_EQ(lines[0], image + "\t1073741824\t1.0 GiB\tNTFS\tvsstest\tQCOW2");
    EXPECT_EQ(lines[1], image + ":vss1\t1073741824\t1.0 GiB\tNTFS\tvsstest\tshadow copy 1 of 2, made "
                                "2013-12-03T06:35:09.7363787Z, in QCOW2");
    EXPECT_EQ(lines[2], image + ":vss2\t1073741824\t1.0 GiB\tNTFS\tvsstest\tshadow copy 2 of 2, made "
                                "2013-12-03T06:37:48.9190583Z, in QCOW2");
    for (const char* copy : {":vss1", ":vss2"}) {
        auto scan = runCli("scan " + shellQuote(image + copy) + " --paths");
        EXPECT_EQ(scan.status, 0) << scan.err;
    }
    // The file the first shadow copy holds and the volume replaced since: listed from it, and
    // recovered as it was there, as vshadowmount and The Sleuth Kit read it.
    auto shadows = runCli("scan " + shellQuote(image) + " --paths --shadows --format json");
    ASSERT_EQ(shadows.status, 0) << shadows.err;
    const auto rows = vandrel::testing::lines(shadows.out);
    // A single row means that files the current volume still holds are not repeated from its
    // shadow copies, and that one found in a copy is listed once.
    ASSERT_EQ(rows.size(), 1u) << shadows.out;
    const auto syslog = nlohmann::json::parse(rows[0]);
    EXPECT_EQ(syslog["volume"], image + ":vss1");
    EXPECT_EQ(syslog["record"], 35);
    EXPECT_EQ(syslog["name"], "syslog");
    EXPECT_EQ(syslog["path"], "/");
    EXPECT_EQ(syslog["size"], 1247);
    EXPECT_EQ(syslog["reused_clusters"], 0);
    EXPECT_EQ(syslog["note"], "in shadow copy 1 (made 2013-12-03T06:35:09.7363787Z), its record holds another file "
                              "in the current volume");
    const std::string dir = scratchDirectory();
    auto recovered = runCli("recover " + shellQuote(image + ":vss1") + " 35 -o " + shellQuote(dir + "/syslog"));
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    const std::string ours = runCommand("sha256sum < " + shellQuote(dir + "/syslog")).out.substr(0, 64);
    // The expected hash is written out, so the contents are checked even where the comparison with
    // other tools below cannot run.
    EXPECT_EQ(ours, "0420b023f8dc1b71ff25191ce4ce88d10028f99f99f7c21532611f4c273aeae9");
    // The conditions are tried from left to right, so nothing is converted or mounted unless the
    // tools are there and /dev/fuse can be read and written. If any step fails, this comparison is
    // left out without failing the test.
    if (have("vshadowmount") && have("qemu-img") && ::access("/dev/fuse", R_OK | W_OK) == 0 &&
        runCommand("qemu-img convert -O raw " + shellQuote(image) + " " + shellQuote(dir + "/vss.raw") + " && mkdir " +
                   shellQuote(dir + "/m") + " && vshadowmount " + shellQuote(dir + "/vss.raw") + " " +
                   shellQuote(dir + "/m") + " >/dev/null")
                .status == 0) {
        auto theirs = runCommand("icat " + shellQuote(dir + "/m/vss1") + " 35 | sha256sum");
        // Unmounting comes before the comparison, so the mount is gone whatever the result. umount
        // usually needs root; fusermount is the way for an ordinary user.
        runCommand("umount " + shellQuote(dir + "/m") + " 2>/dev/null || fusermount -u " + shellQuote(dir + "/m"));
        EXPECT_EQ(theirs.out.substr(0, 64), ours);
    }
    // recover --all --shadows: the volume's own files, then the shadow copy's into DIR/vss1,
    // each in the one receipt, which verify holds them to.
    const std::string all = dir + "/all";
    auto batch = runCli("recover " + shellQuote(image) + " --all --shadows --paths -q -d " + shellQuote(all));
    ASSERT_EQ(batch.status, 0) << batch.err << batch.out;
    EXPECT_EQ(runCommand("sha256sum < " + shellQuote(all + "/vss1/syslog")).out.substr(0, 64), ours);
    std::ifstream receipt(all + "/recovery-receipt.jsonl");
    std::vector<std::string> outputs;
    for (std::string line; std::getline(receipt, line);)
        outputs.push_back(nlohmann::json::parse(line)["output"]);
    // The receipt gives paths relative to the output directory, with the shadow copy's own
    // directory in front.
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "vss1/syslog"), outputs.end());
    // verify reads the same receipt, so status 0 shows that it can follow the entry into vss1 as
    // well.
    EXPECT_EQ(runCli("verify " + shellQuote(all)).status, 0);

    // Today's record 35 is another file, in use: nothing to recover there.
    EXPECT_EQ(runCli("recover " + shellQuote(image) + " 35 -o " + shellQuote(dir + "/today")).status, 1);

    auto none = runCli("scan " + shellQuote(image + ":vss3"));
    // Copy 3 is a proper request that this volume cannot meet, so it ends with 1 and the message
    // gives the range there is. Copy 0 can exist on no volume, so it is a usage error and ends
    // with 2.
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("the volume holds 2 shadow copies (vss1 to vss2)"), std::string::npos) << none.err;
    auto zero = runCli("scan " + shellQuote(image + ":vss0"));
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("shadow copies are numbered from 1"), std::string::npos) << zero.err;
}
