// SPDX-License-Identifier: Apache-2.0
// vandrel --screenshots DIR: the window at work on the first volume, saved as pictures for the
// README and for CI: during and after a scan, the details dialog, the row menu, several files
// recovered at once, a stopped scan, the volume chooser open, and a dark theme.
#pragma once

#include "app/message_boxes.h"

#include <string>
#include <vector>

namespace vandrel::app {

class TMainForm;

// Boxes and save dialogs answered without a person: boxes are passed over, questions answered no,
// several files go to `folder`, a single file nowhere.
class ScreenshotDialogs final : public MessageBoxes, public SaveDialog {
public:
    void show(QWidget* owner, BoxIcon icon, const QString& text) override;
    bool ask(QWidget* owner, BoxIcon icon, const QString& text) override;
    QString ask(QWidget* owner, const QString& presetName) override;
    QString askDirectory(QWidget* owner) override;
    QString folder;
};

// `form` was opened on `drives` with `dialogs` as its boxes and save dialog.
void takeScreenshots(TMainForm& form, const QString& dir, const std::vector<std::string>& drives,
                     ScreenshotDialogs& dialogs);

} // namespace vandrel::app
