// SPDX-License-Identifier: Apache-2.0
#include "recovery/batch.h"

#include "recovery/file_writer.h"
#include "recovery/output_names.h"
#include "recovery/recovery_engine.h"
#include "scan/carving.h"

#include <cerrno>
#include <map>
#include <set>

namespace vandrel::recovery {
namespace {

// Where --all puts each file: directories made step by step from DIR (so no path is too long
// for the system), names that are already taken (by a planted link, an earlier file, or a
// directory the tree needs) moved to "name (2)", "name (3)", ...
class OutputTree {
public:
    OutputTree(Directory root, std::set<std::string> neededDirectories)
        : m_root(std::move(root)), m_needed(std::move(neededDirectories)) {
        m_taken.insert("/" + std::string(kReceiptName));
    }

    // The directory for the logical parts, made as needed (owned by `holder` unless it is DIR
    // itself); its relative path goes to `actual`. Fails with the reason.
    platform::Result<const Directory*> directory(const std::vector<std::string>& parts, std::string& actual,
                                                 Directory& holder) {
        const Directory* current = &m_root;
        std::string logical;
        actual.clear();
        for (const std::string& part : parts) {
            logical += "/" + part;
            auto known = m_actualName.find(logical);
            std::optional<Directory> next;
            if (known != m_actualName.end()) {
                auto opened = Directory::openOrMake(*current, known->second);
                if (!opened)
                    return opened.error();
                next = std::move(*opened);
                actual += "/" + known->second;
            } else {
                for (int n = 1;; ++n) {
                    std::string candidate = n == 1 ? part : numberedName(part, n);
                    if (m_taken.count(actual + "/" + candidate) && n < 10000)
                        continue;
                    auto opened = Directory::openOrMake(*current, candidate);
                    if (opened) {
                        next = std::move(*opened);
                        m_actualName[logical] = candidate;
                        actual += "/" + candidate;
                        break;
                    }
                    if (opened.error().code != EEXIST || n >= 10000)
                        return opened.error();
                }
            }
            holder = std::move(*next);
            current = &holder;
        }
        return current;
    }

    // The n-th name to try for a file in the directory `actual` (relative, "" for the root), skipping
    // names given out already and those of directories the tree needs there.
    std::string fileName(const std::string& actual, const std::string& logical, const std::string& base, int& n) {
        for (;; ++n) {
            std::string candidate = n == 1 ? base : numberedName(base, n);
            if (!m_taken.count(actual + "/" + candidate) && !m_needed.count(logical + "/" + candidate))
                return candidate;
        }
    }

    void take(const std::string& relative) { m_taken.insert(relative); }

private:
    Directory m_root;
    std::set<std::string> m_needed;                  // logical directory paths ("/docs/letters")
    std::map<std::string, std::string> m_actualName; // logical directory path -> name used for it
    std::set<std::string> m_taken;                   // relative paths given out ("/docs/a.txt")
};

} // namespace

BatchSummary recoverFiles(const std::vector<scan::FoundFile>& found, Directory root, const std::string& rootShown,
                          scan::VolumeState& state, scan::ScanReporter& reporter,
                          const BatchOptions& options) {
    std::set<std::string> needed;
    std::vector<std::vector<std::string>> partsOf(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        // A carved file has no directory of its own: it goes with the others of its kind.
        if (found[i].kind == scan::RowKind::Carved)
            partsOf[i] = {"carved", scan::carvedFolder(found[i])};
        else if (options.paths)
            partsOf[i] = directoryParts(found[i].path, state.pathRoot());
        std::string logical;
        for (const std::string& part : partsOf[i]) {
            logical += "/" + part;
            needed.insert(logical);
        }
    }
    OutputTree tree(std::move(root), needed);
    OutputGuard guard(examinedFiles(state));
    BatchSummary summary;
    std::uint64_t bytesTotal = 0, bytesDone = 0;
    for (const scan::FoundFile& f : found)
        bytesTotal += f.size;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const scan::FoundFile& f = found[i];
        if (options.beforeFile && !options.beforeFile(f, i, bytesDone, bytesTotal))
            break;
        ++summary.attempted;
        bytesDone += f.size;
        RecoverOptions recoverOptions;
        recoverOptions.keepPathCache = true;
        recoverOptions.stream = f.stream;
        recoverOptions.listedName = f.name;
        // A lost file was in use or deleted in an MFT the volume no longer has: either is history.
        recoverOptions.inUseToo = options.inUseToo || f.kind == scan::RowKind::Lost;
        if (f.kind == scan::RowKind::Known) {
            // No record says where its contents were: there is nothing to read.
            WriteResult none;
            none.reason = kKnownOnly;
            reporter.Log("Error : " + f.name + " : " + none.reason, platform::Severity::Error);
            ++summary.failed;
            ReceiptEntry entry = makeReceiptEntry(f.location, nullptr, state.pathRoot(), none, "");
            entry.record = f.recordIndex;
            entry.sourcePath = volumeRelativePath(f.path, state.pathRoot(), f.name);
            if (options.receipt && !options.receipt(entry)) {
                summary.receiptLost = true;
                break;
            }
            continue;
        }
        auto file = f.kind == scan::RowKind::Carved ? recoverCarved(f, state, reporter)
                                                    : recoverRecord(f.location, state, reporter, recoverOptions);
        // A lost record's parents are records of its own MFT, which the scan found and today's
        // MFT does not have: the scan's path is the file's.
        if (file && f.kind == scan::RowKind::Lost)
            file->path = f.path;
        WriteResult result;
        std::string relative;
        if (!file) {
            result.reason = "the record could not be recovered (see the log)";
        } else {
            std::string actual;
            Directory holder;
            auto dir = tree.directory(partsOf[i], actual, holder);
            std::string logical;
            for (const std::string& part : partsOf[i])
                logical += "/" + part;
            if (!dir) {
                result.reason = dir.error().message;
                reporter.Log("Error : Unable to make the directory for the file : " + result.reason,
                             platform::Severity::Error);
            } else {
                // A named stream goes beside its file, as name_stream.
                std::string base = safeFileName(file->outputName());
                int n = 1;
                std::string name = tree.fileName(actual, logical, base, n);
                WriteOptions write;
                write.replaceExisting = false;
                write.hash = true;
                write.setModificationTime = true;
                write.guard = &guard;
                write.alternativeName = [&](int) {
                    ++n;
                    return tree.fileName(actual, logical, base, n);
                };
                result = writeRecoveredFileAt(*file, **dir, name, rootShown + actual + "/" + name, state,
                                              reporter, write);
                if (result.ok()) {
                    relative = actual + "/" + result.output;
                    tree.take(relative);
                }
            }
        }
        switch (result.status) {
        case RecoveryStatus::Complete: ++summary.written; break;
        case RecoveryStatus::Incomplete:
        case RecoveryStatus::Overwritten:
        case RecoveryStatus::Unverified: ++summary.incomplete; break;
        case RecoveryStatus::Failed: ++summary.failed; break;
        }
        ReceiptEntry entry = makeReceiptEntry(f.location, file ? &*file : nullptr, state.pathRoot(), result,
                                              relative.empty() ? "" : relative.substr(1));
        if (!file) {
            entry.record = f.recordIndex;
            entry.sourcePath = volumeRelativePath(f.path, state.pathRoot(), f.name);
            entry.size = f.size;
        }
        if (options.receipt && !options.receipt(entry)) {
            summary.receiptLost = true;
            break;
        }
    }
    return summary;
}

} // namespace vandrel::recovery
