// SPDX-License-Identifier: Apache-2.0
// Receipts: one JSON object per recovered file, saying where it came from, where it went, what
// each byte of it is and the SHA-256 of what was written; and their verification, which tells
// whether the files written still hold what the receipt says.
#pragma once

#include "platform/result.h"
#include "recovery/file_writer.h"
#include "recovery/output_file.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::recovery {

inline constexpr const char* kReceiptName = "recovery-receipt.jsonl";

// How long a receipt line can be. Its two paths hold at most 32,767 UTF-16 units each (the
// longest path NTFS allows, and the most the path rebuilding gives), 6 bytes each at worst as
// JSON (a control character escaped), plus an output name's " (n)" suffixes and a reason that may name a file: under
// 1 MiB together. The ranges are what can grow: a file of a dying disk can have a missing range
// every other sector, so an entry lists at most kMaxReceiptRanges of them (44 bytes at most each)
// and its reason says how many there were. Anything longer was not written by a recovery, and
// `verify` refuses it rather than reading it into memory.
inline constexpr std::size_t kMaxReceiptRanges = 100000;
inline constexpr std::size_t kMaxReceiptLine = 8u << 20;

struct ReceiptEntry {
    std::optional<std::uint64_t> record;
    std::uint64_t location = 0;
    std::string sourcePath; // on the volume, "/" separated from its root ("*" for unknown parts)
    std::string output;     // relative to the receipt's directory ("/" separated), or as given
    std::uint64_t size = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t sparseBytes = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;     // offset, length
    std::vector<std::pair<std::uint64_t, std::uint64_t>> overwritten; // read, but from reused clusters
    std::string sha256;
    std::string status; // complete, incomplete, overwritten, failed
    std::string reason;
};

// The entry for a file the recovery described (or, without one, only located) and its write.
ReceiptEntry makeReceiptEntry(std::uint64_t location, const RecoveredFile* file, const std::string& drive,
                              const WriteResult& result, const std::string& output);

// "D:\docs\" + "a.txt" seen from the volume's root: "/docs/a.txt".
std::string volumeRelativePath(const std::string& listedPath, const std::string& drive, const std::string& name);

std::string receiptLine(const ReceiptEntry& entry); // one line of JSON, without its newline

// A receipt file being written: opened for appending (never the examined volume, never through
// a link, never a file with other names, never a file that is not empty or a receipt already),
// each entry written as it is added, so that a batch cut short still has the receipts of what it
// wrote. Each line goes in one write under an exclusive lock, so that runs appending to one
// receipt at once never mix their lines. Errors name the file as `shown` and give the system's
// reason.
class ReceiptFile {
public:
    ReceiptFile() = default;
    ReceiptFile(const ReceiptFile&) = delete;
    ReceiptFile& operator=(const ReceiptFile&) = delete;
    ~ReceiptFile();
    // `examinedFiles`: every file the examined volume is read from, where no receipt may go.
    std::optional<std::string> open(const std::vector<std::string>& examinedFiles, const Directory& dir,
                                    const std::string& name, const std::string& shown);
    // Nothing is written, and nothing fails, while no file is open.
    std::optional<std::string> add(const ReceiptEntry& entry);

private:
    int m_fd = -1;
    std::string m_shown;
};

// Every entry of a receipt file (opened following no link in its last component, never
// blocking on a FIFO, a regular file only); a line that is not a receipt object, one longer than
// kMaxReceiptLine and a read that fails are errors naming it, never the end of the receipt.
platform::Result<std::vector<ReceiptEntry>> readReceipt(const std::string& path);
// The same from an open descriptor, read from its start; `shown` names it in errors.
platform::Result<std::vector<ReceiptEntry>> readReceipt(int fd, const std::string& shown);

struct VerifyProblem {
    ReceiptEntry entry;
    std::string problem; // "missing", "changed", or why it could not be read
};

// Re-hashes every written file the receipt in `directory` names.
struct VerifyReport {
    std::size_t checked = 0;
    std::vector<VerifyProblem> problems;
};
platform::Result<VerifyReport> verifyDirectory(const std::string& directory);

} // namespace vandrel::recovery
