// SPDX-License-Identifier: Apache-2.0
#include "cli/row_output.h"

#include "ntfs/format.h"
#include "platform/date_time.h"
#include "platform/text.h"
#include "scan/path_resolver.h"

#include <cstdio>
#include <vector>

namespace vandrel::cli {
namespace {

// Each field once, in output order: its name (the TSV header and the JSON key) and its value.
struct Field {
    const char* name;
    enum class Kind { Text, Number, Time, Null } kind;
    std::string value;
};

std::string timeText(std::uint64_t fileTime, bool local) {
    return fileTime == 0 ? std::string() : platform::fileTimeToIso8601(fileTime, local);
}

std::vector<Field> fieldsOf(const scan::FoundFile& f, const RowOutput& o) {
    using K = Field::Kind;
    auto number = [](std::uint64_t n) { return std::to_string(n); };
    auto time = [&](const char* name, std::uint64_t t) {
        return Field{name, t ? K::Time : K::Null, timeText(t, o.localTime)};
    };
    std::vector<Field> fields = {
        {"volume", K::Text, o.volume},
        {"record", K::Number, number(f.recordIndex)},
        {"sequence", K::Number, number(f.sequence)},
        {"location", K::Number, number(f.location)},
        {"name", K::Text, f.name},
        {"stream", K::Text, f.stream},
        {"path", K::Text, scan::volumeRelativeDirectory(f.path, o.volume)},
        {"path_confidence", K::Text, scan::pathConfidenceText(f.pathConfidence)},
        {"size", K::Number, number(f.size)},
        {"allocated", K::Number, number(f.allocatedSize)},
        time("created", f.times.created),
        time("changed", f.times.modified),
        time("mft_changed", f.times.mftChanged),
        time("accessed", f.times.accessed),
        time("fn_created", f.nameTimes.created),
        time("fn_changed", f.nameTimes.modified),
        time("fn_mft_changed", f.nameTimes.mftChanged),
        time("fn_accessed", f.nameTimes.accessed),
        {"attributes", K::Text, attributeNames(f.attributes)},
        {"overwritten_percent", f.reuse ? K::Number : K::Null, f.reuse ? number(f.reuse->percent()) : ""},
        {"clusters", f.reuse ? K::Number : K::Null, f.reuse ? number(f.reuse->clusters) : ""},
        {"reused_clusters", f.reuse ? K::Number : K::Null, f.reuse ? number(f.reuse->reused) : ""},
        {"note", K::Text, f.note},
    };
    return fields;
}

// mactime reads whole seconds since 1970; times before it are 0 there too.
std::string bodyTime(std::uint64_t fileTime) {
    std::int64_t seconds = platform::fileTimeToUnix(fileTime).seconds;
    return std::to_string(fileTime == 0 || seconds < 0 ? 0 : seconds);
}

// A bodyfile separates its fields with "|" and has no quoting: a "|" in a name is escaped.
std::string bodyName(std::string_view text) {
    std::string escaped = platform::escapeControls(text, true);
    std::string out;
    for (char c : escaped)
        out += c == '|' ? std::string("\\x7c") : std::string(1, c);
    return out;
}

// As fls -m gives deleted files: "0|/path/name (deleted)|record-type-n|-/rrwxrwxrwx|0|0|size|atime|
// mtime|ctime|crtime", type 128 for the data, 48 for the "($FILE_NAME)" line of the name's own
// times; the record's sequence number stands in for fls's attribute id.
std::string bodyEntry(const std::string& name, const scan::FoundFile& f, int type, std::uint64_t size,
                      const ntfs::FileTimes& t) {
    return "0|" + bodyName(name) + "|" + std::to_string(f.recordIndex) + "-" + std::to_string(type) + "-" +
           std::to_string(f.sequence) + "|-/rrwxrwxrwx|0|0|" + std::to_string(size) + "|" + bodyTime(t.accessed) + "|" +
           bodyTime(t.modified) + "|" + bodyTime(t.mftChanged) + "|" + bodyTime(t.created);
}

std::string bodyLines(const scan::FoundFile& f, const RowOutput& o) {
    std::string path = scan::volumeRelativeDirectory(f.path, o.volume) + f.name;
    std::string lines = bodyEntry(path + " (deleted)", f, 128, f.size, f.times);
    // The name's times once per file, with its main stream.
    const ntfs::FileTimes& n = f.nameTimes;
    if (f.stream.empty() && (n.created || n.modified || n.mftChanged || n.accessed))
        lines = bodyEntry(path + " ($FILE_NAME) (deleted)", f, 48, 0, n) + "\n" + lines;
    return lines;
}

} // namespace

std::string attributeNames(std::uint32_t flags) {
    static constexpr std::pair<std::uint32_t, const char*> kNames[] = {
        {0x1, "read-only"},       {0x2, "hidden"},       {0x4, "system"},      {0x20, "archive"},
        {0x40, "device"},         {0x80, "normal"},      {0x100, "temporary"}, {0x200, "sparse"},
        {0x400, "reparse-point"}, {0x800, "compressed"}, {0x1000, "offline"},  {0x2000, "not-indexed"},
        {0x4000, "encrypted"},
    };
    std::string out;
    for (const auto& [bit, name] : kNames) {
        if (!(flags & bit))
            continue;
        out += (out.empty() ? "" : ",");
        out += name;
        flags &= ~bit;
    }
    if (flags) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%x", flags);
        out += (out.empty() ? "" : ",") + std::string(hex);
    }
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                out += buffer;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string rowHeader(const RowOutput& output) {
    if (output.format != RowFormat::Tsv)
        return "";
    std::string line;
    for (const Field& field : fieldsOf(scan::FoundFile{}, output))
        line += (line.empty() ? "" : "\t") + std::string(field.name); // names are never empty
    return line;
}

std::string rowLine(const scan::FoundFile& file, const RowOutput& output) {
    if (output.format == RowFormat::Body)
        return bodyLines(file, output);
    std::string line;
    bool json = output.format == RowFormat::Json;
    bool first = true;
    for (const Field& field : fieldsOf(file, output)) {
        if (json) {
            line += (first ? "{" : ",") + jsonString(field.name) + ":";
            switch (field.kind) {
            case Field::Kind::Number: line += field.value; break;
            case Field::Kind::Null: line += "null"; break;
            default: line += jsonString(field.value);
            }
        } else {
            line += (first ? "" : "\t") + platform::escapeControls(field.value, true);
        }
        first = false;
    }
    return json ? line + "}" : line;
}

} // namespace vandrel::cli
