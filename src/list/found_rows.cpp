// SPDX-License-Identifier: Apache-2.0
#include "list/found_rows.h"

#include "ntfs/format.h"
#include "platform/date_time.h"

#include <algorithm>

namespace vandrel::list {

const Row& titleRow() {
    static const Row kTitles{"Record Location", "File Name", "File Path", "Size (Bytes)", "Creation Date",
                             "Last Change Date"};
    return kTitles;
}

Row rowFromText(std::string_view text) {
    Row row;
    std::size_t column = 0;
    std::size_t start = 0;
    while (start < text.size() && column < kColumns) {
        std::size_t end = text.find_first_of("\r\n", start);
        std::string_view value = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        row[column++] = value.empty() ? std::string(" ") : std::string(value);
        if (end == std::string_view::npos)
            break;
        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
    return row;
}

std::string rowText(const Row& values) {
    std::string text;
    for (std::size_t i = 0; i < kColumns; ++i) {
        if (i > 0)
            text += "\r\n";
        text += values[i];
    }
    return text;
}

FoundRows::FoundRows() {
    reset();
}

void FoundRows::reset() {
    m_rows.assign(1, titleRow());
    m_details.assign(1, RowDetails{});
    m_headerFixed = false;
    if (m_current >= m_rows.size())
        m_current = 0;
}

void FoundRows::appendText(std::string_view text) {
    m_rows.push_back(rowFromText(text));
}

void FoundRows::append(Row cells, RowDetails details) {
    m_details.resize(m_rows.size());
    m_rows.push_back(std::move(cells));
    m_details.push_back(std::move(details));
}

const RowDetails& FoundRows::details(std::size_t index) const {
    static const RowDetails kNone;
    return index < m_details.size() ? m_details[index] : kNone;
}

Row makeRow(const scan::FoundFile& file) {
    Row values{ntfs::locationText(file.location),
               file.name,
               file.path,
               std::to_string(static_cast<std::int64_t>(file.size)),
               platform::formatGeneral(platform::FileTimeToLocalDateTime(file.creationTime)),
               platform::formatGeneral(platform::FileTimeToLocalDateTime(file.changeTime))};
    // The grid takes the values as one text split at its line breaks. Values without a line
    // break, none of them empty, come out of that as they went in: the common case skips it.
    bool plain = std::all_of(values.begin(), values.end(), [](const std::string& v) {
        return !v.empty() && std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n'; });
    });
    return plain ? values : rowFromText(rowText(values));
}

RowDetails rowDetails(const scan::FoundFile& file) {
    return {file.stream, file.reuse ? std::to_string(file.reuse->percent()) + " %" : std::string(),
            scan::pathConfidenceText(file.pathConfidence), file.note};
}

} // namespace vandrel::list
