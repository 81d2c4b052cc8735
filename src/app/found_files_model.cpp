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
    std::size_t row = listRow(index.row());
    const list::RowDetails& details = m_rows.details(row);
    if (role == Qt::ToolTipRole && index.column() == kPathColumn && row > 0 && !details.pathConfidence.empty())
        return QString::fromStdString(
            "Path confidence : " + details.pathConfidence +
            (details.note.empty() ? std::string() : "\n" + platform::controlsAsSymbols(details.note)));
    // Sizes and shares read best right-aligned, digits under digits.
    if (role == Qt::TextAlignmentRole && row > 0 && (index.column() == 3 || index.column() == kOverwrittenColumn))
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    // The edit role gives a cell as it is, for copying: the display shows controls as symbols.
    if (role == Qt::EditRole && row > 0)
        return index.column() == kOverwrittenColumn ? QString::fromStdString(details.overwritten)
                                                    : QString::fromStdString(m_rows.row(row)[cellOf(index.column())]);
    if (role != Qt::DisplayRole)
        return {};
    if (index.column() == kOverwrittenColumn)
        return QString::fromStdString(row == 0 ? list::kOverwrittenTitle : details.overwritten);
    const list::Row& cells = m_rows.row(row);
    // A name may hold line breaks and other controls: each shows as its symbol, on one line.
    return QString::fromStdString(platform::controlsAsSymbols(cells[cellOf(index.column())]));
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
