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
// a link), each entry flushed as it is added, so that a batch cut short still has the receipts
// of what it wrote. Errors name the file as `shown` and give the system's reason.
class ReceiptFile {
public:
    ReceiptFile() = default;
    ReceiptFile(const ReceiptFile&) = delete;
    ReceiptFile& operator=(const ReceiptFile&) = delete;
    ~ReceiptFile();
    std::optional<std::string> open(const std::string& examinedVolume, const Directory& dir, const std::string& name,
                                    const std::string& shown);
    // Nothing is written, and nothing fails, while no file is open.
    std::optional<std::string> add(const ReceiptEntry& entry);

private:
    std::FILE* m_file = nullptr;
    std::string m_shown;
};

// Every entry of a receipt file; a line that is not a receipt object is an error naming it.
platform::Result<std::vector<ReceiptEntry>> readReceipt(const std::string& path);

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
