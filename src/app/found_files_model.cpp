#include "app/found_files_model.h"

namespace vandrel::app {

int FoundFilesModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid())
        return 0;
    return static_cast<int>(m_rows.rowCount()) - (m_rows.headerFixed() ? 1 : 0);
}

int FoundFilesModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(list::kColumns);
}

QVariant FoundFilesModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    const list::Row& row = m_rows.row(listRow(index.row()));
    return QString::fromStdString(row[static_cast<std::size_t>(index.column())]);
}

QVariant FoundFilesModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section >= static_cast<int>(list::kColumns))
        return {};
    return QString::fromStdString(list::titleRow()[static_cast<std::size_t>(section)]);
}

Qt::ItemFlags FoundFilesModel::flags(const QModelIndex& index) const {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}

} // namespace vandrel::app
