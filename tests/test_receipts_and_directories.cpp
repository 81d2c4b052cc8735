// SPDX-License-Identifier: Apache-2.0
// Where a user who owns the parent of the output directory, or who may write in it, can get at a
// recovery run as root: the directories it makes (swapped for a link or another directory while
// it makes them, and handed to the user under sudo), the receipt it appends to (a hard link, a
// FIFO, lines of several runs at once), and the receipt and files `verify` reads (links, FIFOs,
// devices, a line without end, a read that fails).
#include "fixture_set.h"
#include "sha256.h"

#include "recovery/output_file.h"
#include "recovery/receipt.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>

using namespace vandrel;
using namespace vandrel::testing;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUserId = 4321;
constexpr gid_t kGroupId = 4322;

// Run as root, this process is "vandrel through sudo" for the user above: every directory the
// code under test hands over becomes theirs, so a wrong hand-over shows as a changed owner. (Set
// before anything asks who the invoking user is.)
const bool kAsSudo = [] {
    if (::geteuid() != 0)
        return false;
    ::setenv("SUDO_UID", std::to_string(kUserId).c_str(), 1);
    ::setenv("SUDO_GID", std::to_string(kGroupId).c_str(), 1);
    return true;
}();

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

struct stat statOf(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st;
}

bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

bool exchange(const std::string& dir, const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, (dir + "/" + a).c_str(), AT_FDCWD, (dir + "/" + b).c_str(), RENAME_EXCHANGE) == 0;
}

// A root-owned directory with something in it, that the user must never be given.
struct Victim {
    explicit Victim(const std::string& at) : path(at) {
        fs::create_directories(path);
        std::ofstream(path + "/secret") << "root's";
        before = statOf(path);
    }
    void expectUntouched() const {
        struct stat now = statOf(path);
        EXPECT_EQ(now.st_uid, before.st_uid) << path << " was handed over";
        EXPECT_EQ(now.st_gid, before.st_gid) << path;
        EXPECT_EQ(namesIn(path), std::set<std::string>{"secret"}) << path << " was written to";
    }
    std::string path;
    struct stat before {};
};

// Something to put under the new directory's name between its making and its opening.
struct Swap {
    const char* name;
    std::function<void(const std::string& parent, const Victim& victim)> plant; // makes parent/decoy
};

const Swap kSwaps[] = {
    {"a link to a root-owned directory",
     [](const std::string& parent, const Victim& victim) {
         fs::create_directory_symlink(victim.path, parent + "/decoy");
     }},
    {"a link to a file", [](const std::string& parent,
                            const Victim& victim) { fs::create_symlink(victim.path + "/secret", parent + "/decoy"); }},
    {"a directory with files in it",
     [](const std::string& parent, const Victim&) {
         fs::create_directory(parent + "/decoy");
         std::ofstream(parent + "/decoy/planted") << "x";
     }},
    {"an empty directory of another user",
     [](const std::string& parent, const Victim&) {
         fs::create_directory(parent + "/decoy");
         if (::geteuid() == 0)
             EXPECT_EQ(::chown((parent + "/decoy").c_str(), 777, 777), 0);
         else // not ours to make another's: a directory of ours that is not empty stands in
             fs::create_directory(parent + "/decoy/sub");
     }},
    {"a file", [](const std::string& parent, const Victim&) { std::ofstream(parent + "/decoy") << "x"; }},
};

TEST(OutputDirectories, ANameSwappedBetweenMakingAndOpeningIsRefusedAndNothingHandedOver) {
    for (const Swap& swap : kSwaps) {
        SCOPED_TRACE(swap.name);
        for (bool throughBatch : {false, true}) {
            SCOPED_TRACE(throughBatch ? "a directory of the tree (openOrMake)" : "-d DIR (makePath)");
            const std::string parent =
                scratchDirectory() + "/swap-" + std::to_string(throughBatch) + "-" + std::to_string(&swap - kSwaps);
            fs::create_directories(parent);
            Victim victim(scratchDirectory() + "/victim-" + std::to_string(throughBatch) + "-" +
                          std::to_string(&swap - kSwaps));
            swap.plant(parent, victim);
            const struct stat decoy = statOf(parent + "/decoy");
            int swaps = 0;
            recovery::AfterMake afterMake = [&](const recovery::Directory&, const std::string& name) {
                if (name == "new")
                    swaps += exchange(parent, "new", "decoy");
            };
            if (throughBatch) {
                auto dir = recovery::Directory::open(parent);
                ASSERT_TRUE(dir);
                auto opened = recovery::Directory::openOrMake(*dir, "new", afterMake);
                ASSERT_FALSE(opened);
                // EEXIST: the batch goes on to "new (2)", never into what was put there.
                EXPECT_EQ(opened.error().code, EEXIST);
                EXPECT_NE(opened.error().message.find("was replaced as it was made"), std::string::npos)
                    << opened.error().message;
            } else {
                recovery::MadeDirectories made;
                auto opened = recovery::Directory::makePath(parent + "/new", made, afterMake);
                ASSERT_FALSE(opened);
                EXPECT_NE(opened.error().message.find("was replaced as it was made"), std::string::npos)
                    << opened.error().message;
                EXPECT_TRUE(made.empty());
            }
            EXPECT_EQ(swaps, 1);
            victim.expectUntouched();
            struct stat after = statOf(parent + "/new"); // the decoy, under the new name now
            EXPECT_TRUE(sameInode(after, decoy));
            EXPECT_EQ(after.st_uid, decoy.st_uid);
            EXPECT_EQ(after.st_mode, decoy.st_mode);
        }
    }
}

// What makePath makes, it holds, and only that is handed over: never DIR's existing parents.
TEST(OutputDirectories, MakePathMakesEachMissingDirectoryAndHandsOverOnlyThose) {
    const std::string parent = scratchDirectory() + "/made";
    fs::create_directories(parent + "/there");
    const struct stat parentBefore = statOf(parent), thereBefore = statOf(parent + "/there");
    recovery::MadeDirectories made;
    auto dir = recovery::Directory::makePath(parent + "/there/./a//b/c/", made);
    ASSERT_TRUE(dir) << dir.error().message;
    ASSERT_EQ(made.size(), 3u);
    const std::vector<std::string> expected = {parent + "/there/a", parent + "/there/a/b", parent + "/there/a/b/c"};
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(sameInode(statOf(made.at(i).native()), statOf(expected[i]))) << expected[i];
    EXPECT_TRUE(sameInode(statOf(dir->native()), statOf(expected.back())));
    made.giveToInvokingUser();
    if (kAsSudo) {
        for (const std::string& path : expected) {
            EXPECT_EQ(statOf(path).st_uid, kUserId) << path;
            EXPECT_EQ(statOf(path).st_gid, kGroupId) << path;
        }
        EXPECT_EQ(statOf(parent).st_uid, parentBefore.st_uid);
        EXPECT_EQ(statOf(parent + "/there").st_uid, thereBefore.st_uid);
    }
    // A path that exists whole makes nothing and hands nothing over.
    recovery::MadeDirectories none;
    auto again = recovery::Directory::makePath(parent + "/there/a/b/c", none);
    ASSERT_TRUE(again);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(sameInode(statOf(again->native()), statOf(expected.back())));

    // Taken away again innermost first, through what is held: a name that was given to another
    // directory meanwhile is left alone, and so is a directory that is not empty.
    *dir = recovery::Directory();
    std::ofstream(parent + "/there/a/b/c/kept") << "x";
    made.remove();
    EXPECT_TRUE(fs::exists(parent + "/there/a/b/c/kept"));
    EXPECT_TRUE(made.empty());
}

// Back to where a race starts: no "new" in `parent`, and "link" a link to the victim.
void resetRace(const std::string& parent, const Victim& victim) {
    for (const char* name : {"new", "link"}) {
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(parent + "/" + name)))
            fs::remove(parent + "/" + name);
        else
            fs::remove_all(parent + "/" + name, ec);
    }
    fs::create_directory_symlink(victim.path, parent + "/link");
}

// The attack on the directory -d makes, in process: another thread swaps the new directory's
// name with a link to a root-owned directory as fast as it can, a few hundred times.
TEST(OutputDirectories, RacingTheNewDirectoryAgainstALinkNeverReachesTheLinkedDirectory) {
    const std::string parent = scratchDirectory() + "/race";
    fs::create_directories(parent);
    Victim victim(scratchDirectory() + "/race-victim");
    const struct stat victimStat = statOf(victim.path);
    int refused = 0, made = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        resetRace(parent, victim);
        std::atomic<bool> stop{false};
        std::thread attacker([&] {
            while (!stop)
                exchange(parent, "new", "link");
        });
        recovery::MadeDirectories madeDirs;
        auto dir = recovery::Directory::makePath(parent + "/new", madeDirs);
        if (dir) {
            madeDirs.giveToInvokingUser();
            EXPECT_FALSE(sameInode(statOf(dir->native()), victimStat));
            for (std::size_t i = 0; i < madeDirs.size(); ++i)
                EXPECT_FALSE(sameInode(statOf(madeDirs.at(i).native()), victimStat));
        }
        stop = true;
        attacker.join();
        (dir ? made : refused)++;
    }
    victim.expectUntouched();
    EXPECT_EQ(made + refused, 300);
}

// The same attack on the real program run as root through sudo (a volume that is not NTFS: DIR
// is made, and handed over, before the volume is read), the swap started as soon as inotify says
// the directory is there. Once it gave the user the linked directory in about half the runs.
TEST(OutputDirectories, RecoverAllThroughSudoNeverHandsOverALinkedDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can hand a directory over";
    const std::string parent = scratchDirectory() + "/cli-race";
    fs::create_directories(parent);
    const std::string volume = scratchDirectory() + "/not-ntfs.img";
    { std::ofstream(volume, std::ios::binary) << std::string(1 << 16, '\0'); }
    Victim victim(scratchDirectory() + "/cli-race-victim");
    const std::string sudo = "SUDO_UID=" + std::to_string(kUserId) + " SUDO_GID=" + std::to_string(kGroupId);
    int handedOver = 0;
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, parent.c_str(), IN_CREATE), 0);
    for (int attempt = 0; attempt < 60 && handedOver == 0; ++attempt) {
        resetRace(parent, victim);
        char queued[4096]; // the events of the set-up
        ::fcntl(watch, F_SETFL, O_NONBLOCK);
        while (::read(watch, queued, sizeof queued) > 0) {
        }
        ::fcntl(watch, F_SETFL, 0);
        std::atomic<bool> stop{false};
        std::thread attacker([&] {
            // Woken by the run's mkdir (or, at the end, by the test's own "wake"), then swapping
            // as fast as it can.
            alignas(struct inotify_event) char events[4096];
            while (::read(watch, events, sizeof events) < 0 && errno == EINTR) {
            }
            while (!stop)
                exchange(parent, "new", "link");
        });
        CommandResult r = runCli("recover " + shellQuote(volume) + " --all -d " + shellQuote(parent + "/new"), sudo);
        stop = true;
        std::ofstream(parent + "/wake");
        attacker.join();
        fs::remove(parent + "/wake");
        EXPECT_TRUE(r.status == 1 || r.status == 4) << r.status << r.err;
        handedOver += statOf(victim.path).st_uid != victim.before.st_uid;
    }
    ::close(watch);
    EXPECT_EQ(handedOver, 0);
    victim.expectUntouched();
}

// -d names a path that cannot be made whole: what was made of it on the way goes again.
TEST(OutputDirectories, APathThatCannotBeMadeLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string relative; // under the case's own directory, which holds "file"
    };
    const Case cases[] = {
        {"a file on the way", "x/y/../../file/z"},
        {"a name too long at the end", "x/y/" + std::string(300, 'n')},
        {"a file deep down", "x/y/z/../../../file/deeper/still"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = scratchDirectory() + "/unmakeable-" + std::to_string(&c - cases);
        fs::create_directories(parent);
        std::ofstream(parent + "/file") << "x";
        recovery::MadeDirectories made;
        auto dir = recovery::Directory::makePath(parent + "/" + c.relative, made);
        ASSERT_FALSE(dir);
        EXPECT_NE(dir.error().message.find("cannot open the directory " + parent + "/" + c.relative), std::string::npos)
            << dir.error().message;
        EXPECT_TRUE(made.empty());
        EXPECT_EQ(namesIn(parent), std::set<std::string>{"file"});

        const std::string volume = scratchDirectory() + "/some.img";
        std::ofstream(volume, std::ios::binary) << std::string(4096, '\0');
        fs::remove_all(parent + "/x");
        CommandResult r =
            runCli("recover " + shellQuote(volume) + " --all -d " + shellQuote(parent + "/" + c.relative));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot open the directory"), std::string::npos) << r.err;
        EXPECT_EQ(namesIn(parent), std::set<std::string>{"file"});
    }
    // A volume that is not NTFS: nothing is written, so the directory made for it goes too.
    const std::string parent = scratchDirectory() + "/not-written";
    fs::create_directories(parent);
    const std::string volume = scratchDirectory() + "/zeros.img";
    std::ofstream(volume, std::ios::binary) << std::string(1 << 16, '\0');
    CommandResult r = runCli("recover " + shellQuote(volume) + " --all -d " + shellQuote(parent + "/a/b"));
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_TRUE(fs::is_empty(parent));
}

// ---- Receipts ----

std::string receiptEntryFor(const std::string& output, const std::string& sha256, const std::string& padding = "") {
    recovery::ReceiptEntry e;
    e.record = 64;
    e.location = 0x10000;
    e.sourcePath = "/docs/" + padding + output;
    e.output = output;
    e.size = 3;
    e.bytesRead = 3;
    e.sha256 = sha256;
    e.status = "complete";
    e.reason = padding;
    return recovery::receiptLine(e);
}

// A directory as --all leaves it: one file and its receipt.
std::string recoveredDirectory(const std::string& name) {
    const std::string dir = scratchDirectory() + "/" + name;
    fs::create_directories(dir);
    std::ofstream(dir + "/f.bin", std::ios::binary) << "abc";
    std::ofstream(dir + "/" + recovery::kReceiptName) << receiptEntryFor("f.bin", sha256OfFile(dir + "/f.bin")) << "\n";
    return dir;
}

// Runs each thread with its own receipt opened on one file, as separate runs would, all adding
// lines far longer than one write of a stdio buffer at once.
TEST(Receipts, LinesOfRunsAppendingAtOnceNeverMix) {
    const std::string dir = recoveredDirectory("concurrent");
    const std::string sha = sha256OfFile(dir + "/f.bin");
    constexpr int kRuns = 4, kLines = 40;
    std::vector<std::thread> runs;
    std::atomic<int> failures{0};
    for (int run = 0; run < kRuns; ++run)
        runs.emplace_back([&, run] {
            auto directory = recovery::Directory::open(dir);
            recovery::ReceiptFile receipt;
            if (!directory || receipt.open({"/nonexistent-volume"}, *directory, recovery::kReceiptName, "receipt")) {
                ++failures;
                return;
            }
            for (int line = 0; line < kLines; ++line) {
                recovery::ReceiptEntry e;
                e.record = static_cast<std::uint64_t>(run * 1000 + line);
                e.sourcePath = "/" + std::string(9000 + 97 * line, static_cast<char>('a' + run));
                e.output = "f.bin";
                e.sha256 = sha;
                e.status = "complete";
                e.reason = std::string(3000, static_cast<char>('A' + run));
                if (receipt.add(e))
                    ++failures;
            }
        });
    for (std::thread& t : runs)
        t.join();
    EXPECT_EQ(failures, 0);
    auto entries = recovery::readReceipt(dir + "/" + recovery::kReceiptName);
    ASSERT_TRUE(entries) << entries.error().message.substr(0, 300);
    EXPECT_EQ(entries->size(), 1u + kRuns * kLines);
    for (const auto& e : *entries)
        if (e.record != 64u) {
            const char letter = static_cast<char>('a' + *e.record / 1000);
            EXPECT_EQ(e.sourcePath.find_first_not_of(letter, 1), std::string::npos);
        }
    CommandResult verified = runCli("verify " + shellQuote(dir));
    EXPECT_EQ(verified.status, 0) << verified.err.substr(0, 500);
    EXPECT_NE(verified.err.find(std::to_string(1 + kRuns * kLines) + " files checked, 0 changed or missing"),
              std::string::npos)
        << verified.err.substr(0, 500);
}

// What may stand under the receipt's name when a run appends to it. Only an empty file or a
// receipt with no other name is added to.
TEST(Receipts, AppendedOnlyToAReceiptWithNoOtherName) {
    struct Case {
        const char* name;
        std::function<void(const std::string& receipt, const std::string& victim)> plant;
        const char* refusal; // what the error says ("|" between alternatives); nullptr: appended to
    };
    auto says = [](const std::string& err, const std::string& alternatives) {
        for (std::size_t from = 0;;) {
            std::size_t bar = alternatives.find('|', from);
            if (err.find(alternatives.substr(from, bar - from)) != std::string::npos)
                return true;
            if (bar == std::string::npos)
                return false;
            from = bar + 1;
        }
    };
    const Case cases[] = {
        {"a hard link to another file", [](const std::string& r, const std::string& v) { fs::create_hard_link(v, r); },
         "hard links"},
        {"a hard link to another receipt",
         [](const std::string& r, const std::string& v) {
             std::ofstream(v, std::ios::trunc) << receiptEntryFor("x", std::string(64, '0')) << "\n";
             fs::create_hard_link(v, r);
         },
         "hard links"},
        {"a link", [](const std::string& r, const std::string& v) { fs::create_symlink(v, r); }, "symbolic link"},
        {"a FIFO", [](const std::string& r, const std::string&) { ASSERT_EQ(::mkfifo(r.c_str(), 0644), 0); },
         "the receipt |FIFO"},
        {"a file that is not a receipt",
         [](const std::string& r, const std::string&) { std::ofstream(r) << "notes\n"; }, "not a receipt"},
        {"an empty file", [](const std::string& r, const std::string&) { std::ofstream{r}; }, nullptr},
        {"a receipt",
         [](const std::string& r, const std::string&) {
             std::ofstream(r) << receiptEntryFor("x", std::string(64, '0')) << "\n";
         },
         nullptr},
    };
    const BuiltFixture& base = fixture(variants()[0]);
    std::uint64_t record = 0;
    for (const auto& e : base.manifest)
        if (e.name == "report.pdf")
            record = e.record;
    for (const Case& c : cases) {
        for (bool all : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (all ? " (--all)" : " (--receipt)"));
            const std::string dir =
                scratchDirectory() + "/receipt-" + std::to_string(&c - cases) + "-" + std::to_string(all);
            fs::create_directories(dir);
            const std::string receipt = dir + "/" + recovery::kReceiptName;
            const std::string victim =
                scratchDirectory() + "/victim-" + std::to_string(&c - cases) + "-" + std::to_string(all);
            std::ofstream(victim) << "the victim's own text\n";
            c.plant(receipt, victim);
            const std::string victimBefore = fileText(victim);
            const bool fifo = fs::is_fifo(fs::symlink_status(receipt));
            const std::string receiptBefore = fifo ? "" : fileText(receipt);
            // (timeout: were the FIFO opened for writing, the run would wait for a reader forever.)
            const std::string run = "timeout -k 5 120 " + shellQuote(cliPath()) + " recover " + shellQuote(base.image);
            CommandResult r = runCommand(all ? run + " --all -d " + shellQuote(dir)
                                             : run + " " + std::to_string(record) + " -o " +
                                                   shellQuote(dir + "/one.bin") + " --receipt " + shellQuote(receipt));
            EXPECT_EQ(fileText(victim), victimBefore);
            if (c.refusal) {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_TRUE(says(r.err, c.refusal)) << r.err;
                if (!fifo) {
                    EXPECT_EQ(fileText(receipt), receiptBefore);
                }
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                auto entries = recovery::readReceipt(receipt);
                ASSERT_TRUE(entries) << entries.error().message;
                EXPECT_GT(fileText(receipt).size(), receiptBefore.size());
                EXPECT_EQ(fileText(receipt).substr(0, receiptBefore.size()), receiptBefore);
            }
        }
    }
}

// Opened directly, without the guard's look first: a FIFO, a device or a hard link put there
// after the look is still never opened for appending.
TEST(Receipts, OpenAppendingTakesOnlyARegularFileWithOneName) {
    const std::string dir = scratchDirectory() + "/append";
    fs::create_directories(dir);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    std::ofstream(dir + "/linked") << "x";
    fs::create_hard_link(dir + "/linked", dir + "/other-name");
    fs::create_symlink("/dev/null", dir + "/device");
    fs::create_directory(dir + "/directory");
    auto directory = recovery::Directory::open(dir);
    ASSERT_TRUE(directory);
    for (const char* name : {"fifo", "linked", "device", "directory"}) {
        SCOPED_TRACE(name);
        auto fd = directory->openAppending(name);
        EXPECT_FALSE(fd);
        if (fd)
            ::close(*fd);
    }
    auto made = directory->openAppending("new.jsonl");
    ASSERT_TRUE(made);
    EXPECT_EQ(::write(*made, "x\n", 2), 2);
    ::close(*made);
    EXPECT_EQ(fileText(dir + "/new.jsonl"), "x\n");
}

// What verify is handed as the receipt. None is followed, none blocks, none is echoed.
TEST(Verify, TheReceiptIsARegularFileInTheDirectoryOrAnError) {
    const std::string secret = scratchDirectory() + "/secret.txt";
    std::ofstream(secret) << "root:SECRET-LINE:0:0\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& receipt)> plant;
        const char* says;
    };
    const Case cases[] = {
        {"a link to a file outside", [&](const std::string& r) { fs::create_symlink(secret, r); }, "symbolic link"},
        {"a link to /dev/zero", [](const std::string& r) { fs::create_symlink("/dev/zero", r); }, "symbolic link"},
        {"a FIFO", [](const std::string& r) { ASSERT_EQ(::mkfifo(r.c_str(), 0644), 0); }, "not a regular file"},
        {"a directory", [](const std::string& r) { fs::create_directory(r); }, "not a regular file"},
        {"missing", [](const std::string&) {}, "No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratchDirectory() + "/verify-receipt-" + std::to_string(&c - cases);
        fs::create_directories(dir);
        c.plant(dir + "/" + recovery::kReceiptName);
        // (timeout: a FIFO opened to be read waits for a writer forever.)
        CommandResult r = runCommand("timeout -k 5 120 " + shellQuote(cliPath()) + " verify " + shellQuote(dir));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot open " + dir + "/" + recovery::kReceiptName), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos);
        EXPECT_EQ(r.err.find("files checked"), std::string::npos) << r.err;
    }
}

TEST(Verify, ACheckedFileThatIsNotARegularFileIsReportedNotRead) {
    struct Case {
        const char* name;
        std::function<void(const std::string& file)> plant;
        const char* problem;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); }, "not a regular file"},
        {"a link to the same contents elsewhere",
         [](const std::string& f) {
             std::ofstream(f + ".real", std::ios::binary) << "abc";
             fs::create_symlink(f + ".real", f);
         },
         "cannot open"},
        {"a link to a device", [](const std::string& f) { fs::create_symlink("/dev/zero", f); }, "cannot open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = recoveredDirectory("verify-file-" + std::to_string(&c - cases));
        fs::remove(dir + "/f.bin");
        c.plant(dir + "/f.bin");
        CommandResult r = runCommand("timeout -k 5 120 " + shellQuote(cliPath()) + " verify " + shellQuote(dir));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\tf.bin\trecord 64"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("1 files checked, 1 changed or missing"), std::string::npos) << r.err;
    }
}

// A line as long as an entry can be is read; one byte more is not a receipt, and neither is a
// receipt that cannot be read to its end: never "0 files checked" and exit 0.
TEST(Verify, ALineLongerThanAnEntryOrAFailedReadIsAnError) {
    const std::string dir = recoveredDirectory("long-lines");
    const std::string receipt = dir + "/" + recovery::kReceiptName;
    const std::string entry = receiptEntryFor("f.bin", sha256OfFile(dir + "/f.bin"));
    for (std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(extra);
        // A valid entry padded with blanks to the longest line there can be, then one byte over.
        std::ofstream(receipt, std::ios::trunc)
            << entry << "\n"
            << std::string(recovery::kMaxReceiptLine - entry.size() + extra, ' ') << entry << "\n";
        CommandResult r = runCli("verify " + shellQuote(dir));
        if (extra == 0) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("2 files checked, 0 changed or missing"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(receipt + " line 2 is longer than a receipt entry can be"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("files checked"), std::string::npos) << r.err;
        }
    }
    // A line without end (a receipt that goes on and on, a /dev/zero copied in) stops at the bound.
    std::ofstream(receipt, std::ios::trunc) << entry << "\n" << std::string(recovery::kMaxReceiptLine * 2, '0');
    CommandResult endless = runCli("verify " + shellQuote(dir));
    EXPECT_EQ(endless.status, 1) << endless.err;
    EXPECT_NE(endless.err.find("line 2 is longer than a receipt entry can be"), std::string::npos) << endless.err;

    // A read that fails half-way through the receipt, as a dying disk's does.
    std::ofstream(receipt, std::ios::trunc) << entry << "\n" << entry << "\n";
    CommandResult failed = runCli(
        "verify " + shellQuote(dir),
        "ASAN_OPTIONS=" + asanOptions("verify_asan_link_order=0:detect_leaks=0") +
            " LD_PRELOAD=" + shellQuote(VANDREL_FAILING_READS) + " VANDREL_FAIL_FILE=" + shellQuote(receipt) +
            " VANDREL_FAIL_RANGES=" + std::to_string(entry.size() + 10) + "-" + std::to_string(entry.size() + 20));
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("cannot read " + receipt), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.err;
}

// The longest entry a recovery can write is a line verify reads: both paths as long as NTFS
// allows, each unit a control character, and more ranges than an entry lists.
TEST(Receipts, TheLongestEntryARecoveryWritesIsReadBack) {
    recovery::WriteResult result;
    result.status = recovery::RecoveryStatus::Incomplete;
    result.reason = std::string(32767, '\x01');
    for (std::uint64_t i = 0; i < recovery::kMaxReceiptRanges + 5000; ++i) {
        ntfs::StreamExtent range;
        range.offset = UINT64_MAX - 2 * i;
        range.length = UINT64_MAX;
        result.missing.push_back(range);
        result.overwritten.push_back(range);
    }
    result.sha256 = std::string(64, 'f');
    recovery::ReceiptEntry entry =
        recovery::makeReceiptEntry(UINT64_MAX, nullptr, "", result, std::string(32767 * 3, '\x1f'));
    entry.sourcePath = std::string(32767 * 3, '\x02');
    entry.record = UINT64_MAX;
    EXPECT_EQ(entry.missing.size(), recovery::kMaxReceiptRanges);
    EXPECT_TRUE(entry.overwritten.empty());
    EXPECT_NE(entry.reason.find("(the receipt lists 100000 of 105000 missing and 0 of 105000 overwritten ranges)"),
              std::string::npos);
    const std::string line = recovery::receiptLine(entry);
    EXPECT_LE(line.size(), recovery::kMaxReceiptLine);

    const std::string dir = scratchDirectory() + "/longest";
    fs::create_directories(dir);
    auto directory = recovery::Directory::open(dir);
    ASSERT_TRUE(directory);
    {
        recovery::ReceiptFile receipt;
        ASSERT_FALSE(receipt.open({"/nonexistent-volume"}, *directory, recovery::kReceiptName, "receipt"));
        ASSERT_FALSE(receipt.add(entry));
    }
    auto entries = recovery::readReceipt(dir + "/" + recovery::kReceiptName);
    ASSERT_TRUE(entries) << entries.error().message.substr(0, 300);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].missing, entry.missing);
    EXPECT_EQ((*entries)[0].sourcePath, entry.sourcePath);
}

} // namespace
