// SPDX-License-Identifier: Apache-2.0
#include "app/screenshots.h"

#include "app/main_form.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QItemSelectionModel>
#include <QMenu>
#include <QProgressDialog>
#include <QScreen>
#include <QTableView>

namespace vandrel::app {
namespace {

// Popups and dialogs are windows of their own: what is on the screen around the window.
void grabScreen(QWidget& around, const QString& file, int extraWidth = 0, int extraHeight = 0) {
    // Lets a popup or dialog that was just opened paint itself before the screen is read.
    QApplication::processEvents();
    // The frame includes the title bar and borders, which geometry() would leave out.
    const QRect frame = around.frameGeometry();
    QApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width() + extraWidth, frame.height() + extraHeight)
        .save(file);
}

void scanWithPaths(TMainForm& form) {
    // Setting the tick from code raises no click, so the box's handler does not run; the scan
    // starts with the box ticked.
    form.RetrieveDirectoryTreeCB->setChecked(true);
    form.ScanBtnClick();
    QApplication::processEvents();
}

} // namespace

void ScreenshotDialogs::show(QWidget*, BoxIcon, const QString&) {}

// Answers every question with No at once, so that no box holds up the run.
bool ScreenshotDialogs::ask(QWidget*, BoxIcon, const QString&) {
    return false;
}

// An empty name counts as a cancelled save.
QString ScreenshotDialogs::ask(QWidget*, const QString&) {
    return {};
}

QString ScreenshotDialogs::askDirectory(QWidget*) {
    return folder;
}

void takeScreenshots(TMainForm& form, const QString& dir, const std::vector<std::string>& drives,
                     ScreenshotDialogs& dialogs) {
    QDir().mkpath(dir);
    bool inProgress = false;
    // The hook is called again and again during the scan; the flag limits it to one picture. It
    // refers to a local variable, so it is removed once the scan returns.
    form.onProcessMessages = [&form, dir, &inProgress] {
        if (!inProgress && form.UIBusy()) {
            inProgress = true;
            form.grab().save(dir + "/scan-in-progress.png");
        }
    };
    scanWithPaths(form);
    form.onProcessMessages = nullptr;
    form.grab().save(dir + "/after-scan.png");
    // Stands in for running the details window modally: shows it, takes its picture and reports
    // Rejected, as if the user had closed it. It stays set after this function ends, hence the
    // copy of dir.
    form.execDetails = [dir](TFileDetailsForm& details) {
        details.show();
        QApplication::processEvents();
        details.grab().save(dir + "/details.png");
        details.hide();
        return int(QDialog::Rejected);
    };
    form.RecoverBtnClick();
    form.grab().save(dir + "/after-recovery.png");

    // The row menu, over the current row.
    QTableView* grid = form.FoundFilesStringGrid;
    QMenu* menu = form.rowMenu();
    const QRect row = grid->visualRect(grid->currentIndex());
    // popup() returns at once, where exec() would wait for a choice and the picture would never be
    // taken.
    menu->popup(grid->viewport()->mapToGlobal(row.center()));
    grabScreen(form, dir + "/row-menu.png");
    menu->close();

    // Several rows recovered at once: the progress dialog, once it shows a file.
    grid->selectAll();
    dialogs.folder = dir + "/recovered";
    // Deletes everything an earlier run left in this folder, so the recovery starts with an empty
    // one.
    QDir(dialogs.folder).removeRecursively();
    QDir().mkpath(dialogs.folder);
    bool progressShown = false;
    form.onProcessMessages = [&] {
        auto* dialog = form.findChild<QProgressDialog*>();
        // The space after the 2 matters: without it, "Recovering file 20" would match too.
        if (progressShown || !dialog || !dialog->labelText().startsWith("Recovering file 2 "))
            return;
        progressShown = true;
        // A progress dialog waits a while before it appears by itself; a quick recovery could be
        // over by then.
        dialog->show();
        grabScreen(form, dir + "/several-files.png");
    };
    form.RecoverBtnClick();
    form.onProcessMessages = nullptr;

    // A scan stopped at its first progress report keeps the rows it found.
    bool stopped = false;
    form.onProcessMessages = [&] {
        if (!stopped && form.UIBusy()) {
            // Set before the call, so that messages processed inside it cannot press the button
            // again.
            stopped = true;
            form.ScanBtnClick(); // the scan button stops a running scan
        }
    };
    form.ScanBtnClick();
    form.onProcessMessages = nullptr;
    QApplication::processEvents();
    form.grab().save(dir + "/stopped-scan.png");

    // The chooser open on a long image path.
    if (drives.size() > 1) {
        // Index 1 exists only with two drives or more. Changing it from code does not raise
        // activated, so the handler is called by hand.
        form.DriveComboBox->setCurrentIndex(1);
        form.DriveComboBoxChange();
    }
    form.DriveComboBox->showPopup();
    grabScreen(form, dir + "/chooser.png", 160, 0);
    form.DriveComboBox->hidePopup();

    // A dark desktop theme, in a window opened under it.
    QPalette dark = QApplication::palette();
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase})
        dark.setColor(role, QColor(0x2B, 0x2B, 0x2B));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, QColor(0xE8, 0xE8, 0xE8));
    const QPalette before = QApplication::palette();
    QApplication::setPalette(dark);
    {
        // Built after the dark palette is set, so its controls start from it, and destroyed at the
        // end of the block, before the old palette returns.
        TMainForm darkForm(drives, &dialogs, &dialogs);
        darkForm.move(form.pos());
        darkForm.show();
        scanWithPaths(darkForm);
        darkForm.grab().save(dir + "/dark-theme.png");
    }
    QApplication::setPalette(before);
}

} // namespace vandrel::app
