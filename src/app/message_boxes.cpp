// SPDX-License-Identifier: Apache-2.0
#include "app/message_boxes.h"

#include <QFileDialog>
#include <QMessageBox>

namespace vandrel::app {

const char* boxCaption(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Error: return "Error";
    case BoxIcon::Warning: return "Warning";
    case BoxIcon::Information: break;
    }
    return "Information";
}

BoxIcon iconOf(platform::Severity severity) {
    switch (severity) {
    case platform::Severity::Error: return BoxIcon::Error;
    case platform::Severity::Warning: return BoxIcon::Warning;
    default: return BoxIcon::Information;
    }
}

static QMessageBox::Icon qtIcon(BoxIcon icon) {
    switch (icon) {
    case BoxIcon::Error: return QMessageBox::Critical;
    case BoxIcon::Warning: return QMessageBox::Warning;
    case BoxIcon::Information: break;
    }
    return QMessageBox::Information;
}

static QString plain(const QString& text) {
    QString out = text;
    out.replace("\r\n", "\n");
    return out;
}

void QtMessageBoxes::show(QWidget* owner, BoxIcon icon, const QString& text) {
    QMessageBox box(qtIcon(icon), boxCaption(icon), plain(text), QMessageBox::Ok, owner);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

bool QtMessageBoxes::ask(QWidget* owner, BoxIcon icon, const QString& text) {
    QMessageBox box(qtIcon(icon), boxCaption(icon), plain(text), QMessageBox::Yes | QMessageBox::No, owner);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    return box.exec() == QMessageBox::Yes;
}

QString QtSaveDialog::ask(QWidget* owner, const QString& presetName) {
    // No filter and no default extension. The dialog asks before an existing file is replaced:
    // replacing one silently could destroy what the user meant to keep.
    return QFileDialog::getSaveFileName(owner, QString(), presetName);
}

QString QtSaveDialog::askDirectory(QWidget* owner) {
    return QFileDialog::getExistingDirectory(owner, "Recover the selected files into");
}

} // namespace vandrel::app
