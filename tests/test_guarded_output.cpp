// SPDX-License-Identifier: Apache-2.0
// The program's own small files (debug dumps) go through the guarded output as recovered files
// do; inputs and outputs that would block (FIFOs) are refused without waiting; an interrupt ends
// a wait; and a FUSE mount of the evidence is known by what serves it, not by its mount-table path.
#include "fixture_set.h"
#include "sha256.h"

#include "cli/interrupt.h"
#include "recovery/debug_output.h"
#include "recovery/output_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vandrel;
using namespace vandrel::testing;
namespace fs = std::filesystem;

namespace {

const BuiltFixture& base() {
    return fixture(variants()[0]);
}

std::uint64_t recordOf(const std::string& name) {
    for (const auto& e : base().manifest)
        if (e.name == name)
            return e.record;
    throw std::runtime_error(name);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string firstBytes(const std::string& path, std::size_t count) {
    return fileText(path).substr(0, count);
}

// A command that must not wait forever: killed (status 137) if it outlives a generous bound, so
// that a regression fails the test instead of hanging the run.
CommandResult runCliBounded(const std::string& args, const std::string& environment = "") {
    return runCommand(environment + " timeout -s KILL 300 " + shellQuote(cliPath()) + " " + args);
}

// Each attack puts something under a dump's name in the debug directory (or names the evidence
// like a dump), then runs a command with --debug: the evidence and every file of the user's stay
// as they were, the name holds no link afterwards, and nothing blocks.
struct DumpAttack {
    const char* name;
    const char* dumpName;
    // Plants the thing under `dir`/`dumpName`; `image` is the evidence, `victim` another file.
    std::function<void(const std::string& dir, const std::string& image, const std::string& victim)> plant;
    bool evidenceIsTheDump; // the evidence itself bears the dump's name in the working directory
};

void symlinkTo(const std::string& target, const std::string& at) {
    fs::create_symlink(target, at);
}

const DumpAttack kDumpAttacks[] = {
    {"symbolic link to the evidence", "BootSequence.txt",
     [](const std::string& dir, const std::string& image, const std::string&) {
         symlinkTo(image, dir + "/BootSequence.txt");
     },
     false},
    {"hard link to the evidence", "BootSequence.txt",
     [](const std::string& dir, const std::string& image, const std::string&) {
         fs::create_hard_link(image, dir + "/BootSequence.txt");
     },
     false},
    {"MFT dump linked to the evidence", "MFTFirstRecord.txt",
     [](const std::string& dir, const std::string& image, const std::string&) {
         symlinkTo(image, dir + "/MFTFirstRecord.txt");
     },
     false},
    {"link to a file of the user's", "BootSequence.txt",
     [](const std::string& dir, const std::string&, const std::string& victim) {
         symlinkTo(victim, dir + "/BootSequence.txt");
     },
     false},
    {"hard link to a file of the user's", "MFTFirstRecord.txt",
     [](const std::string& dir, const std::string&, const std::string& victim) {
         fs::create_hard_link(victim, dir + "/MFTFirstRecord.txt");
     },
     false},
    {"evidence named BootSequence.txt", "BootSequence.txt", nullptr, true},
};

TEST(DebugDumps, WrittenNewAndRenamedIntoPlace) {
    // The plain case first: both dumps, whole, in the directory asked for.
    const std::string dir = scratchDirectory();
    CommandResult r = runCliBounded("scan " + shellQuote(base().image) + " --debug --debug-dir " + shellQuote(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileText(dir + "/BootSequence.txt"), firstBytes(base().image, 512));
    EXPECT_EQ(fs::file_size(dir + "/MFTFirstRecord.txt"), 1024u);
    // An earlier dump of ours is replaced, not grown or rewritten in place.
    struct stat before {};
    ASSERT_EQ(::stat((dir + "/BootSequence.txt").c_str(), &before), 0);
    std::ofstream(dir + "/BootSequence.txt", std::ios::app) << "stale";
    r = runCliBounded("scan " + shellQuote(base().image) + " --debug --debug-dir " + shellQuote(dir));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileText(dir + "/BootSequence.txt"), firstBytes(base().image, 512));
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vandrel-")) << entry.path();
}

TEST(DebugDumps, NeverThroughALinkNorOntoTheEvidence) {
    const std::uint64_t record = recordOf("report.pdf");
    for (const DumpAttack& attack : kDumpAttacks) {
        for (const bool recover : {false, true}) {
            SCOPED_TRACE(std::string(attack.name) + (recover ? ", recover -o" : ", scan"));
            const std::string dir = scratchDirectory();
            const std::string debugDir = dir + "/dbg";
            fs::create_directories(debugDir);
            // The evidence is a copy of the fixture: what it holds before and after is compared.
            const std::string image = attack.evidenceIsTheDump ? debugDir + "/BootSequence.txt" : dir + "/ev.img";
            fs::copy_file(base().image, image);
            const std::string victim = dir + "/victim.txt";
            std::ofstream(victim) << "the user's own file";
            if (attack.plant)
                attack.plant(debugDir, image, victim);
            const std::string imageSha = sha256OfFile(image);

            // The evidence named like a dump is examined from the working directory with plain
            // --debug; the others name the debug directory.
            const std::string where = attack.evidenceIsTheDump ? "cd " + shellQuote(debugDir) + " && " : "";
            const std::string volume = attack.evidenceIsTheDump ? "BootSequence.txt" : shellQuote(image);
            const std::string debug =
                attack.evidenceIsTheDump ? " --debug" : " --debug --debug-dir " + shellQuote(debugDir);
            const std::string command =
                recover ? "recover " + volume + " " + std::to_string(record) + " -o " + shellQuote(dir + "/out.pdf") +
                              debug
                        : "scan " + volume + debug;
            CommandResult r = runCommand(where + "timeout -s KILL 300 " + shellQuote(cliPath()) + " " + command);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(sha256OfFile(image), imageSha);
            EXPECT_EQ(fileText(victim), "the user's own file");
            const std::string dump = debugDir + "/" + attack.dumpName;
            if (attack.evidenceIsTheDump || std::string(attack.name).find("evidence") != std::string::npos) {
                // Refused, with the reason: the name is left as it was.
                EXPECT_NE(r.err.find("it is the examined volume"), std::string::npos) << r.err;
            } else {
                // Replaced: the name holds our dump, a file of its own.
                EXPECT_FALSE(fs::is_symlink(dump));
                EXPECT_EQ(fs::hard_link_count(dump), 1u);
            }
        }
    }
}

TEST(DebugDumps, AFifoUnderTheNameIsRefusedWithoutWaiting) {
    const std::string dir = scratchDirectory();
    const std::string fifo = dir + "/BootSequence.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // Held open for reading here, so that a writer would not wait for one but fill it instead.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    CommandResult r = runCliBounded("scan " + shellQuote(base().image) + " --debug --debug-dir " + shellQuote(dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("it is a FIFO"), std::string::npos) << r.err;
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0); // nothing went into it
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(fs::file_size(dir + "/MFTFirstRecord.txt"), 1024u); // the other dump is written
}

// Run as root for a user (sudo): a dump's name planted by the user as a link to a file of
// root's must not hand that file's contents or ownership over.
TEST(DebugDumps, UnderSudoALinkToARootFileIsNotFollowed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const std::string dir = scratchDirectory();
    const std::string rootFile = scratchDirectory() + "/root-owned";
    std::ofstream(rootFile) << "root's";
    ::chmod(rootFile.c_str(), 0600);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    symlinkTo(rootFile, dir + "/BootSequence.txt");
    CommandResult r = runCommand("cd " + shellQuote(dir) + " && SUDO_UID=65534 SUDO_GID=65534 timeout -s KILL 300 " +
                                 shellQuote(cliPath()) + " scan " + shellQuote(base().image) + " --debug");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fileText(rootFile), "root's");
    struct stat st {};
    ASSERT_EQ(::stat(rootFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The dump the user asked for is theirs.
    ASSERT_EQ(::lstat((dir + "/BootSequence.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST(SmallFiles, GrownOnlyWhileTheNameHoldsTheFileWritten) {
    const std::string dir = scratchDirectory();
    auto held = recovery::Directory::open(dir);
    ASSERT_TRUE(held);
    recovery::OutputGuard guard(base().image);
    const std::vector<std::uint8_t> bytes = {'{', '}', '\n'};
    auto written = recovery::writeSmallFile(guard, *held, "LOG.RTF", bytes);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->bytes, 3u);
    auto again = recovery::reopenSmallFile(*held, "LOG.RTF", written->identity);
    ASSERT_TRUE(again);
    ::close(*again);

    const std::string victim = scratchDirectory() + "/victim";
    std::ofstream(victim) << "x";
    struct Swap {
        const char* name;
        std::function<void(const std::string& at)> swap;
    };
    const Swap swaps[] = {
        {"a link put in its place",
         [&](const std::string& at) {
             fs::remove(at);
             symlinkTo(victim, at);
         }},
        {"a second link to it", [&](const std::string& at) { fs::create_hard_link(at, victim + ".2"); }},
        {"a FIFO put in its place",
         [&](const std::string& at) {
             fs::remove(at);
             ::mkfifo(at.c_str(), 0644);
         }},
        {"another file put in its place",
         [&](const std::string& at) {
             fs::remove(at);
             std::ofstream(at) << "y";
         }},
    };
    for (const Swap& s : swaps) {
        SCOPED_TRACE(s.name);
        fs::remove(dir + "/LOG.RTF");
        fs::remove(victim + ".2");
        auto made = recovery::writeSmallFile(guard, *held, "LOG.RTF", bytes);
        ASSERT_TRUE(made);
        s.swap(dir + "/LOG.RTF");
        auto reopened = recovery::reopenSmallFile(*held, "LOG.RTF", made->identity);
        EXPECT_FALSE(reopened);
        if (reopened)
            ::close(*reopened);
    }
    EXPECT_EQ(fileText(victim), "x");
}

// A FIFO named as the volume: every command that opens it says so at once instead of waiting for
// a writer that never comes.
TEST(FifoInputs, RefusedAsTheVolumeWithoutWaiting) {
    const std::string dir = scratchDirectory();
    const std::string fifo = dir + "/volume.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string volume = shellQuote(fifo);
    for (const std::string& args : {"scan " + volume, "scan --paths " + volume, "info " + volume, "volumes " + volume,
                                    "recover " + volume + " 40 -o " + shellQuote(dir + "/one"),
                                    "recover " + volume + " --all -d " + shellQuote(dir + "/out")}) {
        SCOPED_TRACE(args);
        CommandResult r = runCliBounded(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("it is a FIFO"), std::string::npos) << r.err;
    }
    // IMAGE@N and IMAGE@sN open the same way.
    for (const char* suffix : {"@1", "@s0"}) {
        CommandResult r = runCliBounded("scan " + shellQuote(fifo + suffix));
        EXPECT_EQ(r.status, 1) << r.err;
    }
}

// Where a child process is in its life, from /proc: "S" and the system call it waits in (257 is
// openat), or "running".
std::string waitState(pid_t pid) {
    return fileText("/proc/" + std::to_string(pid) + "/syscall");
}

bool signalPending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::uint64_t pending = 0;
    while (std::getline(status, line))
        if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:"))
            pending |= std::stoull(line.substr(7), nullptr, 16);
    return (pending >> (signal - 1)) & 1;
}

// An interrupt while the work waits in an open that nothing will answer ends the wait: the
// first SIGTERM or SIGINT is not swallowed by the open starting over.
TEST(Interrupts, AnOpenThatWaitsGivesWayToTheFirstSignal) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string fifo = scratchDirectory() + "/nobody-writes";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            cli::catchInterrupts();
            int fd = ::open(fifo.c_str(), O_RDONLY); // waits for a writer
            ::_exit(fd < 0 && errno == EINTR && cli::interrupted() ? cli::kExitInterrupted : 1);
        }
        // Until the child waits in the open (its system call number leads the line).
        while (!waitState(child).starts_with("257 ") && !waitState(child).starts_with("2 "))
            ::usleep(1000);
        ::kill(child, signal);
        int status = 0;
        for (;;) {
            if (::waitpid(child, &status, WNOHANG) == child)
                break;
            // Delivered, and waiting in the open again: the open started over.
            if (!signalPending(child, signal) &&
                (waitState(child).starts_with("257 ") || waitState(child).starts_with("2 "))) {
                int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); // lets it go
                ::waitpid(child, &status, 0);
                if (writer >= 0)
                    ::close(writer);
                ADD_FAILURE() << "the open went on waiting after the signal";
                break;
            }
            ::usleep(1000);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == cli::kExitInterrupted) << status;
    }
}

// A scan whose reader stops reading: its writes wait on a full pipe when the interrupt comes.
// The rows it printed come out whole, none cut short or lost, and it ends with 130 (or 0, with
// every row, when its pass was over before the pipe filled).
TEST(Interrupts, RowsWaitingOnAFullPipeAreNotLost) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096); // the smallest a pipe holds: the scan's rows do not fit
    const std::string image = windowsFixture().image;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(cliPath().c_str(), "vandrel-cli", "scan", image.c_str(), "--quiet", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // Until it waits to write (the write system call, 1, leads the line).
    for (int i = 0; i < 20000 && !waitState(child).starts_with("1 "); ++i)
        ::usleep(1000);
    ASSERT_TRUE(waitState(child).starts_with("1 ")) << "the scan never waited on the pipe";
    ::kill(child, SIGINT);
    ::usleep(100000);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The pass may have ended before the pipe filled: then every row is due, and 0.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    auto rows = lines(out);
    if (WEXITSTATUS(status) == 0)
        EXPECT_EQ(rows.size(), lines(runCli("scan " + shellQuote(image)).out).size());
    else
        EXPECT_EQ(WEXITSTATUS(status), 130);
    ASSERT_GT(rows.size(), 1u);
    const auto columns = std::count(rows.front().begin(), rows.front().end(), '\t');
    for (const std::string& row : rows)
        EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), columns) << row;
    EXPECT_TRUE(out.ends_with("\n"));
}

// ntfs-3g mounts the evidence; the image is renamed afterwards, so the mount table names a path
// that is no longer it. The mount is still known by its daemon's open image.
TEST(FuseMounts, KnownByTheDaemonsOpenFileAfterARename) {
    MountedCopy mounted(base().image);
    if (!mounted.skipReason.empty())
        GTEST_SKIP() << mounted.skipReason;
    const std::string renamed = fs::path(mounted.image).parent_path().string() + "/renamed.img";
    fs::rename(mounted.image, renamed);
    struct RenameBack {
        std::string from, to;
        ~RenameBack() { std::error_code ec; fs::rename(from, to, ec); }
    } back{renamed, mounted.image};
    const std::string imageSha = sha256OfFile(renamed);
    const std::uint64_t record = recordOf("report.pdf");

    auto held = recovery::Directory::open(mounted.mountPoint);
    ASSERT_TRUE(held);
    auto refused = recovery::OutputGuard(renamed).directoryRefusal(*held);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("FUSE filesystem served from the examined volume"), std::string::npos) << *refused;
    // Another image is not what this mount serves.
    EXPECT_FALSE(recovery::OutputGuard(base().image).directoryRefusal(*held));

    CommandResult r = runCliBounded("recover " + shellQuote(renamed) + " " + std::to_string(record) + " -o " +
                                    shellQuote(mounted.mountPoint + "/x.bin"));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("served from the examined volume"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(mounted.mountPoint + "/x.bin"));
    CommandResult all =
        runCliBounded("recover " + shellQuote(renamed) + " --all -d " + shellQuote(mounted.mountPoint + "/out"));
    EXPECT_EQ(all.status, 1) << all.err;
    EXPECT_FALSE(fs::exists(mounted.mountPoint + "/out"));
    CommandResult debug = runCliBounded("scan " + shellQuote(renamed) + " --debug --debug-dir " +
                                        shellQuote(mounted.mountPoint + "/dbg"));
    EXPECT_EQ(debug.status, 1) << debug.err;
    EXPECT_FALSE(fs::exists(mounted.mountPoint + "/dbg"));
    EXPECT_EQ(sha256OfFile(renamed), imageSha);
}

} // namespace
