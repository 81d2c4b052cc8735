// SPDX-License-Identifier: Apache-2.0
#include "app/message_boxes.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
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

std::unique_ptr<QMessageBox> makeBox(QWidget* owner, BoxIcon icon, const QString& text,
                                     QMessageBox::StandardButtons buttons) {
    auto box = std::make_unique<QMessageBox>(qtIcon(icon), boxCaption(icon), plain(text), buttons, owner);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // A box sized to a short text leaves too little title bar for its caption beside the window
    // manager's buttons: a spacer keeps it wide enough for the whole caption.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        const int captionWidth = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                                     .horizontalAdvance(box->windowTitle()) +
                                 kTitleBarDecorations;
        grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(),
                      0, 1, grid->columnCount());
    }
    return box;
}

void QtMessageBoxes::show(QWidget* owner, BoxIcon icon, const QString& text) {
    makeBox(owner, icon, text, QMessageBox::Ok)->exec();
}

bool QtMessageBoxes::ask(QWidget* owner, BoxIcon icon, const QString& text) {
    return makeBox(owner, icon, text, QMessageBox::Yes | QMessageBox::No)->exec() == QMessageBox::Yes;
}

std::optional<QString> QtMessageBoxes::askKey(QWidget* owner, const QString& text) {
    QDialog dialog(owner);
    dialog.setWindowTitle("Unlock BitLocker volume");
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(text, &dialog);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* key = new QLineEdit(&dialog);
    key->setEchoMode(QLineEdit::Password);
    layout->addWidget(key);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    // A startup key is a file on a USB stick: picked, not typed. Its path is no secret, so it shows.
    QPushButton* browse = buttons->addButton("Startup key file...", QDialogButtonBox::ActionRole);
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&dialog, key] {
        const QString file = QFileDialog::getOpenFileName(&dialog, "BitLocker startup key", QString(),
                                                          "BitLocker startup keys (*.BEK *.bek);;All files (*)");
        if (file.isEmpty())
            return;
        key->setEchoMode(QLineEdit::Normal);
        key->setText(file);
    });
    QObject::connect(key, &QLineEdit::textEdited, &dialog, [key] { key->setEchoMode(QLineEdit::Password); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted || key->text().isEmpty())
        return std::nullopt;
    return key->text();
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
