// SPDX-License-Identifier: Apache-2.0
#include "recovery/receipt.h"

#include "platform/sha256.h"
#include "platform/text.h"
#include "recovery/output_file.h"
#include "scan/path_resolver.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace vandrel::recovery {

using nlohmann::json;

ReceiptFile::~ReceiptFile() {
    if (m_file)
        std::fclose(m_file);
}

std::optional<std::string> ReceiptFile::open(const std::string& examinedVolume, const Directory& dir,
                                             const std::string& name, const std::string& shown) {
    if (auto refused = outputRefusal(examinedVolume, dir, name))
        return "the receipt " + shown + " is refused: " + *refused;
    auto file = dir.openAppending(name);
    if (!file)
        return "cannot open the receipt " + shown + ": " + file.error().message;
    m_file = *file;
    m_shown = shown;
    return std::nullopt;
}

std::optional<std::string> ReceiptFile::add(const ReceiptEntry& entry) {
    if (!m_file)
        return std::nullopt;
    std::string line = receiptLine(entry) + "\n";
    if (std::fputs(line.c_str(), m_file) < 0 || std::fflush(m_file) != 0)
        return "cannot write the receipt " + m_shown + ": " + std::strerror(errno);
    return std::nullopt;
}

std::string volumeRelativePath(const std::string& listedPath, const std::string& drive, const std::string& name) {
    return scan::volumeRelativeDirectory(listedPath, drive) + name;
}

ReceiptEntry makeReceiptEntry(std::uint64_t location, const RecoveredFile* file, const std::string& drive,
                              const WriteResult& result, const std::string& output) {
    ReceiptEntry e;
    e.location = location;
    if (file) {
        e.record = file->recordIndex;
        e.sourcePath = volumeRelativePath(file->path, drive, file->name);
        e.size = file->size;
    }
    e.output = output;
    e.bytesRead = result.bytesRead;
    e.sparseBytes = result.sparseBytes;
    for (const ntfs::StreamExtent& gap : result.missing)
        e.missing.emplace_back(gap.offset, gap.length);
    for (const ntfs::StreamExtent& reused : result.overwritten)
        e.overwritten.emplace_back(reused.offset, reused.length);
    e.sha256 = result.sha256;
    e.status = statusText(result.status);
    e.reason = result.reason;
    return e;
}

std::string receiptLine(const ReceiptEntry& e) {
    json j;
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

platform::Result<std::vector<ReceiptEntry>> readReceipt(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path)); // UTF-8 on Windows too
    if (!in)
        return platform::Error{errno, "cannot open " + path + ": " + std::strerror(errno)};
    std::vector<ReceiptEntry> entries;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.empty())
            continue;
        try {
            json j = json::parse(line);
            ReceiptEntry e;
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
            for (const json& range : j.value("overwritten", json::array()))
                e.overwritten.emplace_back(range.at(0).get<std::uint64_t>(), range.at(1).get<std::uint64_t>());
            e.sha256 = j.at("sha256").get<std::string>();
            e.status = j.at("status").get<std::string>();
            e.reason = j.at("reason").get<std::string>();
            entries.push_back(std::move(e));
        } catch (const json::exception& ex) {
            return platform::Error{0,
                                   path + " line " + std::to_string(number) + " is not a receipt entry: " + ex.what()};
        }
    }
    return entries;
}

platform::Result<VerifyReport> verifyDirectory(const std::string& directory) {
    auto entries = readReceipt(directory + "/" + kReceiptName);
    if (!entries)
        return entries.error();
    auto root = Directory::open(directory);
    if (!root)
        return root.error();
    VerifyReport report;
    for (const ReceiptEntry& e : *entries) {
        if (e.status == "failed" || e.output.empty() || e.sha256.empty())
            continue;
        ++report.checked;
        // Opened one component at a time, following no link, so that a receipt cannot be made to
        // hash files outside its directory.
        auto fd = root->openInside(e.output);
        if (!fd) {
            report.problems.push_back(
                {e, fd.error().code == ENOENT ? "missing" : "cannot open: " + fd.error().message});
            continue;
        }
        int error = 0;
        std::string digest = platform::sha256OfFile(*fd, error);
        ::close(*fd);
        if (digest.empty())
            report.problems.push_back({e, std::string("cannot read: ") + std::strerror(error)});
        else if (digest != e.sha256)
            report.problems.push_back({e, "changed"});
    }
    return report;
}

} // namespace vandrel::recovery
