// SPDX-License-Identifier: Apache-2.0
// The window on Qt's offscreen platform, with scripted boxes and dialogs, against real fixture
// volumes.
#include "app/main_form.h"
#include "app/screenshots.h"
#include "fixture_set.h"
#include "image_patch.h"
#include "ntfs/volume_label.h"
#include "platform/file_systems.h"
#include "recovery/receipt.h"
#include "sha256.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include <deque>
#include <fstream>
#include <functional>

#include "list/sort.h"
#include <filesystem>

using namespace vandrel;
using namespace vandrel::app;
using vandrel::testing::fixture;
using vandrel::testing::variants;

namespace {

// Stands in for the modal boxes, which would otherwise wait for a user. Each call is recorded, and
// questions are answered from queues that a test fills beforehand. Both show and ask append to the
// same list, so shown.back() is the latest box of either kind.
class ScriptedBoxes : public MessageBoxes {
public:
    struct Shown {
        BoxIcon icon;
        QString text;
        // Set by ask and clear for show, so a test can tell a box that wanted an answer from one
        // that only told something.
        bool question;
    };
    // Grows until a test clears it. Tests that judge a single step clear it just before that step,
    // so that index 0 is the first box of the step and not one left from the scan.
    std::vector<Shown> shown;
    // Taken from the front, one for each question; a question asked when the queue is empty gets a
    // no. With {true}, the first question is answered yes and a second one no, so an unexpected
    // extra question never counts as agreed to.
    std::deque<bool> answers;
    void show(QWidget*, BoxIcon icon, const QString& text) override { shown.push_back({icon, text, false}); }
    bool ask(QWidget*, BoxIcon icon, const QString& text) override {
        shown.push_back({icon, text, true});
        // The queue is tested before front() and again before pop_front(), because both are
        // undefined on an empty deque.
        bool a = answers.empty() ? false : answers.front();
        if (!answers.empty())
            answers.pop_front();
        return a;
    }
    std::deque<QString> keys; // what the user types when asked for a key; a cancel when none is left
    // Every prompt is kept, also one that ends in a cancel, so the size is the number of times a
    // key was asked for since the Window was made.
    QStringList keyQuestions;
    std::optional<QString> askKey(QWidget*, const QString& text) override {
        keyQuestions << text;
        if (keys.empty())
            return std::nullopt;
        // Copied out before the pop, which destroys the element in the queue.
        QString key = keys.front();
        keys.pop_front();
        return key;
    }
};

// Answers the save dialog and the folder dialog with fixed strings. Unlike the answers of the
// boxes these are not used up: the same path is given again until the test sets another.
class ScriptedSave : public SaveDialog {
public:
    // Empty stands for a dialog the user cancelled; RecoveryCancels clears it for that purpose. It
    // is also the initial value, so a test that wants a file written has to set it first.
    QString answer;
    // The file names the form proposed, in order. An empty list also proves that the save dialog
    // was never opened, which the batch test relies on.
    QStringList presets;
    QString ask(QWidget*, const QString& preset) override {
        presets << preset;
        return answer;
    }
    QString folder;
    // Counts the openings, so that a batch can be seen to ask once for the whole selection and not
    // once for each file.
    int foldersAsked = 0;
    QString askDirectory(QWidget*) override {
        ++foldersAsked;
        return folder;
    }
};

// One form with its scripted dialogs. The member order matters: boxes and save are declared before
// the form, so they are built before it and destroyed after it, and the pointers it was given stay
// valid for its whole life. Moving a Window would leave the form pointing into the old one.
struct Window {
    ScriptedBoxes boxes;
    ScriptedSave save;
    std::unique_ptr<TMainForm> form;
    explicit Window(const std::vector<std::string>& drives) {
        form = std::make_unique<TMainForm>(drives, &boxes, &save);
        // Done before any test can switch debug mode on, so that dumps and the log file land in
        // the scratch directory.
        form->setDebugDirectory(vandrel::testing::scratchDirectory() + "/Debug/");
    }
    // A snapshot of the texts, oldest line first, without their colours. Take a new one after each
    // action: a list fetched earlier does not grow with the log.
    QStringList messages() const {
        QStringList out;
        for (const LogLine& l : form->LogMemo->lines())
            out << l.message;
        return out;
    }
    // Text and colour must match on the same line, and the text in full. Lines whose end varies,
    // with a path, a count or a system error, need loggedStarting instead.
    bool logged(const QString& text, LogColour colour) const {
        for (const LogLine& l : form->LogMemo->lines())
            if (l.message == text && l.colour == colour)
                return true;
        return false;
    }
    bool loggedStarting(const QString& prefix, LogColour colour) const {
        for (const LogLine& l : form->LogMemo->lines())
            if (l.message.startsWith(prefix) && l.colour == colour)
                return true;
        return false;
    }
    // Reads what the model would display, so rows are counted in the current sort order. Columns
    // used by the tests are 0 record location, 1 name, 2 path, 3 size and 4 overwritten share.
    // Until a scan lists something, row 0 holds the column titles.
    QString cell(int viewRow, int column) const {
        auto* model = form->FoundFilesStringGrid->model();
        return model->data(model->index(viewRow, column)).toString();
    }
};

// The same variant that entry() and listedCount() read their manifest from, so that names, sizes
// and hashes belong to this image. The tests share it: one that needs altered contents works on
// another image, so that the hashes keep matching here.
std::string fixtureImage() {
    return fixture(variants()[0]).image;
}

// Binary, so the bytes come back unchanged. A file that cannot be opened gives an empty string and
// no error, so compare with an expected text rather than only checking for the absence of
// something.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A name the manifest lacks throws, which GoogleTest reports as a failure of the running test; a
// misspelt name can therefore not pass as an empty entry.
const vandrel::testing::ManifestEntry& entry(const std::string& name) {
    for (const auto& e : fixture(variants()[0]).manifest)
        if (e.name == name)
            return e;
    throw std::runtime_error(name);
}

// Derived from the manifest by adding 1 for each entry expected in the list, so the tests that
// compare row counts follow the fixture when files are added to it.
int listedCount() {
    int n = 0;
    for (const auto& e : fixture(variants()[0]).manifest)
        n += e.expectListed();
    return n;
}

// Selects the grid line showing a name.
void selectName(Window& w, const QString& name) {
    // Looks at the rows as they are sorted now and takes the first match, so call it again after a
    // sort or a new scan: the row number of a name does not last.
    auto* model = w.form->FoundFilesStringGrid->model();
    for (int r = 0; r < model->rowCount(); ++r)
        if (w.cell(r, 1) == name) {
            w.form->FoundFilesStringGrid->selectRow(r);
            return;
        }
    // FAIL leaves only this helper. The caller goes on with whatever row was selected before, so
    // later failures in the same test may just be consequences of this one.
    FAIL() << name.toStdString() << " not listed";
}

} // namespace

// The state before any scan, with one volume that can be read and one path that does not exist, so
// that both forms of a chooser entry are seen.
TEST(MainForm, StartUp) {
    Window w({fixtureImage(), "/nonexistent/volume"});
    TMainForm& f = *w.form;
    EXPECT_EQ(f.windowTitle(), QString("Vandrel - version 3.0 - ") + kCreditLine);
    EXPECT_EQ(QApplication::applicationName(), "Vandrel");
    // The whole log is compared, not searched: a further line written at start-up, or the two in
    // another order, fails here.
    EXPECT_EQ(w.messages(), (QStringList{QString("PROGRAM STARTED - Vandrel - version 3.0 - ") + kCreditLine,
                                         "Drives List Updated"}));
    EXPECT_TRUE(w.logged("Drives List Updated", LogColour::clGreen));
    EXPECT_EQ(f.DriveComboBox->count(), 4); // and "Open image file...", "Search this disk..."
    EXPECT_EQ(f.DriveComboBox->itemText(2), QString::fromUtf8("Open image file\u2026"));
    EXPECT_EQ(f.DriveComboBox->itemText(3), QString::fromUtf8("Search this disk for lost volumes\u2026"));
    // Entries name a volume by label, size and short name; the whole path is in the tooltips.
    const QString base = QString::fromStdString(std::filesystem::path(fixtureImage()).filename().string());
    // The chooser's visible text is a short description, so the volume to open is asked of
    // selectedVolume(), which gives the full path.
    EXPECT_EQ(f.selectedVolume(), QString::fromStdString(fixtureImage()));
    EXPECT_EQ(f.DriveComboBox->currentText(),
              QString::fromStdString(ntfs::GetVolumeName(fixtureImage())) + " \u2014 " +
                  QString::fromStdString(platform::humanSize(std::filesystem::file_size(fixtureImage()))) + " \u2014 " + base);
    EXPECT_TRUE(f.DriveComboBox->toolTip().startsWith(QString::fromStdString(fixtureImage())));
    EXPECT_EQ(f.DriveComboBox->itemText(1), "volume"); // unreadable: neither label nor size
    // Only the beginning is compared, because what follows "unreadable: " is the reason.
    EXPECT_TRUE(f.DriveComboBox->itemData(1, Qt::ToolTipRole).toString().startsWith("/nonexistent/volume\nunreadable: "));
    // The layout is in fixed pixels. This rectangle holds at the minimum size of 837 by 644, from
    // which AnchorsOnResize measures its differences.
    EXPECT_EQ(f.DriveComboBox->geometry(), QRect(16, 13, 225, 24));
    EXPECT_EQ(f.Drive_NameLbl->text(), "Name : Unknown");
    EXPECT_EQ(f.Drive_MFTRecordsCountLbl->text(), "Number of Records : Unknown");
    EXPECT_EQ(f.LogLbl->text(), "Program Ready");
    // The title row is an ordinary first row until a scan finds something.
    EXPECT_EQ(f.FoundFilesStringGrid->model()->rowCount(), 1);
    EXPECT_EQ(w.cell(0, 0), "Record Location");
    EXPECT_EQ(w.cell(0, 4), "Overwritten");
    EXPECT_EQ(w.cell(0, 6), "Last Change Date");
    EXPECT_EQ(f.minimumSize(), QSize(837, 644));
    EXPECT_FALSE(f.UIBusy());
    // Tab order: drive list, path option, scan, sort, name search, offset search, grid, recover,
    // the two log boxes, the log.
    QWidget* expected[] = {f.DriveComboBox, f.RetrieveDirectoryTreeCB, f.DeepScanCB, f.CarveCB, f.ScanBtn,
                           f.ScannedFiles_SortRadioGroup->focusProxy(),
                           f.ScannedFiles_FileNameEdit, f.ScannedFiles_FileNameSearchBtn, f.ScannedFiles_OffsetEdit,
                           f.ScannedFiles_OffsetSearchBtn, f.FoundFilesStringGrid, f.RecoverBtn,
                           f.Log_ShowWarningsCheckBox, f.Log_DebugModeCheckBox, f.LogMemo};
    std::vector<QWidget*> chain;
    // Qt links the widgets of a window in a ring, so the walk may begin at any of them; beginning
    // at the drive list makes the collected order comparable with the expected one.
    QWidget* w2 = expected[0];
    // The test stands at the end of the loop because the walk starts on the very widget that ends
    // it; tested first, it would stop before taking a step.
    do {
        // The ring also passes widgets outside the expected list, which are skipped. The second
        // condition keeps a widget from being collected twice.
        if (std::find(std::begin(expected), std::end(expected), w2) != std::end(expected) &&
            std::find(chain.begin(), chain.end(), w2) == chain.end())
            chain.push_back(w2);
        w2 = w2->nextInFocusChain();
    } while (w2 != expected[0]);
    EXPECT_EQ(chain, std::vector<QWidget*>(std::begin(expected), std::end(expected)));
}

// A one-word text must not leave the title bar too narrow for the caption.
TEST(MainForm, BoxesAreWideEnoughForTheirWholeCaption) {
    for (BoxIcon icon : {BoxIcon::Error, BoxIcon::Warning, BoxIcon::Information}) {
        auto box = makeBox(nullptr, icon, "x", QMessageBox::Ok);
        EXPECT_EQ(box->windowTitle(), boxCaption(icon));
        // Measured in the font Qt uses for sub-window title bars, since the caption is drawn by
        // the title bar and not in the box's own font.
        const int caption = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(boxCaption(icon));
        // Lays the box out to its preferred size without showing it; before that its width would
        // say nothing about the caption.
        box->adjustSize();
        EXPECT_GE(box->width(), caption + kTitleBarDecorations) << boxCaption(icon);
    }
}

// Every expected rectangle is the one at 837 by 644 plus the growth. If the window gains 100 by
// 50, the grid keeps its corner at 256, 8 and becomes 673 by 478, while the log moves down from
// 496 to 546, widens to 921 and keeps its height of 140.
TEST(MainForm, AnchorsOnResize) {
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    f.show();
    f.resize(837 + 100, 644 + 50);
    QApplication::processEvents();
    // The window manager may give another size than asked: measure what it gave.
    int dx = f.width() - 837, dy = f.height() - 644;
    // Without any growth in width the rectangles below would match even if nothing were anchored,
    // so the test ends here instead of passing for nothing.
    ASSERT_GT(dx, 0);
    EXPECT_EQ(f.FoundFilesStringGrid->geometry(), QRect(256, 8, 573 + dx, 428 + dy));
    EXPECT_EQ(f.RecoverBtn->geometry(), QRect(256, 443 + dy, 574 + dx, 33));
    EXPECT_EQ(f.LogMemo->geometry(), QRect(8, 496 + dy, 821 + dx, 140));
    EXPECT_EQ(f.Log_DebugModeCheckBox->geometry(), QRect(756 + dx, 481 + dy, 73, 17));
    EXPECT_EQ(f.ScannedFiles_Background->geometry(), QRect(8, 299, 241, 177 + dy));
    // No dx or dy from here on: these controls keep both place and size however large the window
    // gets.
    EXPECT_EQ(f.DeepScanCB->geometry(), QRect(16, 87, 228, 17));
    EXPECT_EQ(f.CarveCB->geometry(), QRect(16, 105, 228, 17));
    EXPECT_EQ(f.ScanBtn->geometry(), QRect(16, 40, 225, 25));
}

TEST(MainForm, PickingADriveAndThePathNotice) {
    Window w({"/nonexistent/volume", fixtureImage()});
    TMainForm& f = *w.form;
    f.DriveComboBox->setCurrentIndex(1);
    // Called by hand after the index is set, because QComboBox emits its activated signal only for
    // a choice made by the user, not for setCurrentIndex.
    f.DriveComboBoxChange();
    EXPECT_EQ(f.Drive_NameLbl->text(), "Name : VANDREL");
    f.DriveComboBox->setCurrentIndex(0);
    f.DriveComboBoxChange();
    EXPECT_EQ(f.Drive_NameLbl->text(), "Name : Unknown");

    // The point lies near the left edge, on the tick itself. QTest clicks the centre of a widget
    // by default, and in a check box wider than its text that can fall outside the part that
    // reacts.
    QTest::mouseClick(f.RetrieveDirectoryTreeCB, Qt::LeftButton, {}, QPoint(5, 8));
    ASSERT_TRUE(f.RetrieveDirectoryTreeCB->isChecked());
    ASSERT_EQ(w.boxes.shown.size(), 1u);
    EXPECT_EQ(w.boxes.shown[0].icon, BoxIcon::Information);
    EXPECT_TRUE(w.boxes.shown[0].text.startsWith("*\\ will appear everywhere a path can't be determined."));
    QTest::mouseClick(f.RetrieveDirectoryTreeCB, Qt::LeftButton, {}, QPoint(5, 8));
    // Still the one box from ticking; the count is over the whole life of the window.
    EXPECT_EQ(w.boxes.shown.size(), 1u); // unticking shows nothing
}

TEST(MainForm, OpeningAnImageFileAndTheKeyboard) {
    Window w({"/nonexistent/volume"});
    TMainForm& f = *w.form;
    f.show();
    f.activateWindow();
    // Shortcuts and the focus checks below need an active window, and activation may arrive later
    // than the call that asks for it. The test stops here if it never comes, as the key presses
    // would then go nowhere.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    QString picked;
    int asked = 0;
    // Replaces the file dialog. The lambda reads `picked` by reference, so the test changes the
    // next answer just by assigning to it; while it is empty the dialog counts as cancelled.
    f.chooseImage = [&](QWidget*) {
        ++asked;
        return picked;
    };
    // The last entry asks for a file; cancelling goes back to the volume chosen before.
    f.DriveComboBox->setCurrentIndex(1);
    // With one volume listed, index 0 is that volume, 1 the entry that opens a file and 2 the disk
    // search.
    f.DriveComboBoxChange();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.DriveComboBox->currentIndex(), 0);
    EXPECT_EQ(f.selectedVolume(), "/nonexistent/volume");
    // A file chosen is added before the last entry, once, and chosen.
    picked = QString::fromStdString(fixtureImage());
    QTest::keySequence(&f, QKeySequence::Open);
    EXPECT_EQ(asked, 2);
    // Two volumes and the two entries that are actions. The new volume went in after the existing
    // one, so the actions keep their place at the end.
    ASSERT_EQ(f.DriveComboBox->count(), 4);
    EXPECT_EQ(f.DriveComboBox->currentIndex(), 1);
    EXPECT_EQ(f.selectedVolume(), picked);
    EXPECT_EQ(f.Drive_NameLbl->text(), "Name : VANDREL");
    // A path already listed is not listed again, so the count below stays at 4.
    f.addVolume(picked);
    EXPECT_EQ(f.DriveComboBox->count(), 4);

    // F5 scans the chosen volume; Ctrl+F and Ctrl+G go to the searches.
    QTest::keyClick(&f, Qt::Key_F5);
    // No wait is needed: the scan runs to its end inside the key press, so its rows are there when
    // keyClick returns.
    EXPECT_EQ(f.FoundFilesStringGrid->model()->rowCount(), listedCount());
    QTest::keySequence(&f, QKeySequence::Find);
    EXPECT_EQ(QApplication::focusWidget(), f.ScannedFiles_FileNameEdit);
    QTest::keyClick(&f, Qt::Key_G, Qt::ControlModifier);
    EXPECT_EQ(QApplication::focusWidget(), f.ScannedFiles_OffsetEdit);

    // Each button and box has its own Alt letter.
    QAbstractButton* buttons[] = {f.ScanBtn, f.RecoverBtn, f.RetrieveDirectoryTreeCB, f.Log_ShowWarningsCheckBox,
                                  f.Log_DebugModeCheckBox};
    // A set, so two controls sharing a letter leave it one short: five buttons and boxes plus
    // three sort items make the 8 expected below.
    std::set<QString> letters;
    for (QAbstractButton* b : buttons)
        letters.insert(QKeySequence::mnemonic(b->text()).toString());
    for (QAbstractButton* b : f.ScannedFiles_SortRadioGroup->findChildren<QRadioButton*>())
        letters.insert(QKeySequence::mnemonic(b->text()).toString());
    EXPECT_EQ(letters.size(), 8u);
    // A text without a mnemonic gives an empty string, which would count as one of the eight
    // letters and hide a control that has none.
    EXPECT_FALSE(letters.count(QString()));
    QTest::keyClick(&f, Qt::Key_N, Qt::AltModifier); // the "Name" sort; a button clicks a moment later
    QRadioButton* byName = f.ScannedFiles_SortRadioGroup->findChildren<QRadioButton*>()[1];
    // Looks up to 50 times with 20 ms between, so about a second at most, and goes on as soon as
    // the item is checked.
    for (int i = 0; i < 50 && !byName->isChecked(); ++i)
        QTest::qWait(20);
    EXPECT_TRUE(byName->isChecked());
}

// Follows the switch through a refusal, an agreement and switching off again, and watches the same
// three things each time: whether detail lines reach the log, whether the directory exists, and
// what the log file holds.
TEST(MainForm, DebugModeNoAndYes) {
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    std::string dir = f.DebugDirectory();
    w.boxes.answers = {false};
    // Ticking the box makes the form ask its question before setChecked returns. After a no the
    // form takes the tick away again, which the next line sees.
    f.Log_DebugModeCheckBox->setChecked(true);
    EXPECT_FALSE(f.Log_DebugModeCheckBox->isChecked());
    EXPECT_FALSE(f.DebugMode());
    EXPECT_FALSE(std::filesystem::exists(dir));
    ASSERT_EQ(w.boxes.shown.size(), 1u);
    EXPECT_TRUE(w.boxes.shown[0].question);
    EXPECT_TRUE(w.boxes.shown[0].text.startsWith("Enabling Debug Mode will lead to file creation processes"));

    // Detail lines are kept only while debug mode is on; the same call is repeated below with the
    // mode on and then off again.
    f.Log("hidden detail", platform::Severity::Detail);
    EXPECT_FALSE(w.messages().contains("hidden detail"));

    w.boxes.answers = {true};
    f.Log_DebugModeCheckBox->setChecked(true);
    EXPECT_TRUE(f.DebugMode());
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    f.Log("shown detail", platform::Severity::Detail);
    EXPECT_TRUE(w.logged("shown detail", LogColour::clBlue));
    QFile rtf(QString::fromStdString(dir + "LOG.RTF"));
    ASSERT_TRUE(rtf.open(QIODevice::ReadOnly));
    QByteArray text = rtf.readAll();
    EXPECT_TRUE(text.startsWith("{\\rtf1"));
    EXPECT_TRUE(text.contains("PROGRAM STARTED")); // lines from before debug mode too
    EXPECT_TRUE(text.contains("shown detail"));
    rtf.close();

    // Each new line is appended over the closing brace: the file is the whole log, valid RTF,
    // after every line; a file changed behind the window's back is written whole again.
    auto fileText = [&] {
        // Opened anew for each call, so that it sees the file now under that name, even if the log
        // was replaced by a rename in between.
        QFile file(QString::fromStdString(dir + "LOG.RTF"));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    };
    for (int i = 0; i < 3; ++i) {
        // Braces and backslashes are RTF's own syntax and the last letter is not ASCII, so each
        // line would damage the file if it were appended without escaping.
        f.Log("line " + std::to_string(i) + " {with} \\braces\\ \u00e9", platform::Severity::Warning);
        // An appended file must equal, byte for byte, one written whole from the same lines; the
        // two ways of writing may not drift apart.
        EXPECT_EQ(fileText(), logAsRtf(f.LogMemo->lines()));
    }
    // Added through another stream, so the file no longer ends as the window left it. An append at
    // that point would keep the stray word inside the log.
    std::ofstream(dir + "LOG.RTF", std::ios::app) << "tampered";
    f.Log("after", platform::Severity::Info);
    EXPECT_EQ(fileText(), logAsRtf(f.LogMemo->lines()));

    f.Log_DebugModeCheckBox->setChecked(false);
    EXPECT_FALSE(f.DebugMode());
    f.Log("dropped detail", platform::Severity::Detail);
    EXPECT_FALSE(w.messages().contains("dropped detail"));
    // Switching the mode off ends the writing but leaves what was written.
    EXPECT_TRUE(std::filesystem::exists(dir + "LOG.RTF"));
}

// What is put under the log's or a dump's name in the Debug directory: the log and the dumps are
// written new and renamed into place, never through a link, never into a file with another
// name, never into a FIFO (held open here for reading, so that a writer would fill it rather
// than wait), and never over the examined image.
TEST(MainForm, DebugFilesNeverThroughALinkOrIntoAFifo) {
    const std::string dir = vandrel::testing::scratchDirectory();
    const std::string debug = dir + "/Debug/";
    std::filesystem::create_directories(debug);
    // A private copy, because one of the links below points at it: were a dump to follow that
    // link, the shared fixture would be damaged for the other tests.
    const std::string evidence = dir + "/ev.img";
    std::filesystem::copy_file(fixtureImage(), evidence);
    const std::string victim = dir + "/victim.txt";
    std::ofstream(victim) << "the user's own file";
    const std::string evidenceSha = vandrel::testing::sha256OfFile(evidence);
    // Each name the program is about to write is already taken: the log's by a link to a user's
    // file, the boot sector dump's by a link to the examined image, and the first record dump's by
    // a FIFO.
    std::filesystem::create_symlink(victim, debug + "LOG.RTF");
    std::filesystem::create_symlink(evidence, debug + "BootSequence.txt");
    ASSERT_EQ(::mkfifo((debug + "MFTFirstRecord.txt").c_str(), 0644), 0);
    // O_NONBLOCK lets the reading end open at once, though nobody has the FIFO open for writing;
    // without it this call would wait for a writer and the test would hang.
    const int reader = ::open((debug + "MFTFirstRecord.txt").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);

    Window w({evidence});
    TMainForm& f = *w.form;
    f.setDebugDirectory(debug);
    w.boxes.answers = {true};
    f.Log_DebugModeCheckBox->setChecked(true);
    ASSERT_TRUE(f.DebugMode());
    f.Log("a line", platform::Severity::Info);
    // The link itself was replaced by a new file of that name, so the file it pointed at keeps its
    // contents.
    EXPECT_EQ(readAll(victim), "the user's own file");
    EXPECT_FALSE(std::filesystem::is_symlink(debug + "LOG.RTF"));
    // A second link to the log: the window starts a new file rather than grow one with two names.
    std::filesystem::create_hard_link(debug + "LOG.RTF", dir + "/second-name");
    // What the log held while both names still meant the same file; if the window wrote on into
    // that file, the second name would show the added line too.
    const std::string secondName = readAll(dir + "/second-name");
    f.Log("another line", platform::Severity::Info);
    EXPECT_EQ(readAll(dir + "/second-name"), secondName);
    EXPECT_NE(readAll(debug + "LOG.RTF").find("another line"), std::string::npos);

    f.ScanBtnClick();
    EXPECT_FALSE(w.messages().filter("All File Records Analyzed").isEmpty());
    // The scan went to its end and the linked image still has the hash taken before anything was
    // written.
    EXPECT_EQ(vandrel::testing::sha256OfFile(evidence), evidenceSha);
    EXPECT_TRUE(w.loggedStarting("Warning : nothing written to BootSequence.txt: it is the examined volume",
                                 LogColour::clMaroon));
    EXPECT_TRUE(w.loggedStarting("Warning : nothing written to MFTFirstRecord.txt: it is a FIFO",
                                 LogColour::clMaroon));
    char byte = 0;
    // Gives 0 when no writer has the FIFO open and -1 when one has it open without having written.
    // A result of 1 would mean that a byte of the dump went in.
    EXPECT_LE(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_EQ(readAll(victim), "the user's own file");
    // The log in the Debug directory is the window's whole log.
    EXPECT_EQ(QByteArray::fromStdString(readAll(debug + "LOG.RTF")), logAsRtf(f.LogMemo->lines()));
}

// The destination is an ordinary directory here; what forbids it is that its filesystem comes from
// the image being examined. The rule has to hold at each moment the form might write: on switching
// debug mode on, during a scan, and on switching it on again afterwards.
TEST(MainForm, DebugFilesNeverGoOntoTheExaminedVolume) {
    vandrel::testing::MountedCopy mounted(fixtureImage());
    // Mounting depends on the machine. A reason given by the helper therefore skips the test
    // instead of failing it.
    if (!mounted.skipReason.empty())
        GTEST_SKIP() << mounted.skipReason;
    const std::string& mountPoint = mounted.mountPoint;

    Window w({mounted.image});
    TMainForm& f = *w.form;
    f.setDebugDirectory(mountPoint + "/Debug/");
    const QString refused = "Warning : The Debug directory " + QString::fromStdString(mountPoint) +
                            "/Debug/ cannot be written : it lies on a filesystem mounted from the examined";
    // Switched on while the volume it lies on is the one chosen: nothing is made there...
    w.boxes.answers = {true};
    f.Log_DebugModeCheckBox->setChecked(true);
    // The mode itself is on, as the user agreed to it; only the writing of files is refused.
    ASSERT_TRUE(f.DebugMode());
    EXPECT_TRUE(w.loggedStarting(refused, LogColour::clMaroon));
    EXPECT_FALSE(std::filesystem::exists(mountPoint + "/Debug"));
    // ...and the scan, which checks again, writes nothing there, neither dumps nor the log, even
    // into a Debug directory that was there already.
    std::filesystem::create_directories(mountPoint + "/Debug");
    f.ScanBtnClick();
    EXPECT_TRUE(std::filesystem::is_empty(mountPoint + "/Debug"));
    // Removed so that the existence checks below prove something: a directory found after this
    // point can only have been made by the window.
    std::filesystem::remove_all(mountPoint + "/Debug");
    // One refusal came from switching the mode on and one from the scan. A lower count would mean
    // that the scan did not check again.
    EXPECT_EQ(w.messages().filter(refused).size(), 2);
    EXPECT_FALSE(w.messages().filter("All File Records Analyzed").isEmpty()); // the scan itself went on
    EXPECT_FALSE(std::filesystem::exists(mountPoint + "/Debug"));
    // Nor when debug mode is switched on again after that scan.
    f.Log_DebugModeCheckBox->setChecked(false);
    w.boxes.answers = {true};
    f.Log_DebugModeCheckBox->setChecked(true);
    f.Log("a line for the log file", platform::Severity::Info);
    EXPECT_FALSE(std::filesystem::exists(mountPoint + "/Debug"));
}

// Follows a full scan from a click to its result: the state of the controls while it runs, their
// return afterwards, the facts shown about the volume, the opening lines of the log and the
// rebuilt paths.
TEST(MainForm, ScanOfAFixture) {
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    w.boxes.answers = {true};
    f.Log_DebugModeCheckBox->setChecked(true); // debug dumps and blue lines
    f.RetrieveDirectoryTreeCB->setChecked(true);
    bool sawLocked = false;
    // -1 means the bar was never seen. As a progress value starts at 0, the check for at least 0
    // after the scan also proves that the bar was shown.
    int progressShown = -1;
    // The form calls this while it works, which gives the test a look at the window in the middle
    // of a scan. Calls made when the form is not busy are passed over.
    f.onProcessMessages = [&] {
        if (!f.UIBusy())
            return;
        // isVisibleTo asks whether the widget would be visible if the form were. The form is not
        // shown in this test, so isVisible would be false throughout.
        if (f.ScanProgressBar->isVisibleTo(&f))
            progressShown = f.ScanProgressBar->value();
        EXPECT_FALSE(f.ListCountLbl->isVisibleTo(&f));
        sawLocked = true;
        EXPECT_TRUE(f.ScanBtn->isEnabled()); // to stop the scan
        EXPECT_EQ(f.ScanBtn->text(), "  &Stop");
        EXPECT_FALSE(f.RecoverBtn->isEnabled());
        EXPECT_FALSE(f.FoundFilesStringGrid->isVisibleTo(&f));
        EXPECT_TRUE(f.Log_DebugModeCheckBox->isEnabled());
        EXPECT_TRUE(f.Log_ShowWarningsCheckBox->isEnabled());
    };
    QTest::mouseClick(f.ScanBtn, Qt::LeftButton);
    // Without this the checks inside the hook could have been passed over on every call and the
    // test would still succeed.
    EXPECT_TRUE(sawLocked);
    EXPECT_GE(progressShown, 0);
    EXPECT_LE(progressShown, 100);
    EXPECT_FALSE(f.ScanProgressBar->isVisibleTo(&f));
    EXPECT_TRUE(f.ListCountLbl->isVisibleTo(&f));
    // The window selects one row by itself after a scan. Tests that build a selection of their own
    // clear it first for that reason.
    EXPECT_EQ(f.ListCountLbl->text(), QString("%1 files listed, 1 selected").arg(listedCount()));
    f.FoundFilesStringGrid->clearSelection();
    EXPECT_EQ(f.ListCountLbl->text(), QString("%1 files listed, 0 selected").arg(listedCount()));
    auto* model = f.FoundFilesStringGrid->model();
    EXPECT_EQ(model->data(model->index(0, 3), Qt::TextAlignmentRole).toInt(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_FALSE(f.UIBusy());
    EXPECT_TRUE(f.ScanBtn->isEnabled());
    EXPECT_EQ(f.ScanBtn->text(), "  &Scan for Deleted Files");
    EXPECT_TRUE(f.FoundFilesStringGrid->isVisibleTo(&f));
    EXPECT_EQ(f.LogLbl->text(), "");
    EXPECT_EQ(f.FoundFilesStringGrid->model()->rowCount(), listedCount()); // titles in the fixed header
    EXPECT_FALSE(f.FoundFilesStringGrid->horizontalHeader()->isHidden());
    EXPECT_EQ(f.Drive_NameLbl->text(), "Name : VANDREL");
    EXPECT_TRUE(f.Drive_SerialLbl->text().startsWith("Serial : "));
    // Locations are written in hexadecimal behind a dollar sign: $4000 is byte 16384 of the
    // volume.
    EXPECT_EQ(f.Drive_MFTLocationLbl->text(), "MFT Location : $4000");
    EXPECT_TRUE(f.Drive_SizeLbl->text().endsWith(" bytes"));

    QStringList m = w.messages();
    QString drive = QString::fromStdString(fixtureImage());
    // The log already has lines from start-up and from switching debug mode on, so the scan's part
    // is found by its first line and five lines are compared from there, in order and without
    // gaps.
    int at = static_cast<int>(m.indexOf("Gathering Information concerning the drive " + drive + "\\ ..."));
    ASSERT_GE(at, 0);
    QStringList expectedStart = {"Gathering Information concerning the drive " + drive + "\\ ...",
                                 "Drive " + drive + "\\ Successfully Opened",
                                 "Boot Sequence Data Read : 512 Bytes",
                                 "This is a NTFS disk.",
                                 "Boot Sequence File Written : BootSequence.txt (512 Bytes)"};
    EXPECT_EQ(m.mid(at, 5), expectedStart);
    EXPECT_TRUE(m.contains("MFT File Written : MFTFirstRecord.txt (1024 Bytes)"));
    EXPECT_TRUE(m.contains("Tree structure requested : Initializing data container..."));
    EXPECT_TRUE(m.last().startsWith("All File Records Analyzed ("));
    EXPECT_TRUE(std::filesystem::exists(f.DebugDirectory() + "BootSequence.txt"));
    // The paths were resolved, and begin with the volume's own name, not the image's directories
    // (the log names the volume in full).
    QString shortName = QString::fromStdString(std::filesystem::path(fixtureImage()).filename().string());
    // Becomes true if any row matches; the position of the row depends on the sort and does not
    // matter here.
    bool nested = false;
    for (int r = 0; r < f.FoundFilesStringGrid->model()->rowCount(); ++r)
        nested |= w.cell(r, 1) == "letter-2009.txt" && w.cell(r, 2) == shortName + "\\docs\\letters\\";
    EXPECT_TRUE(nested);
    // Guards the check above: if the short name and the full path were the same text, it could not
    // tell which of them the paths begin with.
    EXPECT_NE(shortName, drive);
}

// Runs each way of stopping in a window of its own, then closes a third window in the middle of
// its scan. In each case the stop is given from the hook, that is, while the scan is still on the
// call stack.
TEST(MainForm, StoppingAScanKeepsWhatItFound) {
    struct Case {
        const char* how;
        std::function<void(Window&)> stop;
    };
    const Case cases[] = {
        {"the button", [](Window& w) { QTest::mouseClick(w.form->ScanBtn, Qt::LeftButton); }},
        {"Esc", [](Window& w) { QTest::keyClick(w.form.get(), Qt::Key_Escape); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Window w({fixtureImage()});
        TMainForm& f = *w.form;
        f.show();
        bool stopped = false;
        // Stopped once the pass over the records has begun.
        f.onProcessMessages = [&] {
            // The hook keeps being called after the stop, so the flag lets it act once only. It is
            // set before the stop is given, so that a call of the hook from within that event
            // cannot press the button again.
            if (!stopped && f.LogLbl->text().startsWith("Analyzing File Record") && f.UIBusy()) {
                stopped = true;
                c.stop(w);
            }
        };
        QTest::mouseClick(f.ScanBtn, Qt::LeftButton);
        ASSERT_TRUE(stopped);
        EXPECT_FALSE(f.UIBusy());
        EXPECT_EQ(f.ScanBtn->text(), "  &Scan for Deleted Files");
        EXPECT_TRUE(w.loggedStarting("Scan stopped : ", LogColour::clMaroon)) << w.messages().join("\n").toStdString();
        EXPECT_FALSE(w.loggedStarting("All File Records Analyzed", LogColour::clGreen));
        // The rows found before the stop stay listed, as many as the log line says.
        int found = -1;
        // From a line such as "Scan stopped : ... - Found 12 ..." this takes what follows the
        // separator and then its first word, 12. With no such line the count stays at -1, and a
        // word that is no number reads as 0; both fail the check for more than 0.
        for (const QString& m : w.messages())
            if (m.startsWith("Scan stopped : "))
                found = m.section(" - Found ", 1).section(' ', 0, 0).toInt();
        EXPECT_GT(found, 0);
        EXPECT_LE(found, listedCount());
        // The three sources have to agree: the count in the log line, the rows in the grid, and a
        // number no larger than a full scan would list.
        EXPECT_EQ(f.FoundFilesStringGrid->model()->rowCount(), found);
    }

    // Closing the window during a scan asks; yes stops the scan and closes when it has ended.
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    f.show();
    // Queued before the scan starts, because the question comes up inside the hook, where close()
    // is called.
    w.boxes.answers = {true};
    bool asked = false;
    f.onProcessMessages = [&] {
        // The flag is set before close(), so that hook calls made while the question is being
        // handled do not close the window a second time.
        if (!asked && f.LogLbl->text().startsWith("Analyzing File Record")) {
            asked = true;
            f.close();
        }
    };
    QTest::mouseClick(f.ScanBtn, Qt::LeftButton);
    ASSERT_TRUE(asked);
    ASSERT_FALSE(w.boxes.shown.empty());
    EXPECT_TRUE(w.boxes.shown.back().question);
    EXPECT_TRUE(w.boxes.shown.back().text.startsWith("A scan is running."));
    EXPECT_TRUE(w.loggedStarting("Scan stopped : ", LogColour::clMaroon));
    // close() was called while the scan was running; the window is hidden by the time the click
    // that started the scan has returned.
    EXPECT_FALSE(f.isVisible());
}

TEST(MainForm, ScanFindingNothingKeepsTheTitleRow) {
    std::string empty = vandrel::testing::scratchDirectory() + "/empty.img";
    vandrel::testing::FixtureOptions options;
    options.standardSet = false; // a freshly formatted volume: nothing deleted
    vandrel::testing::buildFixture(empty, options);
    Window w({empty});
    w.form->ScanBtnClick();
    EXPECT_TRUE(w.messages().last().endsWith(") - Found 0 Deleted Entries"));
    EXPECT_EQ(w.form->FoundFilesStringGrid->model()->rowCount(), 1);
    EXPECT_EQ(w.cell(0, 0), "Record Location");
    // The titles are still an ordinary row, so the real header stays hidden; ScanOfAFixture checks
    // the opposite state, reached as soon as there is a file to list.
    EXPECT_TRUE(w.form->FoundFilesStringGrid->horizontalHeader()->isHidden());
    // Recovery logs a line as soon as it begins, so an unchanged number of lines shows that the
    // click did not start one.
    std::size_t lines = w.form->LogMemo->lines().size();
    w.form->RecoverBtnClick(); // the title row is not a file
    EXPECT_EQ(w.form->LogMemo->lines().size(), lines);
}

// Three ways to fail before a single record is read: an image that opens but holds no NTFS, a path
// that cannot be opened, and no volume to choose. Each ends in a box, and the form must not stay
// locked after it.
TEST(MainForm, ScanFailures) {
    std::string zeros = vandrel::testing::scratchDirectory() + "/zeros.img";
    // Large enough for a boot sector to be read in full, so the refusal comes from what it
    // contains and not from a short read.
    std::ofstream(zeros) << std::string(8192, '\0');
    Window notNtfs({zeros});
    notNtfs.form->ScanBtnClick();
    // Asserted, because the next line indexes the list and an empty vector must not be indexed.
    ASSERT_EQ(notNtfs.boxes.shown.size(), 1u);
    EXPECT_EQ(notNtfs.boxes.shown[0].text, "This is not a NTFS disk !\r\nUnable to continue.");
    EXPECT_TRUE(notNtfs.logged("Error : This is not a NTFS disk !", LogColour::clRed));
    EXPECT_TRUE(notNtfs.form->ScanBtn->isEnabled());
    EXPECT_EQ(notNtfs.form->FoundFilesStringGrid->model()->rowCount(), 1);

    Window missing({"/nonexistent/volume"});
    missing.form->ScanBtnClick();
    // Error 2 is ENOENT, the system's number for a path that does not exist. at() throws if no box
    // came, which fails the test instead of reading past the list.
    EXPECT_TRUE(missing.boxes.shown.at(0).text.startsWith("Invalid Handle Value \r\n Error 2\r\ncannot open "));
    EXPECT_TRUE(missing.loggedStarting("Invalid Handle Value : Error 2 : cannot open ", LogColour::clRed));

    Window empty({});
    int lines = static_cast<int>(empty.form->LogMemo->lines().size());
    empty.form->ScanBtnClick();
    EXPECT_EQ(empty.boxes.shown.at(0).text, "No Drive Detected !\r\nUnable to continue.");
    // With nothing to scan there is only the box; the log does not record an attempt.
    EXPECT_EQ(static_cast<int>(empty.form->LogMemo->lines().size()), lines);
    EXPECT_TRUE(empty.form->ScanBtn->isEnabled());
}

TEST(MainForm, RecoverResidentAndFragmentedFiles) {
    for (const char* name : {"note.txt", "fragmented.bin"}) {
        SCOPED_TRACE(name);
        Window w({fixtureImage()});
        TMainForm& f = *w.form;
        f.ScanBtnClick();
        selectName(w, name);
        std::string out = vandrel::testing::scratchDirectory() + "/" + name;
        w.save.answer = QString::fromStdString(out);
        QString dialogName;
        // Takes the place of running the details dialog, which would wait for a user. The labels
        // are already filled in when it is called, so they can be read here, and the returned code
        // is the button the user would have pressed.
        f.execDetails = [&](TFileDetailsForm& d) {
            dialogName = d.FileNameLbl->text();
            EXPECT_EQ(d.SizeLbl->text(), QString::number(entry(name).size) + " Bytes");
            EXPECT_TRUE(d.FilePathLbl->text().startsWith("Path : "));
            EXPECT_TRUE(d.RecordLocationLbl->text().startsWith("MFT File Record Location on Hard Drive : $"));
            return int(QDialog::Accepted);
        };
        // The scan has filled the log already; only the lines from this position on belong to the
        // recovery, and the first and last of them are checked.
        std::size_t before = f.LogMemo->lines().size();
        QTest::mouseClick(f.RecoverBtn, Qt::LeftButton);
        EXPECT_EQ(dialogName, name);
        EXPECT_EQ(w.save.presets, QStringList{name});
        // The contents are judged by their hash in the manifest, so a wrong order of pieces or a
        // wrong length shows as well.
        EXPECT_EQ(vandrel::testing::sha256OfFile(out), entry(name).sha256);
        QStringList m = w.messages().mid(static_cast<int>(before));
        ASSERT_FALSE(m.isEmpty());
        EXPECT_TRUE(m.first().startsWith("Attempting to restore from FileRecord $"));
        EXPECT_TRUE(m.contains("FileRecord Data FixedUp"));
        EXPECT_TRUE(m.contains("File actually listed as Deleted."));
        EXPECT_EQ(m.last(), "File Recovered");
        EXPECT_EQ(w.boxes.shown.back().text, "The file has been recovered and saved :\r\n" + QString::fromStdString(out));
    }
}

// A named stream is a row of its own and recovers on its own; the rows show the share of
// overwritten clusters after the size, and the Path cell tells how far the path can be trusted.
TEST(MainForm, StreamsOverwrittenSharesAndPathConfidence) {
    const auto& windows = vandrel::testing::windowsFixture();
    Window w({windows.image});
    TMainForm& f = *w.form;
    f.RetrieveDirectoryTreeCB->setChecked(true);
    f.ScanBtnClick();
    auto* model = f.FoundFilesStringGrid->model();
    EXPECT_EQ(model->headerData(4, Qt::Horizontal).toString(), "Overwritten");
    // The last row wins where several share a name, so use it only for names that occur once in
    // the list.
    std::map<QString, int> rowOf;
    for (int r = 0; r < model->rowCount(); ++r)
        rowOf[w.cell(r, 1)] = r;
    // Asserted before the lookups, since operator[] on a map adds an absent name with row 0, and
    // the checks below would then read the wrong row.
    ASSERT_TRUE(rowOf.count("streams.txt:thumb"));
    EXPECT_EQ(w.cell(rowOf["streams.txt:thumb"], 4), "0 %");
    EXPECT_EQ(w.cell(rowOf["streams.txt:thumb"], 3), "20000");
    ASSERT_TRUE(rowOf.count("child.txt"));
    // How far a path can be trusted is not part of the cell's text; it is given under the tooltip
    // role.
    EXPECT_EQ(model->data(model->index(rowOf["child.txt"], 2), Qt::ToolTipRole).toString(),
              "Path confidence : parent reused");

    // The sort keeps each row's stream with it.
    f.ScannedFiles_SortRadioGroup->focusProxy()->setFocus();
    // The ids of the sort buttons are column numbers, so 1 sorts by name. The rows move, which is
    // why the stream is looked up again afterwards.
    QTest::mouseClick(f.m_sortButtons->button(1), Qt::LeftButton, {}, QPoint(5, 8));
    selectName(w, "streams.txt:thumb");
    std::string out = vandrel::testing::scratchDirectory() + "/thumb";
    w.save.answer = QString::fromStdString(out);
    f.execDetails = [](TFileDetailsForm&) { return int(QDialog::Accepted); };
    QTest::mouseClick(f.RecoverBtn, Qt::LeftButton);
    // The list separates file and stream with a colon; the proposed file name has an underscore in
    // its place.
    EXPECT_EQ(w.save.presets, QStringList{"streams.txt_thumb"});
    std::string expected;
    // If no entry had this stream, the expected hash would stay empty and the comparison below
    // would fail, so a change of the fixture cannot pass unnoticed.
    for (const auto& e : windows.manifest)
        if (e.stream == "thumb")
            expected = e.sha256;
    EXPECT_EQ(vandrel::testing::sha256OfFile(out), expected);
}

// Two places to back out, with different traces: leaving the details dialog does not end the log
// with a cancel line, while leaving the save dialog does, in red.
TEST(MainForm, RecoveryCancels) {
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    f.ScanBtnClick();
    selectName(w, "note.txt");
    f.execDetails = [](TFileDetailsForm&) { return int(QDialog::Rejected); };
    f.RecoverBtnClick();
    std::size_t afterDetailsCancel = f.LogMemo->lines().size();
    EXPECT_NE(w.messages().last(), "Revocery cancelled by user");
    f.execDetails = [](TFileDetailsForm&) { return int(QDialog::Accepted); };
    // An empty answer is a cancelled save dialog.
    w.save.answer.clear();
    f.RecoverBtnClick();
    EXPECT_TRUE(w.logged("Revocery cancelled by user", LogColour::clRed));
    EXPECT_GT(f.LogMemo->lines().size(), afterDetailsCancel);

    // An empty list: a click does nothing at all.
    Window none({fixtureImage()});
    std::size_t lines = none.form->LogMemo->lines().size();
    none.form->RecoverBtnClick();
    EXPECT_EQ(none.form->LogMemo->lines().size(), lines);
}

TEST(MainForm, RecoveryWarningsAndErrors) {
    vandrel::testing::PatchedImage patched(fixture(variants()[0]));
    // In NTFS 0x10 is the type of the standard information attribute, which holds the file's
    // times. Changing the type to 0x11 leaves the record's layout intact but makes the attribute
    // impossible to find by its type.
    patched.patchRecord(patched.entry("note.txt").record, [](auto& r) {
        std::size_t at = vandrel::testing::attributeOffset(r, 0x10);
        r[at] = 0x11;
    });
    // A record may have several file name attributes, type 0x30, for instance a long and a short
    // name. Each pass turns the first one left into 0x31, and the loop ends when attributeOffset
    // finds none and returns 0.
    patched.patchRecord(patched.entry("report.pdf").record, [](auto& r) {
        while (std::size_t at = vandrel::testing::attributeOffset(r, 0x30))
            r[at] = 0x31;
    });
    Window w({patched.path()});
    TMainForm& f = *w.form;
    f.ScanBtnClick(); // neither damaged file is listed any more; recover them by their location
    // Adds a row made by hand, with nothing but a location and a dummy name, and makes it the
    // current one. Recovery then has to take everything else from the record at that location,
    // which allows records the scan did not list to be tried.
    auto recoverAt = [&](std::uint64_t location, int answer) {
        scan::FoundFile row;
        row.location = location;
        row.name = "x";
        f.rows().append(row);
        f.rows().setCurrentRow(f.rows().rowCount() - 1);
        f.execDetails = [answer](TFileDetailsForm& d) {
            EXPECT_FALSE(d.FileNameLbl->text().isEmpty());
            return answer;
        };
        f.RecoverBtnClick();
    };
    // Drops what the scan may have shown, so that index 0 is the first box of the recovery.
    w.boxes.shown.clear();
    QString detailsName;
    recoverAt(patched.location(patched.entry("note.txt").record), QDialog::Rejected);
    ASSERT_FALSE(w.boxes.shown.empty());
    EXPECT_EQ(w.boxes.shown[0].icon, BoxIcon::Warning);
    EXPECT_TRUE(w.boxes.shown[0].text.contains("Unable to retrieve the file DateTime information."));
    w.boxes.shown.clear();
    // Written out instead of calling recoverAt, because the details dialog needs checks of its own
    // here: without a file name attribute there is neither a name nor a path to show.
    scan::FoundFile row;
    row.location = patched.location(patched.entry("report.pdf").record);
    row.name = "x";
    f.rows().append(row);
    f.rows().setCurrentRow(f.rows().rowCount() - 1);
    f.execDetails = [&](TFileDetailsForm& d) {
        detailsName = d.FileNameLbl->text();
        EXPECT_EQ(d.FilePathLbl->text(), "Path : ");
        return int(QDialog::Rejected);
    };
    f.RecoverBtnClick();
    EXPECT_EQ(detailsName, "UntitledFile.xxx");
    EXPECT_TRUE(w.boxes.shown.at(0).text.contains("Unable to retrieve the file FileName information."));

    // A live file's record: the error box, nothing more.
    w.boxes.shown.clear();
    // The record belongs to a file in use. The code for accepting the details is given, yet the
    // recovery must end with the error.
    recoverAt(patched.location(patched.entry("reused-new.txt").record), QDialog::Accepted);
    EXPECT_TRUE(w.logged("Error : The file seems no longer listed as Deleted.", LogColour::clRed));
    EXPECT_EQ(w.boxes.shown.at(0).icon, BoxIcon::Error);
}

// Ten million rows, as a large disk lists: the grid scrolls to the end and back, making only
// the cells on screen. How long each step takes is printed for the benchmarks' notes, not judged.
TEST(MainForm, TenMillionRowsScrollToTheEndAndBack) {
    const char* wanted = std::getenv("VANDREL_SCROLL_ROWS");
    // The environment variable allows a shorter or longer run. Its text must begin with a number,
    // as stoul throws on anything else and the test then fails.
    const std::size_t count = wanted ? std::stoul(wanted) : 10'000'000;
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    f.show();
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const auto filling = Clock::now();
    // The form itself is the receiver of a scan's reports. Feeding it through that interface fills
    // the list the way a scan does, in the same order: started, listing started, the rows, ended.
    scan::ScanReporter& scan = f;
    scan.scanStarted();
    scan.listingStarted();
    scan::FoundFile file;
    file.path = "big.img\\photos\\";
    file.size = 4096;
    file.times.created = file.times.modified = 134100000000000000ull;
    // Path, size and times are set once above; only location and name change. The locations lie
    // 1024 bytes apart, so row 2 is at 0x4000 + 2048 = 0x4800 and no two rows share one.
    for (std::size_t i = 0; i < count; ++i) {
        file.location = 0x4000 + i * 1024;
        file.name = "IMG_" + std::to_string(i) + ".jpg";
        scan.addRow(file);
    }
    scan.scanEnded(true);
    const double filled = since(filling);
    QTableView* grid = f.FoundFilesStringGrid;
    ASSERT_EQ(grid->model()->rowCount(), static_cast<int>(count));

    // Looks two pixels above the lower edge of the visible area. Below the last row rowAt gives
    // -1, so the checks also fail if the grid scrolls past its end.
    auto lastShown = [&] { return grid->rowAt(grid->viewport()->height() - 2); };
    const auto down = Clock::now();
    grid->scrollToBottom();
    // The repaint is done here and so belongs to the measured time; scrolling alone would leave it
    // pending.
    QApplication::processEvents();
    const double toEnd = since(down);
    EXPECT_EQ(lastShown(), static_cast<int>(count) - 1);
    EXPECT_EQ(w.cell(lastShown(), 1), QString::fromStdString("IMG_" + std::to_string(count - 1) + ".jpg"));
    // Page by page from the end, as a user holding Page Up would.
    grid->setFocus();
    // Page Up moves from the current cell, not from what is on screen, so the current cell is put
    // on the last row first.
    grid->setCurrentIndex(grid->model()->index(static_cast<int>(count) - 1, 0));
    const auto paging = Clock::now();
    for (int page = 0; page < 50; ++page) {
        QTest::keyClick(grid, Qt::Key_PageUp);
        QApplication::processEvents();
    }
    const double pages = since(paging);
    // Fifty pages must pass more than fifty rows. With ten million rows the current one has to be
    // below 9,999,950, which a key that moved a single row each time would not reach.
    EXPECT_LT(grid->currentIndex().row(), static_cast<int>(count) - 50);
    const auto up = Clock::now();
    grid->scrollToTop();
    QApplication::processEvents();
    const double toTop = since(up);
    EXPECT_EQ(grid->rowAt(0), 0);
    EXPECT_EQ(w.cell(0, 1), "IMG_0.jpg");
    std::printf("%zu rows: listed in %.2f s (%.0f bytes per row held), to the end %.3f s, 50 pages up %.3f s, "
                "to the top %.3f s\n",
                count, filled, static_cast<double>(f.rows().bytesHeld()) / static_cast<double>(count), toEnd, pages,
                toTop);
}

// Two recoveries in one window: the first is aimed at the examined image itself and must not
// change it, the second loses part of its data and must say so.
TEST(MainForm, SavingOntoTheImageIsRefusedAndAnIncompleteFileWarns) {
    vandrel::testing::PatchedImage patched(fixture(variants()[0]));
    // report.pdf's first run now points past the end of the volume.
    patched.patchRecord(patched.entry("report.pdf").record, vandrel::testing::pointFirstRunPastTheEnd);
    // Taken after the patch, so that any difference later comes from the attempt to save and not
    // from the preparation.
    std::string before = vandrel::testing::sha256OfFile(patched.path());
    Window w({patched.path()});
    TMainForm& f = *w.form;
    f.ScanBtnClick();
    f.execDetails = [](TFileDetailsForm&) { return int(QDialog::Accepted); };

    selectName(w, "note.txt");
    w.save.answer = QString::fromStdString(patched.path());
    w.boxes.shown.clear();
    f.RecoverBtnClick();
    EXPECT_EQ(vandrel::testing::sha256OfFile(patched.path()), before);
    ASSERT_FALSE(w.boxes.shown.empty());
    EXPECT_EQ(w.boxes.shown.back().icon, BoxIcon::Error);
    EXPECT_TRUE(w.boxes.shown.back().text.contains("it is the examined volume")) << w.boxes.shown.back().text.toStdString();
    // The last line is checked, because a refused recovery must not end with the message of a
    // successful one.
    EXPECT_NE(w.messages().last(), "File Recovered");

    selectName(w, "report.pdf");
    std::string out = vandrel::testing::scratchDirectory() + "/report.pdf";
    w.save.answer = QString::fromStdString(out);
    w.boxes.shown.clear();
    f.RecoverBtnClick();
    ASSERT_FALSE(w.boxes.shown.empty());
    // A warning and not an error: the dialog reports an incomplete file, which differs from a
    // refusal to write.
    EXPECT_EQ(w.boxes.shown.back().icon, BoxIcon::Warning);
    EXPECT_TRUE(w.boxes.shown.back().text.contains("incomplete"));
    // The whole log is searched, so this covers the refused attempt above as well.
    EXPECT_FALSE(w.logged("File Recovered", LogColour::clGreen));
}

// The sort can be chosen from the radio items and from the header, and each must show what the
// other did. The searches come last and use the order by path that the final click leaves.
TEST(MainForm, SortAndSearch) {
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    f.ScanBtnClick();
    auto* model = f.FoundFilesStringGrid->model();
    int rows = model->rowCount();
    // The steps below compare neighbours and use row 3, so a nearly empty list would prove little
    // or fail for the wrong reason.
    ASSERT_GT(rows, 10);

    // Each sort leaves every line in order of its key (ties may come in any order).
    for (int column : {1, 2}) {
        SCOPED_TRACE(column);
        QTest::mouseClick(f.m_sortButtons->button(column), Qt::LeftButton, {}, QPoint(5, 8));
        ASSERT_EQ(model->rowCount(), rows);
        // Neighbours are compared with list::compareEntries, because its order need not be that of
        // a plain string comparison. Equal keys give 0 and are accepted.
        for (int r = 1; r < rows; ++r)
            EXPECT_LE(list::compareEntries(w.cell(r - 1, column).toStdString() + "|",
                                           w.cell(r, column).toStdString() + "|"),
                      0)
                << w.cell(r - 1, column).toStdString() << " / " << w.cell(r, column).toStdString();
    }

    // A header sorts by its column, a second click reverses; the radio items follow.
    QHeaderView* header = f.FoundFilesStringGrid->horizontalHeader();
    // Clicks five pixels inside the left edge of a section, in the coordinates of the header's
    // viewport, so it hits the right column even when the grid is scrolled sideways.
    auto clickHeader = [&](int column) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    // Columns 3 and 5 have no radio item and 1 has one, so both outcomes of the check on checkedId
    // below are reached: -1 when no item fits, otherwise the column.
    for (int column : {3, 5, 1}) {
        SCOPED_TRACE(column);
        clickHeader(column);
        std::vector<QString> ascending;
        for (int r = 0; r < rows; ++r)
            ascending.push_back(w.cell(r, column));
        for (int r = 1; r < rows; ++r)
            EXPECT_LE(list::compareEntries(ascending[r - 1].toStdString() + "|", ascending[r].toStdString() + "|"), 0);
        EXPECT_EQ(header->sortIndicatorSection(), column);
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
        EXPECT_EQ(f.m_sortButtons->checkedId(), column < 3 ? column : -1);
        clickHeader(column);
        // The second click must give the exact reverse: with 12 rows, row 0 now shows what row 11
        // showed. Only this column's text is compared, so rows with equal keys may change places.
        for (int r = 0; r < rows; ++r)
            EXPECT_EQ(w.cell(r, column), ascending[rows - 1 - r]);
        EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    }
    // Now the other way round: the radio item moves the header's indicator, and the order is
    // ascending again although the column clicked last was descending.
    QTest::mouseClick(f.m_sortButtons->button(2), Qt::LeftButton, {}, QPoint(5, 8));
    EXPECT_EQ(header->sortIndicatorSection(), 2);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);

    // Name search: Enter in the edit, then the restart question from the middle.
    f.FoundFilesStringGrid->selectRow(0);
    QTest::keyClicks(f.ScannedFiles_FileNameEdit, "fragmented");
    QTest::keyClick(f.ScannedFiles_FileNameEdit, Qt::Key_Return);
    EXPECT_EQ(w.cell(f.FoundFilesStringGrid->currentIndex().row(), 1), "fragmented.bin");
    // Enter starts the search and also moves the focus to the button, off the edit.
    EXPECT_EQ(f.focusWidget(), f.ScannedFiles_FileNameSearchBtn);
    EXPECT_TRUE(w.messages().last().startsWith("Next Occurrence found on line #"));
    int found = f.FoundFilesStringGrid->currentIndex().row();
    // The yes to the question whether to search again from the first line.
    w.boxes.answers = {true};
    // Only when rows remain below the match can a second search begin further down. With 20 rows,
    // a match on row 17 gives 18 < 19 and the step runs; a match on row 18 gives 19 < 19 and it is
    // left out.
    if (found + 1 < rows - 1) {
        QTest::mouseClick(f.ScannedFiles_FileNameSearchBtn, Qt::LeftButton);
        EXPECT_TRUE(w.boxes.shown.back().question);
        EXPECT_TRUE(w.boxes.shown.back().text.startsWith("The research did not return any matches starting from line #"));
        EXPECT_EQ(f.FoundFilesStringGrid->currentIndex().row(), found); // found again from line 1
    }
    EXPECT_FALSE(f.UIBusy());

    // Offset search: typed without "$", found exactly.
    QString location = w.cell(3, 0);
    // Drops the dollar sign and turns the digits to lower case, so "$4C00" would be typed as
    // "4c00"; the search has to accept both differences.
    QTest::keyClicks(f.ScannedFiles_OffsetEdit, location.mid(1).toLower());
    QTest::keyClick(f.ScannedFiles_OffsetEdit, Qt::Key_Return);
    EXPECT_EQ(f.FoundFilesStringGrid->currentIndex().row(), 3);
    EXPECT_TRUE(w.logged("File Record Found", LogColour::clGray));
    EXPECT_EQ(f.focusWidget(), f.ScannedFiles_OffsetSearchBtn);
}

// The tests need a main of their own, because a QApplication has to exist before the first widget
// is made and has to live until the last test has ended.
int main(int argc, char** argv) {
    // Must come before the QApplication, which reads the platform while it is constructed.
    // Offscreen, the tests run without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vandrel");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// Runs like the others although it stands below main: TEST registers its test during static
// initialisation, before main begins.
TEST(FoundFilesModel, ControlCharactersShowAsSymbolsInTheirOwnCell) {
    list::FoundRows rows;
    scan::FoundFile file;
    file.location = 0x4000;
    // Each control character is shown as its Unicode control picture, U+2400 plus its code: the
    // newline 0x0A becomes U+240A, the tab 0x09 U+2409 and the escape 0x1B U+241B. The name thus
    // stays on one line in its cell.
    file.name = "two\nlines\tand\x1b";
    file.path = "*\\";
    file.size = 5;
    rows.append(file);
    // With the titles in the fixed header they no longer take up a row, so the one file is row 0
    // and the count is 1.
    rows.setHeaderFixed(true);
    FoundFilesModel model(rows);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0, 1), Qt::DisplayRole).toString(),
              QString::fromUtf8("two\u240Alines\u2409and\u241B"));
    EXPECT_EQ(model.data(model.index(0, 2), Qt::DisplayRole).toString(), "*\\");
    EXPECT_EQ(model.data(model.index(0, 3), Qt::DisplayRole).toString(), "5");
}

TEST(MainForm, ADarkThemeKeepsTheWhitePanelsAndTheColoursReadable) {
    // The palette belongs to the whole application, so it is kept and put back at the end;
    // otherwise every later test would run with the dark one.
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button})
        dark.setColor(role, QColor(0x30, 0x30, 0x30));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, QColor(0xEE, 0xEE, 0xEE));
    QApplication::setPalette(dark);
    {
        // The window lives in an inner block and is gone before the palette is restored. The
        // checks inside are EXPECTs, which do not leave the test, so a failed one cannot skip the
        // restoring.
        Window w({fixtureImage()});
        TMainForm& f = *w.form;
        // Panel labels and check boxes: dark on white.
        EXPECT_EQ(f.Drive_NameLbl->palette().color(f.Drive_NameLbl->foregroundRole()), QColor(Qt::black));
        for (QCheckBox* box : {f.Log_DebugModeCheckBox, f.Log_ShowWarningsCheckBox, f.RetrieveDirectoryTreeCB}) {
            // Background and text are checked together: either colour alone could come from the
            // theme and leave light on white or dark on dark.
            EXPECT_EQ(box->palette().color(box->backgroundRole()), QColor(Qt::white));
            EXPECT_EQ(box->palette().color(box->foregroundRole()), QColor(Qt::black));
        }
        // The log is a white page for its colours.
        EXPECT_EQ(f.LogMemo->palette().color(QPalette::Base), QColor(Qt::white));
        EXPECT_EQ(f.LogMemo->palette().color(QPalette::Text), QColor(Qt::black));
        // The details dialog: the name red, type and location grey, the rest the theme's text.
        TFileDetailsForm& d = f.detailsForm();
        // Reads the colour of the role the label draws its text with, whichever role that is,
        // instead of assuming WindowText.
        auto shown = [](QLabel* l) { return l->palette().color(l->foregroundRole()); };
        EXPECT_EQ(shown(d.FileNameLbl), QColor(Qt::red));
        EXPECT_EQ(shown(d.FileTypeLbl), QColor(Qt::gray));
        EXPECT_EQ(shown(d.RecordLocationLbl), QColor(Qt::gray));
        EXPECT_EQ(shown(d.SizeLbl), QColor(0xEE, 0xEE, 0xEE));
    }
    QApplication::setPalette(before);
}

TEST(MainForm, RowMenuCopiesAndDoubleClickOrEnterRecovers) {
    Window w({fixtureImage()});
    TMainForm& f = *w.form;
    f.show();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    f.ScanBtnClick();
    int details = 0;
    // Counts the openings and always cancels, so each way of starting a recovery shows as one more
    // opening and no file is written.
    f.execDetails = [&](TFileDetailsForm&) {
        ++details;
        return int(QDialog::Rejected);
    };
    selectName(w, "letter-2009.txt");
    QMenu* menu = f.rowMenu();
    auto action = [&](const QString& text) {
        for (QAction* a : menu->actions())
            if (a->text() == text)
                return a;
        // The cast gives this return the same type as the one above; a lambda without a declared
        // return type needs them to agree.
        return static_cast<QAction*>(nullptr);
    };
    // Everything below triggers the found actions directly, so a renamed entry has to stop the
    // test here, before a null pointer is used.
    ASSERT_TRUE(action("Recover") && action("Details") && action("Copy rows") && action("Copy path"));
    action("Details")->trigger();
    EXPECT_EQ(details, 1);
    action("Copy path")->trigger();
    // Without rebuilt directories the path part is "*\\", and the copied text is the path cell
    // followed by the name.
    EXPECT_EQ(QApplication::clipboard()->text(), "*\\letter-2009.txt"); // a scan without paths
    action("Copy rows")->trigger();
    // Rows are separated by newlines and cells by tabs. Empty parts are dropped, so a newline
    // after the last row does not count as a further row.
    QStringList copied = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(copied.size(), 1);
    QStringList fields = copied[0].split('\t');
    ASSERT_EQ(fields.size(), 7);
    EXPECT_EQ(fields[1], "letter-2009.txt");
    EXPECT_EQ(fields[3], "700");
    action("Recover")->trigger();
    EXPECT_EQ(details, 2);
    // The menu is the caller's to delete once it has been asked for.
    delete menu;

    // Double-click and Enter on a row recover it.
    int row = f.FoundFilesStringGrid->currentIndex().row();
    QRect cell = f.FoundFilesStringGrid->visualRect(f.FoundFilesStringGrid->model()->index(row, 1));
    // A single click first puts the row under the cursor, then the double click opens it: the
    // count rises by one, not by two.
    QTest::mouseClick(f.FoundFilesStringGrid->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(f.FoundFilesStringGrid->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(details, 3);
    f.FoundFilesStringGrid->setFocus();
    QTest::keyClick(f.FoundFilesStringGrid, Qt::Key_Return);
    EXPECT_EQ(details, 4);
}

// Several rows go into a folder through the batch engine: the tree of a scan with paths, a
// receipt naming each file, one box for the whole batch; the progress dialog cancels between
// files, and the receipt then names exactly the files written.
TEST(MainForm, SeveralSelectedRowsRecoverIntoAFolderWithAReceipt) {
    const std::vector<std::string> names = {"note.txt", "fragmented.bin", "letter-2009.txt"};
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled after the first file" : "whole batch");
        Window w({fixtureImage()});
        TMainForm& f = *w.form;
        f.RetrieveDirectoryTreeCB->setChecked(true);
        f.ScanBtnClick();
        auto* grid = f.FoundFilesStringGrid;
        // The scan leaves one row selected, which would otherwise join the batch as a fourth file.
        grid->clearSelection();
        for (const std::string& name : names) {
            for (int r = 0; r < grid->model()->rowCount(); ++r)
                if (w.cell(r, 1) == QString::fromStdString(name))
                    grid->selectionModel()->select(grid->model()->index(r, 0),
                                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        // Names that were not found would simply be absent from the selection, so the number is
        // asserted before anything is recovered.
        ASSERT_EQ(f.selectedListRows().size(), names.size());
        const std::string dir = vandrel::testing::scratchDirectory() + (cancel ? "/batch-cancelled" : "/batch");
        // Clears what an earlier run may have left, so that the receipt and the files checked
        // below come from this batch.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        w.save.folder = QString::fromStdString(dir);
        int filesStarted = 0;
        // The progress dialog exists only during the batch and is looked up among the form's
        // children on each call; calls made before it is there, or with another text in it, are
        // passed over.
        f.onProcessMessages = [&] {
            auto* dialog = f.findChild<QProgressDialog*>();
            if (!dialog || !dialog->labelText().startsWith("Recovering file"))
                return;
            // The hook may run many times for one file, so a file is counted when its number first
            // appears. The space after the number keeps "1" from matching "10" and above.
            if (dialog->labelText().startsWith(QString("Recovering file %1 ").arg(filesStarted + 1)))
                ++filesStarted;
            // Cancels when the second file is announced. The first is complete by then and the
            // second must not be written, which gives the single receipt entry and the "2 of 3
            // files not attempted" below.
            if (cancel && filesStarted == 2)
                dialog->cancel();
        };
        int details = 0;
        // The comma expression counts the call and then returns a cancel, so an unwanted details
        // dialog would show in the count.
        f.execDetails = [&](TFileDetailsForm&) { return ++details, int(QDialog::Rejected); };
        QTest::mouseClick(f.RecoverBtn, Qt::LeftButton);
        EXPECT_EQ(details, 0); // no details dialog, no save dialog: one folder for all
        EXPECT_EQ(w.save.foldersAsked, 1);
        EXPECT_TRUE(w.save.presets.isEmpty());

        auto entries = recovery::readReceipt(dir + "/recovery-receipt.jsonl");
        ASSERT_TRUE(entries);
        ASSERT_EQ(entries->size(), cancel ? 1u : names.size());
        for (const recovery::ReceiptEntry& e : *entries) {
            const std::string name = std::filesystem::path(e.sourcePath).filename().string();
            SCOPED_TRACE(name);
            EXPECT_EQ(e.status, "complete");
            EXPECT_EQ(e.sourcePath, entry(name).path());
            // The output is relative to the chosen folder: "/docs/letters/letter-2009.txt" loses
            // its leading slash and becomes "docs/letters/letter-2009.txt".
            EXPECT_EQ(e.output, entry(name).path().substr(1)); // under its rebuilt directories
            // Two checks for two things: this one reads the file on disk, the next one tests the
            // hash the receipt claims for it.
            EXPECT_EQ(vandrel::testing::sha256OfFile(dir + "/" + e.output), entry(name).sha256);
            EXPECT_EQ(e.sha256, entry(name).sha256);
        }
        if (cancel) {
            EXPECT_TRUE(w.loggedStarting("Revocery cancelled by user : 2 of 3 files not attempted", LogColour::clRed));
            EXPECT_EQ(w.boxes.shown.back().icon, BoxIcon::Warning);
        } else {
            EXPECT_TRUE(
                w.loggedStarting("Selected Files Recovered : 3 recovered, 0 incomplete, 0 failed", LogColour::clGreen));
            ASSERT_FALSE(w.boxes.shown.empty());
            EXPECT_EQ(w.boxes.shown.back().icon, BoxIcon::Information);
            EXPECT_TRUE(w.boxes.shown.back().text.startsWith("The selected files have been recovered : 3 recovered"));
        }
        EXPECT_EQ(w.messages().count("File Recovered"), 0); // only problems and the summary
        EXPECT_TRUE(f.RecoverBtn->isEnabled()); // the window is usable again
    }
}

// A quick-formatted volume: the deep scan lists its files as lost, with their paths, and the
// selected ones recover to their contents through the folder the user picks.
TEST(MainForm, ADeepScanListsAFormattedVolumesFilesAndRecoversThem) {
    // The same window scans twice. The plain scan lists nothing but says that records lie beyond
    // the MFT; the deep scan then has to list them.
    const vandrel::testing::BuiltFixture& formatted = vandrel::testing::lostFixture("quick-same");
    Window w({formatted.image});
    TMainForm& f = *w.form;
    f.RetrieveDirectoryTreeCB->setChecked(true);
    f.ScanBtnClick();
    EXPECT_EQ(f.FoundFilesStringGrid->model()->rowCount(), 1); // the title row alone
    const QStringList said = w.messages();
    EXPECT_TRUE(std::any_of(said.begin(), said.end(),
                            [](const QString& m) { return m.contains("File Records lie past the end of the MFT"); }));
    f.DeepScanCB->setChecked(true);
    f.ScanBtnClick();
    std::size_t expected = 0;
    // Adds 1 for each entry that is neither a directory nor a named stream. Deleted or not makes
    // no difference here, as the formatting lost them all.
    for (const auto& e : formatted.manifest)
        expected += !e.directory && e.stream.empty();
    ASSERT_EQ(static_cast<std::size_t>(f.FoundFilesStringGrid->model()->rowCount()), expected); // titles in the header
    // One file in the root and others at different depths, so that the rebuilt paths are put to
    // use as well.
    const std::vector<std::string> picked = {"/docs/letters/2023/apt-changelog.gz", "/bash", "/docs/GPL-2.txt"};
    auto* grid = f.FoundFilesStringGrid;
    grid->clearSelection();
    const std::string root = std::filesystem::path(formatted.image).filename().string();
    for (int r = 0; r < grid->model()->rowCount(); ++r) {
        std::string path = w.cell(r, 2).toStdString() + w.cell(r, 1).toStdString();
        std::replace(path.begin(), path.end(), '\\', '/');
        // The row's text "name.img\\docs\\GPL-2.txt" has its backslashes turned round and the
        // image's name cut off the front, which leaves "/docs/GPL-2.txt", the form used in the
        // manifest.
        if (std::find(picked.begin(), picked.end(), path.substr(root.size())) != picked.end())
            grid->selectionModel()->select(grid->model()->index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    ASSERT_EQ(f.selectedListRows().size(), picked.size());
    const std::string dir = vandrel::testing::scratchDirectory() + "/deep";
    std::filesystem::create_directories(dir);
    w.save.folder = QString::fromStdString(dir);
    QTest::mouseClick(f.RecoverBtn, Qt::LeftButton);
    auto entries = recovery::readReceipt(dir + "/recovery-receipt.jsonl");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), picked.size());
    for (const recovery::ReceiptEntry& e : *entries) {
        SCOPED_TRACE(e.sourcePath);
        const auto it = std::find_if(formatted.manifest.begin(), formatted.manifest.end(),
                                     [&](const auto& m) { return m.path() == e.sourcePath; });
        // Asserted, because the iterator is dereferenced two lines further on and the end of the
        // manifest must not be.
        ASSERT_NE(it, formatted.manifest.end());
        EXPECT_EQ(e.status, "complete");
        EXPECT_EQ(vandrel::testing::sha256OfFile(dir + "/" + e.output), it->sha256);
    }
}

// A disk whose partition table is gone: opened, it is searched at once for its volumes; one whose
// GPT survives in its backup is searched when the user asks. Either way the volume found is
// chosen and scans as any other.
TEST(MainForm, TheChooserFindsTheVolumesOfADiskWithoutItsTable) {
    const auto& mbr = vandrel::testing::lostFixture("mbr-zeroed");
    Window w({});
    TMainForm& f = *w.form;
    // The disk image is given by the replaced file dialog, so the search begins by the same path
    // as for a user who opens a file.
    f.chooseImage = [&](QWidget*) { return QString::fromStdString(mbr.image); };
    f.DriveComboBox->setCurrentIndex(f.DriveComboBox->findText(QString::fromUtf8("Open image file\u2026")));
    f.DriveComboBoxChange();
    // A volume found inside a disk is named by the image, "@s" and the place where it starts, here
    // 63. The disk itself is not left selected.
    EXPECT_EQ(f.selectedVolume(), QString::fromStdString(mbr.image + "@s" + std::to_string(mbr.volumeStart)));
    EXPECT_TRUE(w.loggedStarting(QString::fromStdString("Lost volume found : " + mbr.image + "@s63 (48.0 MiB, boot "
                                                                                           "sector and backup, not in "
                                                                                           "the partition table)"),
                                 LogColour::clGreen));
    f.ScanBtnClick();
    std::size_t deleted = 0;
    // Counts deleted files only, without directories and named streams: an ordinary scan of the
    // found volume lists what it would on any other.
    for (const auto& e : mbr.manifest)
        deleted += e.deleted && !e.directory && e.stream.empty();
    EXPECT_EQ(static_cast<std::size_t>(f.FoundFilesStringGrid->model()->rowCount()), deleted);

    const auto& gpt = vandrel::testing::lostFixture("gpt-zeroed");
    f.addVolume(QString::fromStdString(gpt.image));
    EXPECT_EQ(f.selectedVolume(), QString::fromStdString(gpt.image)); // its backup GPT names the partition
    // Looked up by its text, since the position of the entry shifts with every volume added.
    f.DriveComboBox->setCurrentIndex(f.DriveComboBox->findText(QString::fromUtf8("Search this disk for lost volumes\u2026")));
    f.DriveComboBoxChange();
    EXPECT_EQ(f.selectedVolume(), QString::fromStdString(gpt.image + "@s" + std::to_string(gpt.volumeStart)));
}

// The README's pictures are taken by the program itself; every one of them must come out.
TEST(MainForm, ScreenshotsTakeEveryPicture) {
    const std::string dir = vandrel::testing::scratchDirectory() + "/screenshots";
    // Pictures from an earlier run would satisfy the checks below, so the directory is emptied
    // first.
    std::filesystem::remove_all(dir);
    // One object serves as both the boxes and the save dialog. It is declared before the form, so
    // it outlives it.
    ScreenshotDialogs unattended;
    const std::vector<std::string> drives = {fixtureImage(), fixtureImage()};
    TMainForm form(drives, &unattended, &unattended);
    form.show();
    takeScreenshots(form, QString::fromStdString(dir), drives, unattended);
    for (const char* name : {"scan-in-progress", "after-scan", "details", "after-recovery", "row-menu", "several-files",
                             "stopped-scan", "chooser", "dark-theme"}) {
        SCOPED_TRACE(name);
        const std::string file = dir + "/" + name + ".png";
        ASSERT_TRUE(std::filesystem::exists(file));
        // An image that cannot be decoded loads as null, so this rejects a file that exists but is
        // empty or cut short.
        EXPECT_FALSE(QImage(QString::fromStdString(file)).isNull());
    }
    EXPECT_TRUE(std::filesystem::exists(dir + "/recovered/recovery-receipt.jsonl"));
}

TEST(MainForm, TheChooserSaysWhatEachVolumeIsReadFromAndBitLockerAsksForAKey) {
    const std::string data = std::string(VANDREL_SOURCE_DIR) + "/tests/data";
    const std::string dir = vandrel::testing::scratchDirectory();
    // An E01 of the fixture, and the shadow copies of a volume, as entries of their own.
    ASSERT_EQ(vandrel::testing::runCommand("ewfacquirestream -q -t " + vandrel::testing::shellQuote(dir + "/disk") +
                                           " < " + vandrel::testing::shellQuote(fixtureImage()) + " >/dev/null")
                  .status,
              0);
    Window w({dir + "/disk.E01"});
    TMainForm& f = *w.form;
    EXPECT_EQ(f.DriveComboBox->itemText(0), "VANDREL \u2014 32.0 MiB \u2014 disk.E01 (E01)");
    f.addVolume(QString::fromStdString(data + "/vsstest.qcow2"));
    // Six entries: the E01, the QCOW2, its two shadow copies, and the two actions at the end.
    // Adding one image thus brought three entries.
    ASSERT_EQ(f.DriveComboBox->count(), 6);
    EXPECT_EQ(f.DriveComboBox->itemText(1), "vsstest \u2014 1.0 GiB \u2014 vsstest.qcow2 (QCOW2)");
    EXPECT_EQ(f.DriveComboBox->itemText(2), "vsstest \u2014 1.0 GiB \u2014 vsstest.qcow2:vss1 (shadow copy 1 of 2, "
                                            "made 2013-12-03T06:35:09.7363787Z, in QCOW2)");
    EXPECT_TRUE(f.DriveComboBox->itemText(3).contains("vsstest.qcow2:vss2 (shadow copy 2 of 2"));

    // A BitLocker volume: asked for a key until one unlocks it, or until the user cancels.
    ASSERT_EQ(vandrel::testing::runCommand("tar -xJf " + vandrel::testing::shellQuote(data + "/bitlk-images.tar.xz") +
                                           " -C " + vandrel::testing::shellQuote(dir))
                  .status,
              0);
    const QString locked = QString::fromStdString(dir + "/bitlk-images/bitlk-aes-xts-128.img");
    f.addVolume(locked);
    EXPECT_TRUE(f.DriveComboBox->currentText().startsWith("BitLocker, locked \u2014 100.0 MiB \u2014 bitlk-aes-xts-128.img"))
        << f.DriveComboBox->currentText().toStdString();
    QTest::mouseClick(f.ScanBtn, Qt::LeftButton);
    // No key was queued, so the first question is cancelled at once. It is not asked again, and
    // the scan ends with the error checked below.
    ASSERT_EQ(w.boxes.keyQuestions.size(), 1);
    EXPECT_TRUE(w.boxes.keyQuestions[0].contains("BitLocker volume (XTS-AES 128), protected by: password, recovery password"));
    EXPECT_TRUE(w.messages().filter("Invalid Handle Value").size() == 1);
    w.boxes.keys = {"not-the-password", "anaconda"};
    QTest::mouseClick(f.ScanBtn, Qt::LeftButton);
    // One question from the cancelled scan and two from this one: the first key is refused, and
    // the question that follows says so before the second key is taken.
    ASSERT_EQ(w.boxes.keyQuestions.size(), 3);
    EXPECT_TRUE(w.boxes.keyQuestions[2].contains("the key given does not unlock it"));
    // Windows made the volume; its data area was zeroed for the public set, its file system is there.
    EXPECT_TRUE(w.messages().contains("This is a NTFS disk."));
    // Neither key, the wrong one or the right one, may turn up in the log, which can be saved to a
    // file.
    for (const QString& line : w.messages())
        EXPECT_FALSE(line.contains("anaconda") || line.contains("not-the-password")) << line.toStdString();
    // Once unlocked, not asked again this session.
    QTest::mouseClick(f.ScanBtn, Qt::LeftButton);
    EXPECT_EQ(w.boxes.keyQuestions.size(), 3);

    // A startup key is given by its file's path.
    f.addVolume(QString::fromStdString(dir + "/bitlk-images/bitlk-aes-xts-128-startup-key-win11.img"));
    w.boxes.keys = {QString::fromStdString(dir + "/bitlk-images/AA80A52B-9B66-47AE-B097-33F536FFBB07.BEK")};
    // The earlier scans have left this line in the log already, so the new scan is recognised by
    // one more of it.
    const auto before = w.messages().filter("This is a NTFS disk.").size();
    QTest::mouseClick(f.ScanBtn, Qt::LeftButton);
    // Another volume has to be unlocked on its own, so there is exactly one new question; the key
    // accepted for the first volume does not cover it.
    EXPECT_EQ(w.boxes.keyQuestions.size(), 4);
    EXPECT_EQ(w.messages().filter("This is a NTFS disk.").size(), before + 1);
}

// The carve box: the files only their contents name are listed as carved rows and recover to their
// bytes; the scan saved with Ctrl+S opens again with Ctrl+O (rows and bytes the same), and a saved
// scan whose volume is no longer the one scanned is refused with nothing listed.
TEST(MainForm, CarvedRowsRecoverAndASavedScanReopensOnItsOwnVolumeOnly) {
    const auto& reused = vandrel::testing::carveFixture("carve-reused");
    const std::string dir = vandrel::testing::scratchDirectory() + "/window-carve";
    std::filesystem::create_directories(dir);
    // A copy of the image, so that it can be made another volume under the same name below.
    const std::string image = dir + "/evidence.img";
    std::filesystem::copy_file(reused.image, image);
    // The files expected as carved rows: those whose record was reused and those written in
    // fragments. Other entries of the manifest must not appear as carved, since the count is
    // compared for equality.
    std::size_t contentsOnly = 0;
    for (const auto& e : reused.manifest)
        contentsOnly += e.state == vandrel::testing::CarveState::DeletedRecordReused ||
                        e.state == vandrel::testing::CarveState::Fragmented;
    // Carved rows are recognised by their name, which begins with "carved-" because no real name
    // is known for them.
    auto carvedCount = [](Window& w) {
        std::size_t n = 0;
        for (int r = 0; r < w.form->FoundFilesStringGrid->model()->rowCount(); ++r)
            n += w.cell(r, 1).startsWith("carved-");
        return n;
    };
    // The picture written around a file in use: two pieces, one file.
    const auto png = std::find_if(reused.manifest.begin(), reused.manifest.end(), [](const auto& e) {
        return e.state == vandrel::testing::CarveState::Fragmented;
    });
    ASSERT_NE(png, reused.manifest.end());
    // A carved file is named after the place where it was found: its offset, followed by the
    // extension for its type. The manifest therefore predicts the name.
    const QString name = QString::fromStdString("carved-" + std::to_string(png->offset()) + ".png");
    // Shared by the window that scanned and the one that opened the saved scan, so that both are
    // held to the same bytes.
    auto recoverPicture = [&](Window& w, const std::string& out) {
        w.form->FoundFilesStringGrid->clearSelection(); // the row alone, whatever the keys left selected
        selectName(w, name);
        w.save.answer = QString::fromStdString(out);
        w.form->execDetails = [](TFileDetailsForm&) { return int(QDialog::Accepted); };
        w.form->RecoverBtnClick();
        EXPECT_EQ(vandrel::testing::sha256OfFile(out), png->sha256) << w.messages().join("\n").toStdString();
    };

    Window w({image});
    TMainForm& f = *w.form;
    f.CarveCB->setChecked(true);
    f.ScanBtnClick();
    EXPECT_EQ(carvedCount(w), contentsOnly);
    // Kept for the comparison with the reopened scan; sorting or selecting does not change it.
    const int listed = f.FoundFilesStringGrid->model()->rowCount();
    recoverPicture(w, dir + "/from-scan.png");

    const std::string saved = dir + "/case.vandrel";
    f.chooseSaveFile = [&](QWidget*) { return QString::fromStdString(saved); };
    f.show();
    f.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&f));
    QTest::keySequence(&f, QKeySequence::Save);
    ASSERT_TRUE(std::filesystem::exists(saved)) << w.messages().join("\n").toStdString();

    // Starts without a volume, so whatever it lists must come from the saved scan and the image
    // that scan names.
    Window again({});
    // The dialog for images serves saved scans too; the form has to tell them apart by the file it
    // is given.
    again.form->chooseImage = [&](QWidget*) { return QString::fromStdString(saved); };
    again.form->show();
    again.form->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(again.form.get()));
    QTest::keySequence(again.form.get(), QKeySequence::Open);
    // Asserted, so that the loop below does not compare rows that one of the grids does not have.
    ASSERT_EQ(again.form->FoundFilesStringGrid->model()->rowCount(), listed);
    for (int r = 0; r < listed; ++r)
        for (int c : {0, 1, 2, 3})
            EXPECT_EQ(again.cell(r, c), w.cell(r, c)) << r << "," << c;
    // The saved scan holds the list; recovery still has to read the contents from the image, which
    // at this point is unchanged.
    recoverPicture(again, dir + "/from-saved.png");

    // The same name, another volume (another serial number): refused, and nothing listed from it.
    {
        // Opened for reading and writing without truncation, so only one byte changes. In an NTFS
        // boot sector the volume serial number starts at 0x48. The stream closes at the end of the
        // block, which puts the byte on disk before the next window reads the image.
        std::fstream patch(image, std::ios::in | std::ios::out | std::ios::binary);
        patch.seekp(0x48);
        patch.put('\x5a');
    }
    Window other({});
    other.form->chooseImage = [&](QWidget*) { return QString::fromStdString(saved); };
    other.form->openImageFile();
    // At most the title row: no rows of the refused scan may be left behind.
    EXPECT_LE(other.form->FoundFilesStringGrid->model()->rowCount(), 1);
    EXPECT_TRUE(other.loggedStarting(QString::fromStdString("Error : The saved scan " + saved + " cannot be opened : "),
                                     LogColour::clRed))
        << other.messages().join("\n").toStdString();
}
