// SPDX-License-Identifier: Apache-2.0
// TFileDetailsForm: the modal dialog shown before a recovered file is saved: its type's icon
// and name, size, times, directory path and record location, "Recover" and "Cancel".
#pragma once

#include "recovery/recovery_engine.h"

#include <QDialog>
#include <QIcon>

class QLabel;
class QPushButton;
class QFrame;

namespace vandrel::app {

struct FileTypeInfo {
    QIcon icon;
    QString typeName; // empty when nothing is known of the extension
};

// The icon and type name of an extension, from the shared MIME database and the icon theme.
// An extension without its dot gets one; the empty extension is looked up as ".".
FileTypeInfo GetIconIndex(const QString& extension);

class TFileDetailsForm : public QDialog {
    Q_OBJECT
public:
    explicit TFileDetailsForm(QWidget* parent = nullptr);
    // Fills the labels and the icon with what the recovery found of the file.
    void describe(const recovery::RecoveredFile& file);

    QLabel* IconImg;
    QLabel* FileNameLbl;
    QLabel* FileTypeLbl;
    QLabel* SizeLbl;
    QFrame* Bevel1;
    QLabel* CreationTimeLbl;
    QLabel* ChangeTimeLbl;
    QLabel* FilePathLbl;
    QLabel* RecordLocationLbl;
    QFrame* Bevel2;
    QPushButton* CancelBtn;
    QPushButton* RecoverBtn;

protected:
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace vandrel::app
