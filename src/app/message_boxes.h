// SPDX-License-Identifier: Apache-2.0
// Every box the window shows goes through here: caption by icon ("Error", "Warning",
// "Information"), the text, and Yes/No where a question is asked. Tests install their own.
#pragma once

#include "platform/reporting.h"

#include <QMessageBox>
#include <QString>

#include <memory>
#include <optional>

class QWidget;

namespace vandrel::app {

// The icon decides the caption: "Error", "Warning" or "Information".
enum class BoxIcon { Error, Warning, Information };
const char* boxCaption(BoxIcon icon);
// The icon of a message the core reports with this severity.
BoxIcon iconOf(platform::Severity severity);

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual void show(QWidget* owner, BoxIcon icon, const QString& text) = 0;
    virtual bool ask(QWidget* owner, BoxIcon icon, const QString& text) = 0;
    // A key typed by the user (not shown as typed), or nothing when the user cancels.
    virtual std::optional<QString> askKey(QWidget* owner, const QString& text) {
        (void)owner;
        (void)text;
        return std::nullopt;
    }
};

// A box as the window shows it, wide enough for its whole caption in the title bar, which the
// window manager shares with its own buttons (kTitleBarDecorations pixels are kept for them).
inline constexpr int kTitleBarDecorations = 160;
std::unique_ptr<QMessageBox> makeBox(QWidget* owner, BoxIcon icon, const QString& text,
                                     QMessageBox::StandardButtons buttons);

class QtMessageBoxes final : public MessageBoxes {
public:
    void show(QWidget* owner, BoxIcon icon, const QString& text) override;
    bool ask(QWidget* owner, BoxIcon icon, const QString& text) override;
    std::optional<QString> askKey(QWidget* owner, const QString& text) override;
};

// The save dialog, behind an interface for the same reason: an empty result is a cancel.
class SaveDialog {
public:
    virtual ~SaveDialog() = default;
    virtual QString ask(QWidget* owner, const QString& presetName) = 0;
    // The folder several files are recovered into.
    virtual QString askDirectory(QWidget* owner) = 0;
};

class QtSaveDialog final : public SaveDialog {
public:
    QString ask(QWidget* owner, const QString& presetName) override;
    QString askDirectory(QWidget* owner) override;
};

} // namespace vandrel::app
