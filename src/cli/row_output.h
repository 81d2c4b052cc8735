// SPDX-License-Identifier: Apache-2.0
// The scan's rows as scripts read them: TSV with a header, JSON Lines, or a bodyfile that
// The Sleuth Kit's mactime turns into a timeline. Every format gives one line per row whatever a
// name holds, and only valid UTF-8.
#pragma once

#include "scan/found_file.h"

#include <string>
#include <string_view>

namespace vandrel::cli {

enum class RowFormat { Tsv, Json, Body };

struct RowOutput {
    RowFormat format = RowFormat::Tsv;
    std::string volume; // as the scan was given it: the paths it builds start with it
    std::string pathRoot; // what the paths start with instead, when not the volume (a saved scan's)
    const std::string& root() const { return pathRoot.empty() ? volume : pathRoot; }
    bool localTime = false;
};

// The file attribute flags by name, comma-separated ("hidden,system,archive"); unknown bits in hex.
std::string attributeNames(std::uint32_t flags);

// A JSON string literal of UTF-8 text.
std::string jsonString(std::string_view text);

// The header line of the format (TSV only; empty for the others), without its line break.
std::string rowHeader(const RowOutput& output);
// One row, without its line break (a bodyfile gives a file's main stream a second line before it,
// of its $FILE_NAME times).
std::string rowLine(const scan::FoundFile& file, const RowOutput& output);

} // namespace vandrel::cli
