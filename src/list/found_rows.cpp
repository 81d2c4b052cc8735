// SPDX-License-Identifier: Apache-2.0
#include "list/found_rows.h"

#include "ntfs/format.h"
#include "platform/date_time.h"

namespace vandrel::list {

const Row& titleRow() {
    static const Row kTitles{"Record Location", "File Name", "File Path", "Size (Bytes)", "Creation Date",
                             "Last Change Date"};
    return kTitles;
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
               platform::formatGeneral(platform::FileTimeToLocalDateTime(file.times.created)),
               platform::formatGeneral(platform::FileTimeToLocalDateTime(file.times.modified))};
    // Each value is a field of its own, whatever it holds; an empty one is stored as a blank.
    for (std::string& value : values)
        if (value.empty())
            value = " ";
    return values;
}

RowDetails rowDetails(const scan::FoundFile& file) {
    return {file.stream, file.reuse ? std::to_string(file.reuse->percent()) + " %" : std::string(),
            scan::pathConfidenceText(file.pathConfidence), file.note};
}

} // namespace vandrel::list
