// SPDX-License-Identifier: Apache-2.0
// BitLocker volumes made by Windows (the public set in tests/data), given the fixture volume as
// their contents through dislocker, then scanned and recovered by us through libbde with each
// kind of key. No key text may appear in anything we print or write.
#include "fixture_set.h"
#include "image/bitlocker.h"
#include "image/source.h"
#if defined(VANDREL_HAVE_XTS_VIEW)
#include "image/fve_unlock.h"
#endif

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using vandrel::testing::rowsWithoutVolume;
using vandrel::testing::runCli;
using vandrel::testing::runCommand;
using vandrel::testing::scratchDirectory;
using vandrel::testing::shellQuote;

namespace {

// Runs the command-line tool on real BitLocker images and compares what it lists and recovers with
// the same fixture volume read raw. Two objects made on first use are shared by the tests: the
// unpacked images with their key table, and the raw reference. withContents fills a copy of an
// image through a FUSE mount, and expectSameAsRaw then scans and recovers it and searches the
// output for the key. Where that mount is impossible the tests that need it skip, while the
// refusal tests work on the images as unpacked. An optional last test compares two decrypting
// readers directly.
const std::string kPassword = "anaconda";

// The public images, unpacked once; their keys from images.conf.
struct Images {
    // First the scratch directory, then, once the archive is unpacked, the folder inside it. Other
    // code sees only the second value.
    std::string dir = scratchDirectory();
    std::map<std::string, std::map<std::string, std::string>> conf; // [image] KEY=value
    Images() {
        auto unpacked = runCommand("tar -xJf " + shellQuote(std::string(VANDREL_SOURCE_DIR) + "/tests/data/bitlk-images.tar.xz") +
                                   " -C " + shellQuote(dir));
        // A constructor cannot use ASSERT_, which returns from the function. A failed unpack is
        // therefore recorded and construction goes on; without images.conf the table stays empty
        // and later at() lookups throw.
        EXPECT_EQ(unpacked.status, 0) << unpacked.err;
        dir += "/bitlk-images";
        std::ifstream in(dir + "/images.conf");
        std::string section;
        for (std::string line; std::getline(in, line);) {
            // The section name is what stands between the brackets: for "[abc]" the closing one is
            // at 4, so three characters are taken from position 1.
            if (line.starts_with("["))
                section = line.substr(1, line.find(']') - 1);
            else if (auto eq = line.find('='); eq != std::string::npos)
                conf[section][line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
};

const Images& images() {
    // A local static is built on the first call, not at program start, so its EXPECT_ runs inside
    // a test and a run that needs no images unpacks nothing.
    static const Images unpacked;
    return unpacked;
}

// Why BitLocker volumes cannot be given contents here, or empty.
std::string cannotWrite() {
    // The shell's own "command -v" fails when the program is not on the path. This comes first, so
    // a missing tool is named before missing rights.
    if (runCommand("command -v dislocker >/dev/null").status != 0)
        return "dislocker is missing (scripts/deps.sh installs it)";
    if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0)
        return "writing into a BitLocker volume through dislocker needs root and /dev/fuse";
    return {};
}

// A copy of the public image `name` whose unlocked view holds the fixture volume (it fits below
// the first metadata block of every image used here), written through dislocker with `unlock`.
std::string withContents(const std::string& name, const std::string& unlock) {
    const std::string dir = scratchDirectory();
    const std::string image = dir + "/" + name + ".img", mount = dir + "/mnt";
    // The image is about to be written to, and the unpacked original has to stay as it is for the
    // other tests. copy_file throws if the target already exists.
    fs::copy_file(images().dir + "/" + name + ".img", image);
    fs::create_directories(mount);
    // The unlock text goes into the command unquoted, so it has to be a complete option such as -u
    // or -p with its value attached.
    auto mounted = runCommand("dislocker -V " + shellQuote(image) + " " + unlock + " -- " + shellQuote(mount));
    EXPECT_EQ(mounted.status, 0) << mounted.err << mounted.out;
    // dislocker shows the decrypted volume as one file, dislocker-file, and encrypts what is
    // written to it into the image. notrunc makes dd overwrite the start of that file without
    // cutting it to the fixture's size. The fixture has to be the same variant that Reference
    // reads.
    auto written = runCommand("dd if=" + shellQuote(vandrel::testing::fixture(vandrel::testing::variants()[0]).image) +
                              " of=" + shellQuote(mount + "/dislocker-file") + " bs=1M conv=notrunc status=none && sync");
    EXPECT_EQ(written.status, 0) << written.err;
    // The mount has to be gone before the image is used, so that dislocker has finished with it.
    // fusermount is tried when umount does not work.
    runCommand("umount " + shellQuote(mount) + " 2>/dev/null || fusermount -u " + shellQuote(mount));
    return image;
}

std::string fileWith(const std::string& text) {
    // The file name is fixed, so key files that exist side by side depend on scratchDirectory()
    // giving separate directories. The case lists below hold several at once.
    const std::string path = scratchDirectory() + "/key.txt";
    // The key is followed by a line end, so the tool has to leave that out for the key to work.
    std::ofstream(path) << text << "\n";
    return path;
}

struct Reference {
    std::vector<std::string> rows;
    std::string files = scratchDirectory() + "/reference";
    Reference() {
        // This has to stay the variant that withContents writes into the images, or every
        // comparison fails.
        const std::string raw = vandrel::testing::fixture(vandrel::testing::variants()[0]).image;
        rows = rowsWithoutVolume(runCli("scan " + shellQuote(raw) + " --paths").out);
        // Recovered with the same --all --paths as the volumes under test, so that both trees have
        // the same layout and diff can match them name by name.
        EXPECT_EQ(runCli("recover " + shellQuote(raw) + " --all --paths -q -d " + shellQuote(files)).status, 0);
    }
};

const Reference& reference() {
    // Made once, on the first comparison, and then used by every later one.
    static const Reference made;
    return made;
}

// Scans and recovers `volume` with `keyArgs`, and holds both to the raw fixture's; `secret` must
// appear in none of the output, the log, the receipt or the recovered files' names.
void expectSameAsRaw(const std::string& volume, const std::string& keyArgs, const std::string& secret) {
    auto scan = runCli("scan " + shellQuote(volume) + " --paths " + keyArgs);
    // A failed ASSERT_ leaves only this helper. The calling test goes on with its next statement.
    ASSERT_EQ(scan.status, 0) << scan.err;
    EXPECT_EQ(rowsWithoutVolume(scan.out), reference().rows);
    const std::string out = scratchDirectory() + "/out";
    auto recovered = runCli("recover " + shellQuote(volume) + " --all --paths -d " + shellQuote(out) + " " + keyArgs);
    ASSERT_EQ(recovered.status, 0) << recovered.err;
    // With -r, diff also reports names found on one side only, so missing and extra files fail as
    // well as changed ones. This has to run before the debug scan below, which creates a debug
    // folder inside the same output directory.
    auto differ = runCommand("diff -r -x recovery-receipt.jsonl " + shellQuote(reference().files) + " " + shellQuote(out));
    EXPECT_EQ(differ.status, 0) << differ.out;
    auto info = runCli("info " + shellQuote(volume) + " " + keyArgs);
    EXPECT_EQ(info.status, 0) << info.err;
    auto debug = runCli("scan " + shellQuote(volume) + " --debug --debug-dir " + shellQuote(out + "/debug") + " " + keyArgs);
    std::ifstream receipt(out + "/recovery-receipt.jsonl");
    // The receipt is read whole into a string. The extra parentheses keep the line from being
    // parsed as a function declaration.
    const std::string written((std::istreambuf_iterator<char>(receipt)), {});
    // Gathers the contents of the debug files and the names of everything under the output
    // directory; the recovered files' contents are not searched.
    const auto dumped = runCommand("cat " + shellQuote(out) + "/debug/* 2>/dev/null; ls -R " + shellQuote(out));
    // An empty secret would be found at position 0 of every text, so a case with nothing to look
    // for has to pass some phrase that does not occur. The message shows at most 2000 characters
    // of the text.
    for (const std::string& text : {scan.out, scan.err, recovered.out, recovered.err, info.out, info.err, debug.out,
                                    debug.err, written, dumped.out})
        EXPECT_EQ(text.find(secret), std::string::npos) << "the key appears in:\n" << text.substr(0, 2000);
}

} // namespace

TEST(BitLocker, EachKindOfVolumeAndKeyReadsAsTheVolumeInside) {
    // GTEST_SKIP returns from the function it stands in, so cannotWrite only gives the reason and
    // the skip is made in the test itself.
    if (auto why = cannotWrite(); !why.empty())
        GTEST_SKIP() << why;
    const auto& conf = images().conf;
    // Two keys take part in a case: unlock lets dislocker fill the volume, keyArgs lets the tool
    // under test open it. They may differ, so an image filled with its password can be read back
    // with its recovery password.
    struct Case {
        const char* name;
        std::string image;
        std::string unlock; // dislocker's
        std::string keyArgs;
        std::string secret;
        std::string format;
    };
    // at() throws when an image or key is absent from the table, so a gap there fails the test
    // instead of running it with an empty key.
    const std::string xtsRecovery = conf.at("bitlk-aes-xts-128").at("RP");
    const std::string elephantRecovery = conf.at("bitlk-aes-cbc-elephant-128").at("RP");
    const std::string win11Recovery = conf.at("bitlk-aes-xts-128-startup-key-win11").at("RP");
    // The startup key file is named after its protector's GUID in capitals. The table's value is
    // raised to capitals first, because file names are matched by case on Linux.
    const std::string startupKey = images().dir + "/" +
        [&] {
            std::string guid = conf.at("bitlk-aes-xts-128-startup-key-win11").at("SK_VMK_GUID");
            // The cast to unsigned char is needed because toupper is undefined for negative values
            // other than EOF.
            for (char& c : guid)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return guid;
        }() + ".BEK";
    // The key files are written while this list is built. In the startup-key case the secret
    // looked for is the recovery password, which goes to dislocker alone; the case that puts its
    // recovery password on the command line passes a phrase instead of it.
    const std::vector<Case> cases = {
        {"XTS-AES 128, recovery password from a file", "bitlk-aes-xts-128", "-u" + kPassword,
         "--recovery-password-file " + shellQuote(fileWith(xtsRecovery)), xtsRecovery,
         "BitLocker (XTS-AES 128) in raw image"},
        {"XTS-AES 128, password from a file", "bitlk-aes-xts-128", "-u" + kPassword,
         "--password-file " + shellQuote(fileWith(kPassword)), kPassword, "BitLocker (XTS-AES 128) in raw image"},
        {"AES-CBC 128", "bitlk-aes-cbc-128", "-u" + kPassword, "--password-file " + shellQuote(fileWith(kPassword)),
         kPassword, "BitLocker (AES-CBC 128) in raw image"},
        {"AES-CBC 128 with diffuser, recovery password given", "bitlk-aes-cbc-elephant-128", "-p" + elephantRecovery,
         "--recovery-password " + elephantRecovery, "no secret to look for", "BitLocker (AES-CBC 128 with diffuser) in raw image"},
        {"Windows 11 startup key", "bitlk-aes-xts-128-startup-key-win11", "-p" + win11Recovery,
         "--startup-key " + shellQuote(startupKey), win11Recovery, "BitLocker (XTS-AES 128) in raw image"},
        {"BitLocker To Go", "bitlk-togo-aes-xts-128", "-u" + kPassword,
         "--password-file " + shellQuote(fileWith(kPassword)), kPassword, "BitLocker (XTS-AES 128) in raw image"},
        {"XTS-AES 256, password", "bitlk-aes-xts-256", "-u" + kPassword, "--password-file " + shellQuote(fileWith(kPassword)),
         kPassword, "BitLocker (XTS-AES 256) in raw image"},
        {"XTS-AES 256, recovery password from a file", "bitlk-aes-xts-256", "-u" + kPassword,
         "--recovery-password-file " + shellQuote(fileWith(conf.at("bitlk-aes-xts-256").at("RP"))),
         conf.at("bitlk-aes-xts-256").at("RP"), "BitLocker (XTS-AES 256) in raw image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own freshly filled copy, even where two cases use the same image.
        const std::string volume = withContents(c.image, c.unlock);
        expectSameAsRaw(volume, c.keyArgs, c.secret);
        auto info = runCli("info " + shellQuote(volume) + " --format json " + c.keyArgs);
        ASSERT_EQ(info.status, 0) << info.err;
        // A missing field reads as null here and fails the comparison; output that is not JSON
        // makes parse throw.
        EXPECT_EQ(nlohmann::json::parse(info.out)["evidence"]["format"], c.format);
    }
}

TEST(BitLocker, InsideAGptDiskHeldAsAnE01) {
    if (auto why = cannotWrite(); !why.empty())
        GTEST_SKIP() << why;
    if (runCommand("command -v ewfacquirestream >/dev/null && command -v sfdisk >/dev/null").status != 0)
        GTEST_SKIP() << "ewfacquirestream or sfdisk is missing";
    const std::string volume = withContents("bitlk-aes-xts-128", "-u" + kPassword);
    // The partition's start has to agree with the space put before the volume: 2048 sectors of 512
    // bytes are 1 MiB. Its size is the image's length in the same sectors, so a 64 MiB image would
    // give 131072.
    const std::string dir = scratchDirectory(), disk = dir + "/disk.raw";
    // 1 MiB before the volume, 1 MiB after it for the backup table.
    ASSERT_EQ(runCommand("truncate -s 1M " + shellQuote(disk) + " && cat " + shellQuote(volume) + " >> " +
                         shellQuote(disk) + " && truncate -s +1M " + shellQuote(disk) +
                         " && echo 'start=2048, size=" + std::to_string(fs::file_size(volume) / 512) +
                         ", type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7' | sfdisk -q --label gpt " + shellQuote(disk))
                  .status,
              0);
    // The disk is read from standard input, and the target is given without an extension;
    // ewfacquirestream adds .E01 itself.
    ASSERT_EQ(runCommand("ewfacquirestream -q -c deflate:fast -t " + shellQuote(dir + "/disk") + " < " +
                         shellQuote(disk) + " >/dev/null")
                  .status,
              0);
    const std::string e01 = dir + "/disk.E01";
    const std::string key = "--password-file " + shellQuote(fileWith(kPassword));
    // The path names no volume, so the tool has to find the one on the disk by itself. The info
    // call below picks it with @1.
    expectSameAsRaw(e01, key, kPassword);
    auto info = runCli("info " + shellQuote(e01) + "@1 --format json " + key);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out)["evidence"]["format"], "BitLocker (XTS-AES 128) in E01");

    // The listing says what the volume is, locked and unlocked.
    auto locked = runCli("volumes " + shellQuote(e01));
    // Listing succeeds without a key: a locked volume is an ordinary row, not an error.
    EXPECT_EQ(locked.status, 0) << locked.err;
    // The tab after @1 keeps a volume such as @10 from matching.
    EXPECT_NE(locked.out.find(e01 + "@1\t"), std::string::npos) << locked.out;
    EXPECT_NE(locked.out.find("\tBitLocker\tlocked\tE01\n"), std::string::npos) << locked.out;
    auto unlocked = runCli("volumes " + shellQuote(e01) + " " + key);
    // With the key, the row tells of the NTFS volume inside, and the encryption moves into the
    // last column with the container. The leading tab and the line end tie the match to whole
    // columns at the end of a row.
    EXPECT_NE(unlocked.out.find("\tNTFS\tVANDREL\tBitLocker (XTS-AES 128) in E01\n"), std::string::npos)
        << unlocked.out;
}

TEST(BitLocker, WithoutTheRightKeyItSaysWhatUnlocksIt) {
    const auto& conf = images().conf;
    const std::string dir = images().dir;
    // Eight groups of six digits, each a multiple of 11 as recovery passwords require (111111 = 11
    // x 10101). It is expected to be tried and to fail, unlike 1234 below, which is turned down
    // for its form.
    const std::string wrongRecovery = "111111-222222-333333-444444-555555-666666-777777-888888";
    struct Case {
        const char* name;
        std::string image;
        std::string keyArgs;
        std::string says;
    };
    // The table's GUID is raised to capitals because the message is expected to show the recovery
    // key ID that way.
    auto upper = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    // The last field is a piece of the error output, not the whole of it, so some cases give only
    // the part that matters to them. The wrong passwords are made by putting text before the right
    // one.
    const std::vector<Case> cases = {
        {"no key", "bitlk-aes-xts-128", "",
         "BitLocker volume (XTS-AES 128), protected by: password, recovery password; give one with --recovery-password"},
        {"a wrong password", "bitlk-aes-xts-128", "--password-file " + shellQuote(fileWith("not-" + kPassword)),
         "BitLocker volume (XTS-AES 128): the key given does not unlock it"},
        {"a wrong recovery password", "bitlk-aes-cbc-128", "--recovery-password " + wrongRecovery,
         "the key given does not unlock it"},
        {"a malformed recovery password", "bitlk-aes-cbc-128", "--recovery-password 1234",
         "is not in a form BitLocker uses"},
        {"a wrong password, XTS-AES 256", "bitlk-aes-xts-256", "--password-file " + shellQuote(fileWith("not-" + kPassword)),
         "BitLocker volume (XTS-AES 256): the key given does not unlock it (protected by: password, recovery password)"},
        {"no key, XTS-AES 256: the recovery password's identifier, to look it up by", "bitlk-aes-xts-256", "",
         "BitLocker volume (XTS-AES 256), protected by: password, recovery password; give one with --recovery-password "
         "(recovery key ID: " + upper(conf.at("bitlk-aes-xts-256").at("RP_VMK_GUID")) + ")"},
        {"a clear key alone", "bitlk-aes-xts-128-clearkey-only", "",
         "volumes protected by a clear key alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The unpacked image is used directly: no contents are needed to see the refusal, so this
        // test runs without root or dislocker.
        const std::string volume = dir + "/" + c.image + ".img";
        auto scan = runCli("scan " + shellQuote(volume) + " " + c.keyArgs);
        // Status 4 is expected for every case here, the malformed recovery password included; a
        // usage error gives 2, as checked at the end of this test.
        EXPECT_EQ(scan.status, 4) << scan.err;
        EXPECT_NE(scan.err.find(c.says), std::string::npos) << scan.err;
        // The wrong password ends with the right one, so this search catches either of them echoed
        // at the end of a line.
        EXPECT_EQ(scan.err.find(kPassword + "\n"), std::string::npos) << scan.err;
        EXPECT_EQ(scan.err.find(wrongRecovery), std::string::npos) << scan.err;
    }

    // --password with no terminal to ask at is a usage error, not a prompt that hangs.
    auto noTerminal = runCommand("setsid " + shellQuote(vandrel::testing::cliPath()) + " scan " +
                                 shellQuote(dir + "/bitlk-aes-xts-128.img") + " --password < /dev/null");
    // setsid starts the tool in a session of its own, without a controlling terminal, and standard
    // input is /dev/null, so there is nowhere to read a password from.
    EXPECT_EQ(noTerminal.status, 2) << noTerminal.err;
    EXPECT_NE(noTerminal.err.find("there is no terminal to ask at"), std::string::npos) << noTerminal.err;
}

TEST(BitLocker, NoOutputOntoTheStartupKeyNorOntoTheVolumeMountedThroughDislocker) {
    const auto& conf = images().conf;
    std::string guid = conf.at("bitlk-aes-xts-128-startup-key-win11").at("SK_VMK_GUID");
    for (char& c : guid)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string key = scratchDirectory() + "/" + guid + ".BEK";
    // The tool is pointed at a copy, so that if the refusal ever fails, the key the other tests
    // use is not overwritten.
    fs::copy_file(images().dir + "/" + guid + ".BEK", key);
    const auto before = fs::file_size(key);
    // The receipt is refused before anything is recovered.
    auto onto = runCli("recover " + shellQuote(images().dir + "/bitlk-aes-xts-128-startup-key-win11.img") + " 0 -o " +
                       shellQuote(scratchDirectory() + "/out") + " --receipt " + shellQuote(key) + " --startup-key " +
                       shellQuote(key));
    EXPECT_EQ(onto.status, 1) << onto.err;
    // The key file counts as part of what is being examined, so it is refused with the same words
    // as the volume.
    EXPECT_NE(onto.err.find("it is the examined volume"), std::string::npos) << onto.err;
    // Truncating the key or appending to it would change its size. This half of the test needs no
    // mount and is done before the skip below.
    EXPECT_EQ(fs::file_size(key), before);

    // The volume inside, mounted read-write through dislocker and ntfs-3g: two FUSE filesystems
    // between the output and the examined image.
    if (auto why = cannotWrite(); !why.empty())
        GTEST_SKIP() << why;
    const std::string volume = withContents("bitlk-aes-xts-128", "-u" + kPassword);
    const std::string dir = scratchDirectory(), unlocked = dir + "/unlocked", mounted = dir + "/ntfs";
    fs::create_directories(unlocked);
    fs::create_directories(mounted);
    // This second mount stays up during the recovery, unlike the one inside withContents, which is
    // gone by the time that function returns.
    ASSERT_EQ(runCommand("dislocker -V " + shellQuote(volume) + " -u" + kPassword + " -- " + shellQuote(unlocked)).status, 0);
    if (runCommand("ntfs-3g " + shellQuote(unlocked + "/dislocker-file") + " " + shellQuote(mounted)).status != 0) {
        // The skip returns at once, so the dislocker mount has to be taken down first or it would
        // outlive the test.
        runCommand("umount " + shellQuote(unlocked));
        GTEST_SKIP() << "ntfs-3g cannot mount here";
    }
    const std::string keyFile = fileWith(kPassword);
    std::string record;
    // There is no break, so the last suitable entry is taken. Its size must not be 0, so that a
    // recovery that went ahead would have bytes to write.
    for (const auto& e : vandrel::testing::fixture(vandrel::testing::variants()[0]).manifest)
        if (e.expectListed() && e.intact && e.size > 0)
            record = std::to_string(e.record);
    auto through = runCli("recover " + shellQuote(volume) + " " + record + " -o " + shellQuote(mounted + "/out.bin") +
                          " --password-file " + shellQuote(keyFile));
    // Looked up while the volume is still mounted; after the unmount the path would be missing in
    // any case and the check would prove nothing.
    const bool written = fs::exists(mounted + "/out.bin");
    // The inner mount goes first, because ntfs-3g holds dislocker-file open and the outer one is
    // busy until then. The checks on the result come after it, so none of them can leave a mount
    // behind.
    runCommand("umount " + shellQuote(mounted) + "; umount " + shellQuote(unlocked));
    EXPECT_EQ(through.status, 1) << through.err;
    EXPECT_NE(through.err.find("it lies on a FUSE filesystem served from the examined volume"), std::string::npos)
        << through.err;
    EXPECT_FALSE(written);
}

#if defined(VANDREL_HAVE_XTS_VIEW)
// The reader that unlocks XTS-AES 256 volumes unlocks XTS-AES 128 ones too: on those it must read
// every byte as libbde does, moved boot sectors, zeroed metadata, 4 KiB sectors and all.
TEST(BitLocker, TheOwnXtsReaderReadsEveryByteAsLibbdeDoes) {
    namespace image = vandrel::image;
    const auto& conf = images().conf;
    std::string startupKey = conf.at("bitlk-aes-xts-128-startup-key-win11").at("SK_VMK_GUID");
    for (char& c : startupKey)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* image;
        image::UnlockKeys keys;
    };
    // The keys are given in the order password, recovery password, startup key file, and each case
    // fills exactly one. None of these images is written to, so the test needs neither dislocker
    // nor root.
    const std::vector<Case> cases = {
        {"bitlk-aes-xts-128", {kPassword, {}, {}}},
        {"bitlk-aes-xts-128-4k", {{}, conf.at("bitlk-aes-xts-128-4k").at("RP"), {}}},
        {"bitlk-togo-aes-xts-128", {kPassword, {}, {}}},
        {"bitlk-aes-xts-128-startup-key-win11", {{}, {}, images().dir + "/" + startupKey + ".BEK"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        auto below = image::openSource(images().dir + "/" + c.image + ".img");
        ASSERT_TRUE(below) << below.error().message;
        // Both readers are built over the same opened source, so a difference can come only from
        // how they decrypt and map it.
        auto theirs = image::openBitLocker(*below, c.keys, c.image);
        ASSERT_TRUE(theirs) << theirs.error().message;
        auto metadata = image::readFveMetadata(**below);
        ASSERT_TRUE(metadata) << metadata.error().message;
        // The reader under test is made in three steps: the metadata is read, the volume key is
        // unsealed with the user's key, and the view is built from the two.
        auto key = image::unsealVolumeKey(*metadata, c.keys);
        ASSERT_TRUE(key) << key.error().message;
        // The volume key is moved into the view, so *key must not be used after this line.
        auto ours = image::xtsView(*below, *metadata, std::move(*key), {}, c.keys.startupKeyFile);
        // The sizes have to agree first, because the loop below is bounded by one of them and a
        // longer second volume would go unnoticed.
        ASSERT_EQ(ours->size(), (*theirs)->size());
        std::vector<std::uint8_t> a(1 << 20), b(1 << 20);
        for (std::uint64_t at = 0; at < ours->size(); at += a.size()) {
            const std::size_t got = ours->readAt(at, a);
            // The last piece may be shorter than the 1 MiB buffer, so both readers have to return
            // the same count. Only that many bytes are compared, as the rest is left over from the
            // piece before.
            ASSERT_EQ(got, (*theirs)->readAt(at, b)) << "at byte " << at;
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(got), b.begin())) << "at byte " << at;
        }
        // A read that starts and ends inside sectors.
        const std::uint64_t odd = metadata->headerSize > 700 ? metadata->headerSize - 700 : 300;
        // With a headerSize of 8192 the read covers bytes 7492 to 12492: it starts 324 bytes into
        // a 512-byte sector, crosses the end of the header area and stops 204 bytes into another
        // sector. With a small headerSize it covers 300 to 5300.
        std::vector<std::uint8_t> c1(5000), c2(5000);
        ASSERT_EQ(ours->readAt(odd, c1), c1.size());
        ASSERT_EQ((*theirs)->readAt(odd, c2), c2.size());
        EXPECT_EQ(c1, c2);

        // Not one of the keys opens it: locked, with the caller left to say what the volume is.
        auto wrong = image::unsealVolumeKey(*metadata, {"not-" + kPassword, {}, {}});
        // This has to stop the test on failure, since the next line reads an error that exists
        // only when no key came back.
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().kind, vandrel::platform::ErrorKind::Locked);
    }
}
#endif
