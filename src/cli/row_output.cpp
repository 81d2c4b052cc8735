// SPDX-License-Identifier: Apache-2.0
#include "cli/row_output.h"

#include "ntfs/format.h"
#include "platform/date_time.h"
#include "platform/text.h"
#include "scan/path_resolver.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace vandrel::cli {
namespace {

// Text from the volume is escaped; numbers, times and the program's own words need not be.
enum class Kind { Text, Plain, Number, Null };

// Each field once, in output order, handed to `sink(name, kind, value)`: the TSV header and the
// JSON keys are the names. A scan prints millions of these, so values are views where they can be.
template <class Sink>
void forEachField(const scan::FoundFile& f, const RowOutput& o, Sink&& sink) {
    char buffer[24];
    auto number = [&](const char* name, std::uint64_t n) {
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, n);
        (void)error;
        sink(name, Kind::Number, std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
    };
    // A file's eight times are often one: each distinct one is formatted once.
    std::uint64_t lastTime = 0;
    std::string lastText;
    auto time = [&](const char* name, std::uint64_t t) {
        if (t == 0) {
            sink(name, Kind::Null, std::string_view());
            return;
        }
        if (t != lastTime) {
            lastTime = t;
            lastText = platform::fileTimeToIso8601(t, o.localTime);
        }
        sink(name, Kind::Plain, std::string_view(lastText));
    };
    auto optional = [&](const char* name, bool known, std::uint64_t n) {
        if (known)
            number(name, n);
        else
            sink(name, Kind::Null, std::string_view());
    };
    sink("volume", Kind::Text, std::string_view(o.volume));
    // A carved file has no record: its location is its first byte's.
    optional("record", f.kind != scan::RowKind::Carved, f.recordIndex);
    optional("sequence", f.kind != scan::RowKind::Carved, f.sequence);
    number("location", f.location);
    sink("name", Kind::Text, std::string_view(f.name));
    sink("stream", Kind::Text, std::string_view(f.stream));
    sink("path", Kind::Text, std::string_view(scan::volumeRelativeDirectory(f.path, o.root())));
    sink("path_confidence", Kind::Plain, std::string_view(scan::pathConfidenceText(f.pathConfidence)));
    number("size", f.size);
    number("allocated", f.allocatedSize);
    time("created", f.times.created);
    time("changed", f.times.modified);
    time("mft_changed", f.times.mftChanged);
    time("accessed", f.times.accessed);
    time("fn_created", f.nameTimes.created);
    time("fn_changed", f.nameTimes.modified);
    time("fn_mft_changed", f.nameTimes.mftChanged);
    time("fn_accessed", f.nameTimes.accessed);
    sink("attributes", Kind::Plain, std::string_view(attributeNames(f.attributes)));
    optional("overwritten_percent", f.reuse.has_value(), f.reuse ? f.reuse->percent() : 0);
    optional("clusters", f.reuse.has_value(), f.reuse ? f.reuse->clusters : 0);
    optional("reused_clusters", f.reuse.has_value(), f.reuse ? f.reuse->reused : 0);
    sink("note", Kind::Text, std::string_view(f.note));
    sink("kind", Kind::Plain, std::string_view(scan::rowKindText(f.kind)));
    time("deleted", f.deletedTime);
    // Of a carved file: "whole" when its structure's end was found and its checks held, else
    // "cut short"; empty for the other kinds.
    sink("carved", Kind::Plain, std::string_view(!f.carved ? "" : f.carved->whole ? "whole" : "cut short"));
}

void appendJsonString(std::string& out, std::string_view text);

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
    std::string path = scan::volumeRelativeDirectory(f.path, o.root()) + f.name;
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

namespace {

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs that need no escape are appended whole.
        std::size_t run = i;
        while (run < text.size()) {
            unsigned char c = static_cast<unsigned char>(text[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\')
                break;
            ++run;
        }
        out.append(text.data() + i, run - i);
        if (run == text.size())
            break;
        unsigned char c = static_cast<unsigned char>(text[run]);
        if (c >= 0x80) {
            const platform::Utf8Sequence sequence = platform::decodeUtf8At(text, run);
            char buffer[8];
            if (sequence.length == 0) {
                // JSON holds only UTF-8: a byte that is not (in an argument) stands as U+FFFD.
                out += "\\ufffd";
                i = run + 1;
            } else if (sequence.codePoint <= 0x9F || platform::reordersText(sequence.codePoint)) {
                // Valid JSON as they are, but terminals obey the C1 controls, and the others
                // reorder what is shown around them.
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(sequence.codePoint));
                out += buffer;
                i = run + sequence.length;
            } else {
                out.append(text.data() + run, sequence.length);
                i = run + sequence.length;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        }
        }
        i = run + 1;
    }
    out += '"';
}

} // namespace

std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

std::string rowHeader(const RowOutput& output) {
    if (output.format != RowFormat::Tsv)
        return "";
    std::string line;
    forEachField(scan::FoundFile{}, output, [&](const char* name, Kind, std::string_view) {
        line += (line.empty() ? "" : "\t");
        line += name;
    });
    return line;
}

std::string rowLine(const scan::FoundFile& file, const RowOutput& output) {
    if (output.format == RowFormat::Body)
        return bodyLines(file, output);
    std::string line;
    line.reserve(512);
    bool first = true;
    if (output.format == RowFormat::Json) {
        forEachField(file, output, [&](const char* name, Kind kind, std::string_view value) {
            line += first ? "{\"" : ",\"";
            line += name;
            line += "\":";
            if (kind == Kind::Number)
                line += value;
            else if (kind == Kind::Null)
                line += "null";
            else if (kind == Kind::Plain)
                (line += '"').append(value) += '"';
            else
                appendJsonString(line, value);
            first = false;
        });
        return line + "}";
    }
    forEachField(file, output, [&](const char*, Kind kind, std::string_view value) {
        if (!first)
            line += '\t';
        if (kind == Kind::Text)
            platform::appendEscapedControls(line, value, true);
        else
            line += value;
        first = false;
    });
    return line;
}

} // namespace vandrel::cli
