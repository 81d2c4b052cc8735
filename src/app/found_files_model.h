// SPDX-License-Identifier: Apache-2.0
// The grid's rows as a Qt model, so that a million rows scroll without the window copying them.
// Row 0 of the list is the title row: shown as the header when it is fixed (after a scan that
// found something), as an ordinary first row otherwise.
#pragma once

#include "list/found_rows.h"

#include <QAbstractTableModel>

namespace vandrel::app {

class FoundFilesModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit FoundFilesModel(list::FoundRows& rows, QObject* parent = nullptr) : QAbstractTableModel(parent), m_rows(rows) {}

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The six cells, with the share of overwritten clusters shown after the size: the cell a
    // view column shows (not the overwritten one, which comes from the row's details).
    static constexpr int kOverwrittenColumn = 4;
    static std::size_t cellOf(int viewColumn);

    // The list row a view row shows, and back.
    std::size_t listRow(int viewRow) const { return static_cast<std::size_t>(viewRow) + (m_rows.headerFixed() ? 1 : 0); }
    int viewRow(std::size_t listRow) const { return static_cast<int>(listRow) - (m_rows.headerFixed() ? 1 : 0); }

    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    list::FoundRows& m_rows;
};

} // namespace vandrel::app
