// SPDX-License-Identifier: Apache-2.0
// TMainForm: the main window. It presents and forwards: the scan, the list's sort and searches
// and the recovery all run in the core, which reports back through the interfaces this window
// implements (ScanReporter, ListUi).
#pragma once

#include "app/file_details.h"
#include "app/found_files_model.h"
#include "app/log_pane.h"
#include "app/message_boxes.h"
#include "list/found_rows.h"
#include "list/search.h"
#include "ntfs/volume_label.h"
#include "recovery/debug_output.h"
#include "recovery/output_file.h"
#include "scan/scan_engine.h"

#include <QFileDialog>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableView;

namespace vandrel::app {

// A plain rectangle: the white panels and the gray separator lines.
class Shape : public QWidget {
public:
    Shape(QWidget* parent, const QColor& fill, const QColor& outline);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_fill, m_outline;
};

extern const char kCreditLine[];
extern const char kScanCaption[];
extern const char kOpenImageEntry[];

// The chooser's text for a volume: "DATA — 40.0 MiB — evidence.img@2" (no label when it has
// none, no size when it cannot be opened).
QString volumeEntryText(const std::string& path, const ntfs::VolumeSummary& summary);

class TMainForm : public QWidget, public scan::ScanReporter, public list::ListUi {
    Q_OBJECT
public:
    // `drives`: the volumes to list, in order. Boxes and the save dialog are the window's
    // defaults unless given.
    TMainForm(const std::vector<std::string>& drives, MessageBoxes* boxes = nullptr, SaveDialog* saveDialog = nullptr);
    ~TMainForm() override;

    // Reporter, shared by the scan, the searches and the recovery: a severity has its colour, a
    // message its box, and progress goes to the label under the log.
    void Log(const std::string& message, platform::Severity severity) override;
    void tell(platform::Severity severity, const std::string& text) override;
    bool ask(const std::string& question) override;
    void progress(const std::string& status) override;
    // The scan's count goes to the progress bar beside the status text.
    void advance(const std::string& status, std::uint64_t done, std::uint64_t total) override;
    void showBox(BoxIcon icon, const std::string& text);

    void ChangeUIEnableStatus(bool enabled, bool hideGrid) override;
    bool UIBusy() override { return m_uiBusy; }

    // The handlers.
    void ScanBtnClick();
    void RecoverBtnClick();
    void DriveComboBoxChange();
    void RetrieveDirectoryTreeCBClick(bool checked);
    // Reads the disk `diskName` lies on for NTFS boot sectors and lists the volumes found.
    void searchLostVolumes(const QString& diskName);
    void Log_DebugModeCheckBoxClick();
    void ScannedFiles_SortRadioGroupClick(int index);
    // A column header: sorts by that column; the same header again reverses the order.
    void sortByHeader(int viewColumn);
    // The rows' context menu: Recover, Details, Copy rows (tab-separated), Copy path.
    QMenu* rowMenu();
    // The selected rows as tab-separated lines, controls escaped; the current row's path and name.
    QString selectedRowsText() const;
    QString currentPathText() const;
    // The selected rows, as the list numbers them, in the order shown.
    std::vector<std::size_t> selectedListRows() const;
    void ScannedFiles_FileNameSearchBtnClick(bool hasSender = true);
    void ScannedFiles_OffsetSearchBtnClick();

    // The volume the chooser names (empty when none is chosen).
    QString selectedVolume() const;
    // Adds an image or device to the chooser (once) and chooses it. Entries read
    // "label — size — short name"; the whole path is in their tooltip.
    void addVolume(const QString& path);
    // The chooser's last entry, and Ctrl+O: asks for an image file and chooses it.
    void openImageFile();
    // How an image file is asked for; tests replace it.
    std::function<QString(QWidget*)> chooseImage = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, "Open image file", QString(),
                                            "Disk images (*.img *.dd *.raw *.bin *.001 *.000 *.aa *.iso *.E01 *.e01 *.S01 "
                                            "*.s01 *.vhd *.vhdx *.vmdk *.qcow2 *.qcow);;Saved scans (*.vandrel);;All files (*)");
    };
    // Ctrl+S: asks where, and saves every row of the last scan with the volume's identity.
    void saveScan();
    // A scan saved by the window or the command line: its rows listed as the scan listed them,
    // once the volume it names is found to be the one scanned.
    void openSavedScan(const QString& path);
    // How the saved scan's file is asked for; tests replace it.
    std::function<QString(QWidget*)> chooseSaveFile = [](QWidget* parent) {
        return QFileDialog::getSaveFileName(parent, "Save the scan", "scan.vandrel", "Saved scans (*.vandrel)");
    };
    // How the details dialog is shown; tests replace it.
    std::function<int(TFileDetailsForm&)> execDetails = [](TFileDetailsForm& form) { return form.exec(); };
    // Called at each point where the window processes its pending messages during a scan.
    std::function<void()> onProcessMessages;

    bool DebugMode() const { return m_debugMode; }
    const std::string& DebugDirectory() const { return m_debugDirectory; }
    void setDebugDirectory(const std::string& directory) { m_debugDirectory = directory; }
    list::FoundRows& rows() { return m_rows; }
    const scan::VolumeState& volumeState() const { return m_state; }
    TFileDetailsForm& detailsForm() { return *FileDetailsForm; }

    // Controls, under their names.
    QLabel* LogLbl;
    Shape* Drive_Background;
    QLabel* Drive_Title;
    QLabel* Drive_MFTLocationLbl;
    QLabel* Drive_SerialLbl;
    QLabel* Drive_SizeLbl;
    QLabel* Drive_NameLbl;
    QLabel* Drive_MFTSizeLbl;
    QLabel* Drive_MFTRecordsCountLbl;
    Shape* ScannedFiles_Background;
    QLabel* ScannedFiles_Title;
    QLabel* ScannedFiles_Icon;
    Shape* Drive_BackgroundSeparator;
    QLabel* Drive_Icon;
    Shape* ScannedFiles_BackgroundSeparator;
    QLabel* ScannedFiles_Subtitle1;
    QLabel* ScannedFiles_Subtitle2;
    QLabel* ScannedFiles_DollarSign;
    Shape* Log_Background;
    Shape* FoundFiles_Background;
    QLabel* FoundFiles_WaitMessage;
    Shape* Scan_Background;
    QCheckBox* Log_DebugModeCheckBox;
    QComboBox* DriveComboBox;
    QTableView* FoundFilesStringGrid;
    QLineEdit* ScannedFiles_FileNameEdit;
    QPushButton* ScannedFiles_FileNameSearchBtn;
    QPushButton* ScanBtn;
    QLineEdit* ScannedFiles_OffsetEdit;
    QPushButton* ScannedFiles_OffsetSearchBtn;
    QPushButton* RecoverBtn;
    QGroupBox* ScannedFiles_SortRadioGroup;
    QButtonGroup* m_sortButtons;
    QCheckBox* Log_ShowWarningsCheckBox;
    LogPane* LogMemo;
    QCheckBox* RetrieveDirectoryTreeCB;
    QCheckBox* DeepScanCB; // also sweep the whole volume for records outside the MFT
    QCheckBox* CarveCB;    // also carve the free space no record claims
    // Beside the status text: how far a scan is, and when idle how many files are listed and selected.
    QProgressBar* ScanProgressBar;
    QLabel* ListCountLbl;

protected:
    void resizeEvent(QResizeEvent* event) override;
    // A scan hands the window its pending messages while it runs; closing the window then would
    // pull it from under the scan: after asking, the scan is stopped and the window closes when
    // it has ended. Other work (a search, a recovery) is waited for.
    void closeEvent(QCloseEvent* event) override;
    // An image file dropped on the window is added to the chooser and chosen.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // ScanReporter
    void scanStarted() override;
    void scanEnded(bool listedAny) override;
    void setLabel(scan::DriveLabel label, const std::string& caption) override;
    bool showWarnings() override;
    bool debugMode() override { return m_debugMode && !m_debugRefused; }
    std::string debugDirectory() override { return m_debugDirectory; }
    // Into the Debug directory held for the scan; nothing when none is held.
    platform::WriteOutcome writeDebugFile(const std::string& fileName, std::span<const std::uint8_t> bytes) override;
    void listingStarted() override;
    void addRow(const scan::FoundFile& file) override;
    bool stopRequested() override { return m_stopRequested; }
    void processMessages();
    // ListUi
    void selectRow(std::size_t row) override;
    void focus(list::FocusTarget target) override;
    std::string fileNameEditText() override;
    std::string offsetEditText() override;

    void LogChange();
    // Checks the Debug directory against `examined` (the guard is kept for the files written
    // there) and holds it open when it exists; the reason when it lies on that volume.
    std::optional<std::string> holdDebugDirectory(const std::string& examined);
    void createControls();
    void place(QWidget* widget, int left, int top, int width, int height, int anchors);
    void showCurrentRow();
    void insertVolumeEntry(int at, const QString& path);
    // The recovery of one row (the details dialog, then the save dialog) and of several.
    void recoverCurrentRow();
    void recoverRows(const std::vector<std::size_t>& rows);
    void showCounts();

    // The design size; controls are placed for it and follow their anchors from there. The
    // volume chooser has a row of its own, as wide as its panel (beside the scan button it had
    // 41 pixels, too few for any Linux volume name): everything under it stands 28 pixels lower
    // and the list is 28 pixels taller.
    static constexpr int kClientWidth = 837;
    static constexpr int kClientHeight = 644;
    enum Anchor { kLeft = 1, kTop = 2, kRight = 4, kBottom = 8 };
    struct Placement {
        QRect base;
        int anchors;
    };
    std::map<QWidget*, Placement> m_placements;

    std::unique_ptr<MessageBoxes> m_ownBoxes;
    std::unique_ptr<SaveDialog> m_ownSaveDialog;
    MessageBoxes* m_boxes;
    SaveDialog* m_saveDialog;
    TFileDetailsForm* FileDetailsForm;
    FoundFilesModel* m_model;
    list::FoundRows m_rows;
    // Every row of the last scan whole, in the order it came (the list's entry order): what a
    // carved row's recovery and a saved scan need beside what the list shows.
    std::vector<scan::FoundFile> m_found;
    scan::ScanRequest m_lastRequest;
    bool m_lastStopped = false, m_lastIncomplete = false;
    scan::VolumeState m_state;
    // What unlocked each encrypted volume this session, so that it is asked for once.
    std::map<std::string, image::UnlockKeys> m_keys;
    // Asks for a key while `volume` is a BitLocker volume none given unlocks; false when the user
    // gives up (the scan then reports the volume as locked).
    void unlockIfNeeded(const std::string& volume, image::SystemVolumeOpener& opener);
    std::string m_debugDirectory;
    bool m_uiBusy = false;
    int volumeEntriesEnd() const; // the first entry that is no volume
    int m_lastVolumeIndex = 0; // the chooser's entry before "Open image file..." was picked
    int m_sortColumn = 0; // the view column the list is sorted by
    bool m_sortReversed = false;
    void showSortOrder();
    bool m_scanning = false;
    bool m_listHasPaths = false; // the list came from a scan that rebuilt paths
    bool m_stopRequested = false;
    bool m_closeAfterScan = false;
    bool m_debugMode = false;
    bool m_debugRefused = false; // the Debug directory lies on the volume being examined
    bool m_debugModeClickGuard = false;
    bool m_logSaveFailureReported = false;
    // The Debug directory as last checked, held open for the dumps and the log, and the guard
    // that checked it; the LOG.RTF this window made there last.
    std::optional<recovery::Directory> m_debugDir;
    std::unique_ptr<recovery::OutputGuard> m_debugGuard;
    std::optional<recovery::FileIdentity> m_rtfFile;
    std::size_t m_rtfLinesWritten = 0; // log lines LOG.RTF holds; 0: to be written whole
    qint64 m_rtfBytes = 0;             // its size as last written
    bool m_inLogChange = false;
};

} // namespace vandrel::app
