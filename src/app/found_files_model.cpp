// SPDX-License-Identifier: Apache-2.0
#include "app/found_files_model.h"

#include "platform/text.h"

namespace vandrel::app {

int FoundFilesModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    return static_cast<int>(m_rows.rowCount()) - (m_rows.headerFixed() ? 1 : 0);
}

namespace {

constexpr int kPathColumn = 2;
constexpr int kViewColumns = static_cast<int>(list::kColumns) + 1;

} // namespace

std::size_t FoundFilesModel::cellOf(int column) {
    return static_cast<std::size_t>(column < kOverwrittenColumn ? column : column - 1);
}

int FoundFilesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kViewColumns;
}

QVariant FoundFilesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid())
        return {};
    const std::size_t row = listRow(index.row());
    if (row >= m_rows.rowCount())
        return {};
    if (role == Qt::ToolTipRole && index.column() == kPathColumn && row > 0) {
        const list::RowDetails details = m_rows.details(row);
        return QString::fromStdString(
            "Path confidence : " + details.pathConfidence +
            (details.note.empty() ? std::string() : "\n" + platform::controlsAsSymbols(details.note)));
    }
    // Sizes and shares read best right-aligned, digits under digits.
    if (role == Qt::TextAlignmentRole && row > 0 && (index.column() == 3 || index.column() == kOverwrittenColumn))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    // The edit role gives a cell as it is, for copying: the display shows controls as symbols.
    const bool edit = role == Qt::EditRole && row > 0;
    if (!edit && role != Qt::DisplayRole)
        return {};
    // The cells are made from the compact row when they are shown: only the rows on screen are.
    if (index.column() == kOverwrittenColumn)
        return QString::fromStdString(row == 0 ? list::kOverwrittenTitle : m_rows.details(row).overwritten);
    const std::string cell = m_rows.cell(row, cellOf(index.column()));
    // A name may hold line breaks and other controls: each shows as its symbol, on one line.
    return QString::fromStdString(edit ? cell : platform::controlsAsSymbols(cell));
}

QVariant FoundFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= kViewColumns)
        return {};
    if (section == kOverwrittenColumn)
        return QString(list::kOverwrittenTitle);
    return QString::fromStdString(list::titleRow()[cellOf(section)]);
}

Qt::ItemFlags FoundFilesModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace vandrel::app
