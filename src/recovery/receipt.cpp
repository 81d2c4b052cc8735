// SPDX-License-Identifier: Apache-2.0
#include "recovery/receipt.h"

#include "platform/files.h"
#include "platform/digest.h"
#include "platform/text.h"
#include "recovery/output_file.h"
#include "scan/path_resolver.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#else
#include <sys/file.h>
#endif

namespace vandrel::recovery {

using nlohmann::json;

namespace {

// `count` bytes at `offset`, or fewer at the end; -1 with errno on a failure.
long long readAt(int fd, char* buffer, std::size_t count, std::uint64_t offset) {
#ifdef _WIN32
    // This moves the descriptor's position, unlike the positioned read below. Callers pass an
    // absolute offset each time, so nothing may depend on where an earlier read left off.
    if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0)
        return -1;
    return _read(fd, buffer, static_cast<unsigned>(count));
#else
    ssize_t got;
    // A signal can interrupt the call before any byte arrives; without the retry that would be
    // reported as a failed read.
    do
        got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    while (got < 0 && errno == EINTR);
    return got;
#endif
}

// Reads a receipt line by line, each at most kMaxReceiptLine long.
class LineReader {
public:
    LineReader(int fd, std::string shown) : m_fd(fd), m_shown(std::move(shown)) {}

    // The next line without its newline (the last may have none); nothing at the end; an error
    // for a line too long or a read that fails.
    platform::Result<std::optional<std::string>> next() {
        std::string line;
        for (;;) {
            // One chunk usually holds several lines, so the search starts past those already
            // handed out. On the first call the buffer is empty and nothing is found.
            const std::size_t newline = m_buffer.find('\n', m_used);
            if (newline != std::string::npos) {
                // `line` may already hold the start from earlier chunks. For a first line of
                // 70,000 bytes, 65,536 come from the first chunk and 4,464 from the second, and
                // m_used becomes 4,465, just past the newline.
                line.append(m_buffer, m_used, newline - m_used);
                m_used = newline + 1;
                // The last piece can push a line over the limit even though the check after the
                // previous chunk passed.
                if (line.size() > kMaxReceiptLine)
                    return tooLong();
                return std::optional<std::string>(std::move(line));
            }
            // No newline is left in the buffer, so its tail moves into `line` before the buffer is
            // refilled.
            line.append(m_buffer, m_used, std::string::npos);
            m_buffer.clear();
            m_used = 0;
            // Checking before each further read bounds the memory: `line` can exceed the limit by
            // less than one chunk before it is refused.
            if (line.size() > kMaxReceiptLine)
                return tooLong();
            m_buffer.resize(kChunk);
            long long got = readAt(m_fd, m_buffer.data(), kChunk, m_offset);
            if (got < 0) {
                // errno is copied first, since building the message may change it.
                int code = errno;
                return platform::Error{code, "cannot read " + m_shown + " at byte " + std::to_string(m_offset) +
                                                 ": " + std::strerror(code), platform::ErrorKind::Output};
            }
            m_buffer.resize(static_cast<std::size_t>(got));
            m_offset += static_cast<std::uint64_t>(got);
            // At the end of the file, text after the last newline is still a line. The following
            // call reads 0 bytes again with `line` empty and returns the empty optional, which is
            // distinct from the empty string of a blank line.
            if (got == 0) {
                if (line.empty())
                    return std::optional<std::string>();
                return std::optional<std::string>(std::move(line));
            }
        }
    }
    std::size_t number() const { return m_number; }
    // next() does not advance the number itself: the caller does so once it is done with a line,
    // so that errors about that line, from here or from the caller, carry the same number.
    void counted() { ++m_number; }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    platform::Error tooLong() const {
        return platform::Error{EFBIG, m_shown + " line " + std::to_string(m_number) +
                                          " is longer than a receipt entry can be (over " +
                                          std::to_string(kMaxReceiptLine) + " bytes)", platform::ErrorKind::Output};
    }
    int m_fd;
    std::string m_shown;
    std::string m_buffer;
    std::size_t m_used = 0;
    std::uint64_t m_offset = 0;
    std::size_t m_number = 1;
};

// Turns one line back into an entry. A syntax error, an absent required key or a value of the
// wrong type throws inside and comes out as nullopt with `problem` set; keys not read here are
// ignored.
std::optional<ReceiptEntry> parseEntry(const std::string& line, std::string& problem) {
    try {
        json j = json::parse(line);
        ReceiptEntry e;
        // The key must be present, but null is accepted and leaves `record` empty: the file was
        // located without a record number.
        if (!j.at("record").is_null())
            e.record = j.at("record").get<std::uint64_t>();
        e.location = j.at("location").get<std::uint64_t>();
        e.sourcePath = j.at("source_path").get<std::string>();
        e.output = j.at("output").get<std::string>();
        e.size = j.at("size").get<std::uint64_t>();
        e.bytesRead = j.at("bytes_read").get<std::uint64_t>();
        e.sparseBytes = j.at("sparse_bytes").get<std::uint64_t>();
        for (const json& range : j.at("missing"))
            e.missing.emplace_back(range.at(0).get<std::uint64_t>(), range.at(1).get<std::uint64_t>());
        // Unlike the other keys this one is optional: a line without it reads as having no
        // overwritten ranges.
        for (const json& range : j.value("overwritten", json::array()))
            e.overwritten.emplace_back(range.at(0).get<std::uint64_t>(), range.at(1).get<std::uint64_t>());
        e.sha256 = j.at("sha256").get<std::string>();
        e.status = j.at("status").get<std::string>();
        e.reason = j.at("reason").get<std::string>();
        return e;
    } catch (const json::exception& ex) {
        problem = ex.what();
        return std::nullopt;
    }
}

} // namespace

ReceiptFile::~ReceiptFile() {
    if (m_fd >= 0)
        platform::closeDescriptor(m_fd);
}

std::optional<std::string> ReceiptFile::open(const std::vector<std::string>& examinedFiles, const Directory& dir,
                                             const std::string& name, const std::string& shown) {
    // Asked before anything is opened, so a refused name is never opened for appending.
    if (auto refused = OutputGuard(examinedFiles).refusal(dir, name))
        return "the receipt " + shown + " is refused: " + *refused;
    auto fd = dir.openAppending(name);
    if (!fd)
        return "cannot open the receipt " + shown + ": " + fd.error().message;
    // Lines are added only to a receipt: a file that is something else, put under the name by
    // whoever may write in the directory, is left as it is.
    LineReader reader(*fd, shown);
    // Only the first line is examined. An empty file passes, because next() then yields no line; a
    // read error, an overlong line or a blank first line does not.
    auto first = reader.next();
    std::string problem;
    if (!first || (*first && !parseEntry(**first, problem))) {
        platform::closeDescriptor(*fd);
        return "the receipt " + shown + " is refused: " +
               (first ? "it is not empty and not a receipt (its first line is not a receipt entry)"
                      : first.error().message);
    }
    // Stored only after the checks have passed, so a refused receipt leaves the object closed and
    // add() does nothing.
    m_fd = *fd;
    m_shown = shown;
    return std::nullopt;
}

std::optional<std::string> ReceiptFile::add(const ReceiptEntry& entry) {
    if (m_fd < 0)
        return std::nullopt;
    std::string line = receiptLine(entry) + "\n";
    // The newline counts towards the limit here but not in LineReader, so a line that passes this
    // check is short enough to be read back.
    if (line.size() > kMaxReceiptLine)
        return "cannot write the receipt " + m_shown + ": the entry for " + entry.output + " is longer than " +
               std::to_string(kMaxReceiptLine) + " bytes";
#ifndef _WIN32
    // Held across the whole line: other runs appending to the same receipt wait for it. (On
    // Windows the receipt is not shared for writing at all.)
    int locked;
    do
        locked = ::flock(m_fd, LOCK_EX);
    while (locked != 0 && errno == EINTR);
    // The size is taken under the lock, after any wait, so it includes the lines other runs added
    // meanwhile. Taken earlier, it could make the truncation below remove their entries.
    struct stat before {};
    const bool sized = ::fstat(m_fd, &before) == 0;
#endif
    std::size_t done = 0;
    int code = 0;
    while (done < line.size()) {
        // A write may take only part of the line: if 300 of 500 bytes go out, the next turn writes
        // the remaining 200 from offset 300.
        auto wrote = ::write(m_fd, line.data() + done, static_cast<unsigned>(line.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so EIO stands in for it; treating it as progress would loop
        // forever.
        if (wrote <= 0) {
            code = wrote < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(wrote);
    }
#ifndef _WIN32
    // A line cut short by a full disk is taken back, so that the next line, this run's or
    // another's, does not run on from it.
    if (code != 0 && done > 0 && sized)
        (void)::ftruncate(m_fd, before.st_size);
    // Released only after the truncation, so that no other run appends behind the partial line and
    // loses its entry with it. The error was saved in `code`, which these calls cannot change.
    if (locked == 0)
        ::flock(m_fd, LOCK_UN);
#endif
    if (code != 0)
        return "cannot write the receipt " + m_shown + ": " + std::strerror(code);
    return std::nullopt;
}

// The name is appended without a separator, so the directory part has to end in "/" already.
std::string volumeRelativePath(const std::string& listedPath, const std::string& drive, const std::string& name) {
    return scan::volumeRelativeDirectory(listedPath, drive) + name;
}

ReceiptEntry makeReceiptEntry(std::uint64_t location, const RecoveredFile* file, const std::string& drive,
                              const WriteResult& result, const std::string& output) {
    ReceiptEntry e;
    e.location = location;
    // Without a description the entry keeps only its location: `record` stays empty, the source
    // path is empty and the size is 0.
    if (file) {
        e.record = file->recordIndex;
        e.sourcePath = volumeRelativePath(file->path, drive, file->name);
        e.size = file->size;
    }
    e.output = output;
    e.bytesRead = result.bytesRead;
    e.sparseBytes = result.sparseBytes;
    // A line verify can read: past kMaxReceiptRanges the ranges are counted, not listed.
    for (const ntfs::StreamExtent& gap : result.missing)
        if (e.missing.size() < kMaxReceiptRanges)
            e.missing.emplace_back(gap.offset, gap.length);
    // Both lists share one limit and missing ranges go first: 99,999 missing ranges leave room for
    // one overwritten range, 100,000 for none.
    for (const ntfs::StreamExtent& reused : result.overwritten)
        if (e.missing.size() + e.overwritten.size() < kMaxReceiptRanges)
            e.overwritten.emplace_back(reused.offset, reused.length);
    e.sha256 = result.sha256;
    e.status = statusText(result.status);
    e.reason = result.reason;
    // True only when ranges were left out. With 120,000 missing and 5 overwritten, the reason ends
    // by saying that 100,000 of 120,000 and 0 of 5 are listed.
    if (e.missing.size() < result.missing.size() || e.overwritten.size() < result.overwritten.size())
        e.reason += " (the receipt lists " + std::to_string(e.missing.size()) + " of " +
                    std::to_string(result.missing.size()) + " missing and " + std::to_string(e.overwritten.size()) +
                    " of " + std::to_string(result.overwritten.size()) + " overwritten ranges)";
    return e;
}

// The counterpart of parseEntry: a key renamed or dropped here makes new receipts unreadable
// there, unless both change together.
std::string receiptLine(const ReceiptEntry& e) {
    json j;
    // Written as null rather than left out, because parseEntry requires the key.
    j["record"] = e.record ? json(*e.record) : json(nullptr);
    j["location"] = e.location;
    j["source_path"] = e.sourcePath;
    j["output"] = e.output;
    j["size"] = e.size;
    j["bytes_read"] = e.bytesRead;
    j["sparse_bytes"] = e.sparseBytes;
    json missing = json::array();
    for (const auto& [offset, length] : e.missing)
        missing.push_back(json::array({offset, length}));
    j["missing"] = missing;
    json overwritten = json::array();
    for (const auto& [offset, length] : e.overwritten)
        overwritten.push_back(json::array({offset, length}));
    j["overwritten"] = overwritten;
    j["sha256"] = e.sha256;
    j["status"] = e.status;
    j["reason"] = e.reason;
    // Names from a damaged volume need not be valid UTF-8; the receipt stays valid JSON, and a
    // name that would reorder what a terminal shows is kept exactly, as escapes.
    return platform::escapeUnseenInJson(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

// All or nothing: the first bad line discards the entries read before it. The descriptor stays
// open, and closing it is left to the caller.
platform::Result<std::vector<ReceiptEntry>> readReceipt(int fd, const std::string& shown) {
    LineReader reader(fd, shown);
    std::vector<ReceiptEntry> entries;
    // The step also runs on `continue`, so blank lines are counted and the number in an error
    // matches the line in the file.
    for (;; reader.counted()) {
        auto line = reader.next();
        if (!line)
            return line.error();
        if (!*line)
            return entries;
        if ((*line)->empty())
            continue;
        std::string problem;
        auto entry = parseEntry(**line, problem);
        if (!entry)
            return platform::Error{0, shown + " line " + std::to_string(reader.number()) +
                                          " is not a receipt entry: " + problem, platform::ErrorKind::Output};
        entries.push_back(std::move(*entry));
    }
}

namespace {

// The receipt in `dir`, as a regular file under its own name; the error says why not.
platform::Result<int> openReceipt(const Directory& dir, const std::string& name, const std::string& shown) {
    auto fd = dir.openInside(name);
    if (fd)
        return fd;
    // ELOOP is what opening a symbolic link gives when links are not followed; the system's own
    // text speaks of too many levels, hence the added explanation.
    std::string why = fd.error().code == ELOOP ? " (it is a symbolic link, which is not followed)" : "";
    return platform::Error{fd.error().code, "cannot open " + shown + ": " + fd.error().message + why, platform::ErrorKind::Output};
}

} // namespace

platform::Result<std::vector<ReceiptEntry>> readReceipt(const std::string& path) {
    auto [directory, name] = splitOutputPath(path);
    auto dir = Directory::open(directory);
    if (!dir)
        return dir.error();
    auto fd = openReceipt(*dir, name, path);
    if (!fd)
        return fd.error();
    auto entries = readReceipt(*fd, path);
    // Closed before the result is looked at, so a failed read does not leak the descriptor.
    platform::closeDescriptor(*fd);
    return entries;
}

platform::Result<VerifyReport> verifyDirectory(const std::string& directory) {
    const std::string shown = directory + "/" + kReceiptName;
    auto root = Directory::open(directory);
    if (!root)
        return platform::Error{root.error().code, "cannot open " + shown + ": " + std::strerror(root.error().code), platform::ErrorKind::Output};
    auto receipt = openReceipt(*root, kReceiptName, shown);
    if (!receipt)
        return receipt.error();
    auto entries = readReceipt(*receipt, shown);
    platform::closeDescriptor(*receipt);
    if (!entries)
        return entries.error();
    VerifyReport report;
    // Entries are checked independently. If two name the same output with different digests, at
    // least one of them is reported as changed.
    for (const ReceiptEntry& e : *entries) {
        // Such entries have no written content to compare, and they are left out of `checked` too.
        if (e.status == "failed" || e.output.empty() || e.sha256.empty())
            continue;
        // Counted before the file is opened, so missing and unreadable files are included in the
        // total.
        ++report.checked;
        // Opened one component at a time, following no link, so that a receipt cannot be made to
        // hash files outside its directory.
        auto fd = root->openInside(e.output);
        if (!fd) {
            // A file that cannot be opened becomes a finding, not an error, and the remaining
            // entries are still checked.
            report.problems.push_back(
                {e, fd.error().code == ENOENT ? "missing" : "cannot open: " + fd.error().message});
            continue;
        }
        int error = 0;
        std::string digest = platform::sha256OfFile(*fd, error);
        platform::closeDescriptor(*fd);
        // An empty digest means the read failed, with the cause in `error`. It is tested first, as
        // it would otherwise be taken for changed content.
        if (digest.empty())
            report.problems.push_back({e, std::string("cannot read: ") + std::strerror(error)});
        else if (digest != e.sha256)
            report.problems.push_back({e, "changed"});
    }
    // Success here means only that the receipt could be read; whether the files match is told by
    // `problems` being empty.
    return report;
}

} // namespace vandrel::recovery
