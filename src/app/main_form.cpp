// SPDX-License-Identifier: Apache-2.0
#include "app/main_form.h"

#include "image/source.h"
#include "platform/version.h"

#include "app/fonts.h"
#include "list/saved_scan.h"
#include "list/sort.h"
#include "ntfs/format.h"
#include "ntfs/volume_label.h"
#include "ntfs/volume_search.h"
#include "platform/partitions.h"
#include "platform/date_time.h"
#include "platform/file_systems.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recovery/batch.h"
#include "recovery/debug_output.h"
#include "recovery/file_writer.h"
#include "recovery/output_names.h"
#include "recovery/receipt.h"
#include "recovery/recovery_engine.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableView>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vandrel::app {

const char kCreditLine[] = "by the Vandrel developers";
// The buttons' captions carry mnemonics ("&" before the letter Alt takes); the text shown is the
// caption itself, the letter underlined.
const char kScanCaption[] = "  &Scan for Deleted Files";
const char kOpenImageEntry[] = "Open image file\u2026";
const char kSearchEntry[] = "Search this disk for lost volumes\u2026";
// The chooser's last two entries stand for no volume: they act when picked.
constexpr int kActionRole = Qt::UserRole + 1;
const char kLogFileName[] = "LOG.RTF";

namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

TMainForm::TMainForm(const std::vector<std::string>& drives, MessageBoxes* boxes, SaveDialog* saveDialog)
    : m_ownBoxes(boxes ? nullptr : new QtMessageBoxes), m_ownSaveDialog(saveDialog ? nullptr : new QtSaveDialog),
      m_boxes(boxes ? boxes : m_ownBoxes.get()), m_saveDialog(saveDialog ? saveDialog : m_ownSaveDialog.get()) {
    setWindowTitle(QString("Vandrel - version ") + platform::kVersion + " - " + kCreditLine);
    setMinimumSize(kClientWidth, kClientHeight);
    resize(kClientWidth, kClientHeight);
    setFont(vandrelFont(11));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QColor(0x3A, 0x6E, 0xA5)); // the desktop colour
    setPalette(palette);
    setAutoFillBackground(true);
    createControls();
    FileDetailsForm = new TFileDetailsForm(this);

    // FormCreate
    Log(std::string("PROGRAM STARTED - Vandrel - version ") + platform::kVersion + " - " + kCreditLine,
        platform::Severity::Info);
    m_debugDirectory = platform::userStateDirectory() + "Debug/";
    m_debugModeClickGuard = false;
    m_debugMode = false;
    // The last entry opens an image file that is not listed; it stands for no volume itself.
    DriveComboBox->addItem(kOpenImageEntry);
    DriveComboBox->setItemData(0, "open", kActionRole);
    DriveComboBox->addItem(kSearchEntry);
    DriveComboBox->setItemData(1, "search", kActionRole);
    DriveComboBox->setItemData(1, "Read the disk or image chosen last for the boot sectors of NTFS volumes its "
                                  "partition table no longer names",
                               Qt::ToolTipRole);
    for (const std::string& drive : drives)
        insertVolumeEntry(volumeEntriesEnd(), q(drive));
    DriveComboBox->setCurrentIndex(drives.empty() ? -1 : 0);
    DriveComboBox->setToolTip(selectedVolume());
    connect(DriveComboBox, &QComboBox::currentIndexChanged, DriveComboBox,
            [this] { DriveComboBox->setToolTip(selectedVolume()); });
    Log("Drives List Updated", platform::Severity::Success);
    m_rows.reset();
    m_model->reload();
    m_uiBusy = false;
}

TMainForm::~TMainForm() = default;

QString TMainForm::selectedVolume() const {
    return DriveComboBox->currentData().toString();
}

QString volumeEntryText(const std::string& path, const ntfs::VolumeSummary& summary) {
    std::string text;
    if (summary.fileSystem == "BitLocker")
        text += "BitLocker, locked \u2014 ";
    else if (!summary.label.empty() && summary.label != "Unknown")
        text += platform::controlsAsSymbols(summary.label) + " \u2014 ";
    if (summary.error.empty())
        text += platform::humanSize(summary.size) + " \u2014 ";
    text += platform::controlsAsSymbols(path.substr(path.rfind('/') + 1));
    // What the volume is read from, where it is more than the bytes of a file or device.
    if (!summary.evidence.empty() && summary.evidence != "raw image")
        text += " (" + platform::controlsAsSymbols(summary.evidence) + ")";
    return q(text);
}

void TMainForm::insertVolumeEntry(int at, const QString& path) {
    const std::string name = path.toStdString();
    const ntfs::VolumeSummary summary = ntfs::summarizeVolume(name);
    DriveComboBox->insertItem(at, volumeEntryText(name, summary), path);
    QString tip = path + "\n" + q(summary.fileSystem);
    if (!summary.error.empty())
        tip += ": " + q(summary.error);
    DriveComboBox->setItemData(at, tip, Qt::ToolTipRole);
}

void TMainForm::addVolume(const QString& path) {
    if (path.isEmpty() || m_uiBusy)
        return;
    int at = DriveComboBox->findData(path);
    if (at < 0) {
        at = volumeEntriesEnd(); // before "Open image file..."
        insertVolumeEntry(at, path);
        // Its shadow copies follow it, each a volume of its own.
        image::SystemVolumeOpener opener;
        const auto entries = image::withShadowCopies({{path.toStdString(), true}}, ntfs::holdsNtfs, opener);
        for (std::size_t i = 1; i < entries.size(); ++i)
            if (DriveComboBox->findData(q(entries[i].name)) < 0)
                insertVolumeEntry(at + static_cast<int>(i), q(entries[i].name));
    }
    DriveComboBox->setCurrentIndex(at);
    DriveComboBoxChange();
    // A disk or image that is neither a volume nor holds a partition table: what it held can
    // only be found by its boot sectors.
    image::SystemVolumeOpener opener;
    const ntfs::VolumeSummary summary = ntfs::summarizeVolume(path.toStdString(), &opener);
    if (summary.error.empty() && summary.fileSystem != "NTFS" && summary.fileSystem != "BitLocker" &&
        platform::parseVolumeName(path.toStdString()).partition == 0 &&
        !platform::parseVolumeName(path.toStdString()).startSector) {
        auto disk = opener.open(path.toStdString());
        if (disk && platform::readPartitionTable(**disk).empty())
            searchLostVolumes(path);
    }
}

int TMainForm::volumeEntriesEnd() const {
    const int at = DriveComboBox->findData("open", kActionRole);
    return at < 0 ? DriveComboBox->count() : at;
}

// One pass over the disk, under a dialog that shows how far it got and can stop it; each volume
// found becomes an entry of the chooser, the first of them chosen.
void TMainForm::searchLostVolumes(const QString& diskName) {
    const std::string disk = platform::parseVolumeName(diskName.toStdString()).path;
    image::SystemVolumeOpener opener;
    auto opened = opener.open(disk);
    if (!opened) {
        Log("Error : " + opened.error().message, platform::Severity::Error);
        showBox(BoxIcon::Error, opened.error().message);
        return;
    }
    Log("Searching " + disk + " for lost volumes...", platform::Severity::Info);
    const std::uint64_t total = (*opened)->size();
    QProgressDialog dialog(q("Searching " + disk + " for the boot sectors of NTFS volumes..."), "Stop", 0, 1000, this);
    dialog.setWindowTitle("Search this disk for lost volumes");
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    ChangeUIEnableStatus(false, false);
    (*opened)->adviseSequential();
    ntfs::VolumeSearch search = ntfs::searchVolumes(**opened, [&](std::uint64_t searched) {
        dialog.setValue(total ? static_cast<int>(searched * 1000 / total) : 1000);
        processMessages();
        return !dialog.wasCanceled();
    });
    dialog.close();
    ChangeUIEnableStatus(true, false);
    int first = -1;
    for (const ntfs::FoundVolume& v : search.volumes) {
        const std::string name = disk + "@s" + std::to_string(v.start / platform::kVolumeNameSectorBytes);
        const char* found = v.primary && v.backup ? "boot sector and backup" : v.primary ? "boot sector" : "backup boot sector";
        Log("Lost volume found : " + name + " (" + platform::humanSize(v.size) + ", " + found +
                (v.partition ? ", partition " + std::to_string(*v.partition) + " of the table)"
                             : v.coveredByTable ? ", inside a partition of the table)" : ", not in the partition table)"),
            platform::Severity::Success);
        int at = DriveComboBox->findData(q(name));
        if (at < 0) {
            at = volumeEntriesEnd();
            insertVolumeEntry(at, q(name));
        }
        if (first < 0)
            first = at;
    }
    if (search.stopped)
        Log("Warning : The search was stopped after " + std::to_string(search.searchedBytes) + " of " +
                std::to_string(total) + " Bytes : volumes past it are not listed.",
            platform::Severity::Warning);
    if (search.unreadableBytes)
        Log("Warning : " + std::to_string(search.unreadableBytes) + " Bytes of " + disk +
                " could not be read : volumes there may be missing.",
            platform::Severity::Warning);
    if (first < 0) {
        Log("No lost volume found on " + disk, platform::Severity::Warning);
        showBox(BoxIcon::Information, "No NTFS volume was found on " + disk + ".");
        DriveComboBox->setCurrentIndex(m_lastVolumeIndex < volumeEntriesEnd() ? m_lastVolumeIndex : -1);
        return;
    }
    DriveComboBox->setCurrentIndex(first);
    DriveComboBoxChange();
}

void TMainForm::openImageFile() {
    if (m_uiBusy)
        return;
    int before = m_lastVolumeIndex;
    QString path = chooseImage(this);
    if (path.isEmpty()) {
        DriveComboBox->setCurrentIndex(before < volumeEntriesEnd() ? before : -1);
        return;
    }
    if (path.endsWith(".vandrel", Qt::CaseInsensitive)) {
        DriveComboBox->setCurrentIndex(before < volumeEntriesEnd() ? before : -1);
        openSavedScan(path);
        return;
    }
    addVolume(path);
}

void TMainForm::saveScan() {
    if (m_uiBusy)
        return;
    if (!m_state.volume || m_found.empty()) {
        showBox(BoxIcon::Information, "There is no scan to save : scan a volume first.");
        return;
    }
    QString path = chooseSaveFile(this);
    if (path.isEmpty())
        return;
    // Output like any other: never onto the examined volume.
    {
        const recovery::OutputGuard guard(recovery::examinedFiles(m_state));
        const std::filesystem::path target(path.toStdString());
        const std::string parent = target.has_parent_path() ? target.parent_path().string() : ".";
        auto dir = recovery::Directory::open(parent);
        // The file is replaced by a rename: the examined image itself, or a link to it, must not be.
        if (auto refused = dir ? guard.refusal(*dir, target.filename().string()) : guard.pathRefusal(parent)) {
            Log("Error : The scan cannot be saved : " + *refused, platform::Severity::Error);
            showBox(BoxIcon::Error, "The scan cannot be saved :\r\n" + *refused);
            return;
        }
    }
    scan::ScanRequest request = m_lastRequest;
    if (request.pathRoot.empty())
        request.pathRoot = request.drive;
    const list::SavedScan saved =
        list::savedScanOf(request, m_state.volume->volume(), m_found, m_lastStopped, m_lastIncomplete);
    if (auto failed = list::saveScan(path.toStdString(), saved)) {
        Log("Error : The scan cannot be saved : " + failed->message, platform::Severity::Error);
        showBox(BoxIcon::Error, "The scan cannot be saved :\r\n" + failed->message);
        return;
    }
    Log("Scan Saved : " + std::to_string(saved.rows.size()) + " rows into " + path.toStdString(),
        platform::Severity::Success);
}

void TMainForm::openSavedScan(const QString& path) {
    if (m_uiBusy)
        return;
    auto saved = list::loadScan(path.toStdString());
    auto refuse = [&](const std::string& why) {
        Log("Error : The saved scan " + path.toStdString() + " cannot be opened : " + why, platform::Severity::Error);
        showBox(BoxIcon::Error, "The saved scan cannot be opened :\r\n" + why);
    };
    if (!saved)
        return refuse(saved.error().message);
    // Its rows recover from the volume it names, and only from that one: it is opened, sized and
    // held to the identity the scan saved before a row is listed.
    const std::string volume = saved->volumeName;
    image::SystemVolumeOpener opener;
    unlockIfNeeded(volume, opener);
    scan::VolumeState state;
    scan::ScanRequest request{volume, saved->retrieveTree, true, volume.substr(volume.rfind('/') + 1), {}};
    request.deep = saved->deep;
    ChangeUIEnableStatus(false, false);
    scan::ScanBtnClick(request, static_cast<scan::ScanReporter&>(*this), state, opener);
    ChangeUIEnableStatus(true, false);
    if (!state.volume)
        return refuse("the volume it was saved from, " + volume + ", cannot be opened");
    if (auto difference = list::notTheSavedVolume(*saved, state.volume->volume()))
        return refuse(volume + " is not the volume it was saved from : " + *difference);
    m_state = std::move(state);
    // The rows' paths begin with the name the scan showed the volume by, whichever saved it.
    m_state.PathRoot = saved->pathRoot.empty() ? saved->volumeName : saved->pathRoot;
    m_lastRequest = request;
    m_lastRequest.pathRoot = m_state.PathRoot;
    m_lastRequest.stopAfterSizing = false;
    m_lastRequest.carve = saved->carve;
    m_lastStopped = saved->stopped;
    m_lastIncomplete = saved->incomplete;
    m_listHasPaths = saved->retrieveTree;
    listingStarted();
    for (const scan::FoundFile& f : saved->rows)
        addRow(f);
    scanEnded(!saved->rows.empty());
    Log("Saved Scan Opened : " + std::to_string(saved->rows.size()) + " rows of " + volume + " (saved " +
            saved->savedAt + ")" + (saved->stopped ? ", from a scan stopped before its end" : ""),
        saved->stopped || saved->incomplete ? platform::Severity::Warning : platform::Severity::Success);
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    if (!m_uiBusy && event->mimeData()->hasUrls() && !event->mimeData()->urls().isEmpty() &&
        event->mimeData()->urls().first().isLocalFile())
        event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile() && url.toLocalFile().endsWith(".vandrel", Qt::CaseInsensitive))
            openSavedScan(url.toLocalFile());
        else if (url.isLocalFile())
            addVolume(url.toLocalFile());
    event->acceptProposedAction();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (m_scanning && !m_closeAfterScan &&
        m_boxes->ask(this, BoxIcon::Warning, "A scan is running.\r\nStop it and close Vandrel ?")) {
        m_closeAfterScan = true;
        m_stopRequested = true;
    }
    if (m_uiBusy)
        event->ignore();
    else
        QWidget::closeEvent(event);
}

// ---- the log --------------------------------------------------------------------------------

void TMainForm::Log(const std::string& message, platform::Severity severity) {
    if (severity == platform::Severity::Detail && !m_debugMode)
        return;
    // A name from the volume shows its line breaks and other controls as symbols, on one line.
    LogMemo->appendLine({q(platform::formatGeneral(platform::nowLocal())), q(platform::controlsAsSymbols(message)),
                         colourOf(severity)});
}

void TMainForm::LogChange() {
    if (!m_debugMode || m_debugRefused || m_inLogChange || !m_debugDir)
        return;
    // The file grows by the new lines, written over its closing brace: rewriting it whole for each
    // line made a scan with warnings in debug mode crawl. It is written whole when debug mode is
    // switched on, and whenever it is not what this window last left there. It grows only while
    // its name holds the very file this window wrote, with no other link: never through a link
    // put there meanwhile, never into a FIFO or someone else's file.
    const std::vector<LogLine>& lines = LogMemo->lines();
    const qint64 endBytes = static_cast<qint64>(sizeof kRtfEnd - 1);
    if (m_rtfLinesWritten > 0 && m_rtfLinesWritten <= lines.size() && m_rtfFile) {
        auto fd = recovery::reopenSmallFile(*m_debugDir, kLogFileName, *m_rtfFile);
        if (fd) {
            QByteArray rtf;
            for (std::size_t i = m_rtfLinesWritten; i < lines.size(); ++i)
                rtf += rtfLine(lines[i]);
            rtf += kRtfEnd;
            struct stat st {};
            char end[sizeof kRtfEnd - 1] = {};
            bool appended = ::fstat(*fd, &st) == 0 && st.st_size == m_rtfBytes && m_rtfBytes >= endBytes &&
                            ::pread(*fd, end, sizeof end, m_rtfBytes - endBytes) == endBytes &&
                            std::memcmp(end, kRtfEnd, sizeof end) == 0;
            for (qint64 done = 0; appended && done < rtf.size();) {
                ssize_t n = ::pwrite(*fd, rtf.constData() + done, static_cast<std::size_t>(rtf.size() - done),
                                     m_rtfBytes - endBytes + done);
                if (n < 0 && errno == EINTR)
                    continue;
                appended = n > 0;
                done += n > 0 ? n : 0;
            }
            ::close(*fd);
            if (appended) {
                m_rtfBytes = m_rtfBytes - endBytes + rtf.size();
                m_rtfLinesWritten = lines.size();
                return;
            }
        }
    }
    const QByteArray rtf = logAsRtf(lines);
    auto written = recovery::writeSmallFile(
        *m_debugGuard, *m_debugDir, kLogFileName,
        std::span(reinterpret_cast<const std::uint8_t*>(rtf.constData()), static_cast<std::size_t>(rtf.size())));
    if (written) {
        m_rtfFile = std::move(written->identity);
        m_rtfBytes = rtf.size();
        m_rtfLinesWritten = lines.size();
        return;
    }
    m_rtfLinesWritten = 0;
    m_rtfFile.reset();
    // Said once per switch to debug mode; the line is in the pane and the work goes on.
    if (!m_logSaveFailureReported) {
        m_logSaveFailureReported = true;
        m_inLogChange = true;
        Log("Error : Unable to save the log in " + m_debugDirectory + kLogFileName + " : " + written.error().message,
            platform::Severity::Error);
        m_inLogChange = false;
    }
}

std::optional<std::string> TMainForm::holdDebugDirectory(const std::string& examined) {
    m_debugDir.reset();
    m_rtfFile.reset();
    m_rtfLinesWritten = 0; // written whole into the directory now held
    m_debugGuard = std::make_unique<recovery::OutputGuard>(examined);
    if (auto refused = m_debugGuard->pathRefusal(m_debugDirectory))
        return refused;
    auto held = recovery::Directory::open(m_debugDirectory);
    if (!held)
        return std::nullopt; // not there: nothing is written
    // Again, now that it is held: the path may have led elsewhere meanwhile.
    if (auto refused = m_debugGuard->directoryRefusal(*held))
        return refused;
    m_debugDir = std::move(*held);
    return std::nullopt;
}

platform::WriteOutcome TMainForm::writeDebugFile(const std::string& fileName, std::span<const std::uint8_t> bytes) {
    if (!m_debugDir || !m_debugGuard)
        return platform::WriteOutcome{0, ENOTSUP};
    auto written = recovery::writeSmallFile(*m_debugGuard, *m_debugDir, fileName, bytes);
    if (!written) {
        Log("Warning : " + written.error().message, platform::Severity::Warning);
        return platform::WriteOutcome{0, written.error().code != 0 ? written.error().code : EIO};
    }
    return platform::WriteOutcome{written->bytes, 0};
}

void TMainForm::Log_DebugModeCheckBoxClick() {
    if (m_debugModeClickGuard)
        return;
    if (m_debugMode) {
        m_debugMode = false;
    } else if (m_boxes->ask(
                   this, BoxIcon::Warning,
                   "Enabling Debug Mode will lead to file creation processes, which may clash with the data "
                   "recovery process :\r\nThe new files may overlap deleted data and lead to data corruption.\r\n"
                   "Do NOT enable Debug Mode when attempting to recover important data.\r\n\r\nYou will be "
                   "able to find Debug files in the subdiretory named \"Debug\"\r\nDo you want to continue ?")) {
        m_debugMode = true;
    } else {
        m_debugModeClickGuard = true;
        Log_DebugModeCheckBox->setChecked(false);
        m_debugModeClickGuard = false;
    }
    m_debugRefused = false;
    m_debugDir.reset();
    // Nothing goes onto the volume examined, the log file included: the one scanned last, else the
    // one chosen for the next scan (which checks again).
    const std::string examined = m_state.SelectedDrive.empty() ? selectedVolume().toStdString() : m_state.SelectedDrive;
    auto refuse = [&](const std::string& why) {
        m_debugRefused = true; // before the line below, which the log file would otherwise get
        Log("Warning : The Debug directory " + m_debugDirectory + " cannot be written : " + why,
            platform::Severity::Warning);
    };
    if (m_debugMode) {
        if (auto refused = holdDebugDirectory(examined))
            refuse(*refused);
    }
    if (m_debugMode && !m_debugRefused) {
        m_logSaveFailureReported = false;
        if (!platform::forceDirectories(m_debugDirectory) || ::access(m_debugDirectory.c_str(), W_OK) != 0) {
            m_logSaveFailureReported = true; // one report is enough
            Log("Warning : The Debug directory " + m_debugDirectory + " cannot be written : " + std::strerror(errno),
                platform::Severity::Warning);
        } else if (!m_debugDir) {
            if (auto refused = holdDebugDirectory(examined)) // now made
                refuse(*refused);
        }
    }
}

// ---- boxes ------------------------------------------------------------------------------------

void TMainForm::showBox(BoxIcon icon, const std::string& text) {
    m_boxes->show(this, icon, q(text));
}

void TMainForm::tell(platform::Severity severity, const std::string& text) {
    showBox(iconOf(severity), text);
}

bool TMainForm::ask(const std::string& question) {
    return m_boxes->ask(this, BoxIcon::Information, q(question));
}

void TMainForm::advance(const std::string& status, std::uint64_t done, std::uint64_t total) {
    if (total > 0 && done <= total) {
        ScanProgressBar->setValue(static_cast<int>(done * 100 / total));
        ListCountLbl->hide();
        ScanProgressBar->show();
    }
    progress(status);
}

void TMainForm::showCounts() {
    if (m_uiBusy || !m_rows.headerFixed()) {
        ListCountLbl->hide();
        return;
    }
    const std::size_t listed = m_rows.rowCount() - 1;
    const auto selected = FoundFilesStringGrid->selectionModel()->selectedRows().size();
    ListCountLbl->setText(
        QString("%1 file%2 listed, %3 selected").arg(listed).arg(listed == 1 ? "" : "s").arg(selected));
    ListCountLbl->show();
}

void TMainForm::progress(const std::string& status) {
    LogLbl->setText(q(status));
    processMessages();
}

// ---- window state -----------------------------------------------------------------------------

void TMainForm::ChangeUIEnableStatus(bool enabled, bool hideGrid) {
    QWidget* controls[] = {ScanBtn,
                           DriveComboBox,
                           RetrieveDirectoryTreeCB,
                           DeepScanCB,
                           CarveCB,
                           RecoverBtn,
                           ScannedFiles_SortRadioGroup,
                           ScannedFiles_FileNameEdit,
                           ScannedFiles_FileNameSearchBtn,
                           ScannedFiles_OffsetEdit,
                           ScannedFiles_OffsetSearchBtn,
                           FoundFilesStringGrid};
    for (QWidget* w : controls)
        w->setEnabled(enabled);
    FoundFilesStringGrid->setVisible(!hideGrid);
    if (enabled)
        LogLbl->clear();
    m_uiBusy = !enabled;
}

void TMainForm::DriveComboBoxChange() {
    const QString action = DriveComboBox->currentData(kActionRole).toString();
    if (action == "open") {
        openImageFile();
        return;
    }
    if (action == "search") {
        const int last = m_lastVolumeIndex;
        if (last >= 0 && last < volumeEntriesEnd())
            searchLostVolumes(DriveComboBox->itemData(last).toString());
        else
            openImageFile(); // a disk to search is chosen first
        return;
    }
    m_lastVolumeIndex = DriveComboBox->currentIndex();
    QString text = selectedVolume();
    std::string name = text.isEmpty() ? "Unknown" : ntfs::GetVolumeName(text.toStdString());
    Drive_NameLbl->setText(q("Name : " + name));
    Drive_SerialLbl->setText("Serial : Unknown");
    Drive_SizeLbl->setText("Size : Unknown");
    Drive_MFTLocationLbl->setText("MFT Location : Unknown");
    Drive_MFTSizeLbl->setText("MFT Size : Unknown");
    Drive_MFTRecordsCountLbl->setText("Number of Records : Unknown");
    m_rows.reset();
    m_found.clear(); // nothing of the last scan is saved against another volume
    m_model->reload();
    FoundFilesStringGrid->horizontalHeader()->hide();
}

void TMainForm::RetrieveDirectoryTreeCBClick(bool checked) {
    if (checked)
        showBox(
            BoxIcon::Information,
            "*\\ will appear everywhere a path can't be determined.\r\n\r\nDue to the method used to retrieve them, "
            "displayed paths may be wrong!\r\nYou should consider them to be only incidental indications.\r\nThe "
            "research will also be slower if this option is selected.");
}

// ---- the scan ---------------------------------------------------------------------------------

void TMainForm::unlockIfNeeded(const std::string& volume, image::SystemVolumeOpener& opener) {
    opener.setKeys(m_keys[volume]);
    for (auto opened = opener.open(volume); !opened && opened.error().kind == platform::ErrorKind::Locked;
         opened = opener.open(volume)) {
        // The message says what protects the volume; a recovery password is told from a
        // password by its form (eight groups of six digits).
        auto key = m_boxes->askKey(this, q(opened.error().message) +
                                             "\n\nRecovery password, password, or the path of a startup key (.BEK):");
        if (!key)
            return;
        const std::string typed = key->toStdString();
        const bool recovery = typed.size() == 55 && std::all_of(typed.begin(), typed.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '-';
        });
        const bool startupKey = key->endsWith(".BEK", Qt::CaseInsensitive) && QFileInfo(*key).isFile();
        image::UnlockKeys keys;
        (recovery ? keys.recoveryPassword : startupKey ? keys.startupKeyFile : keys.password) = typed;
        m_keys[volume] = keys;
        opener.setKeys(std::move(keys));
    }
}

// While a scan runs, the same button stops it (so does Esc): the scan ends at its next record,
// keeps what it found and says so in the log.
void TMainForm::ScanBtnClick() {
    if (m_scanning) {
        m_stopRequested = true;
        return;
    }
    image::SystemVolumeOpener opener;
    unlockIfNeeded(selectedVolume().toStdString(), opener);
    // Paths show the volume by its own name ("evidence.img@2", "sdb1"), not the directories
    // that lead to its image: those said nothing, filled the column and matched every search.
    std::string volume = selectedVolume().toStdString();
    scan::ScanRequest request{volume, RetrieveDirectoryTreeCB->isChecked(), false,
                              volume.substr(volume.rfind('/') + 1), {}};
    m_debugRefused = false;
    if (m_debugMode) {
        // Nothing goes onto the examined volume, dumps and the log included.
        if (auto refused = holdDebugDirectory(volume)) {
            m_debugRefused = true; // before the line below, which the log file would otherwise get
            Log("Warning : The Debug directory " + m_debugDirectory + " cannot be written : " + *refused,
                platform::Severity::Warning);
        }
    }
    request.deep = DeepScanCB->isChecked();
    request.carve = CarveCB->isChecked();
    m_stopRequested = false;
    m_scanning = true;
    m_listHasPaths = request.retrieveTree;
    scan::ScanLosses losses;
    const scan::ScanOutcome outcome =
        scan::ScanBtnClick(request, static_cast<scan::ScanReporter&>(*this), m_state, opener, &losses);
    m_lastRequest = request;
    m_lastStopped = outcome == scan::ScanOutcome::Stopped;
    m_lastIncomplete = losses.incomplete();
    m_scanning = false;
    ScanBtn->setText(kScanCaption);
    m_model->reload();
    if (m_closeAfterScan)
        close();
}

void TMainForm::setLabel(scan::DriveLabel label, const std::string& caption) {
    QLabel* target = nullptr;
    switch (label) {
    case scan::DriveLabel::Drive_NameLbl: target = Drive_NameLbl; break;
    case scan::DriveLabel::Drive_SerialLbl: target = Drive_SerialLbl; break;
    case scan::DriveLabel::Drive_SizeLbl: target = Drive_SizeLbl; break;
    case scan::DriveLabel::Drive_MFTLocationLbl: target = Drive_MFTLocationLbl; break;
    case scan::DriveLabel::Drive_MFTSizeLbl: target = Drive_MFTSizeLbl; break;
    case scan::DriveLabel::Drive_MFTRecordsCountLbl: target = Drive_MFTRecordsCountLbl; break;
    }
    target->setText(q(caption));
}

void TMainForm::processMessages() {
    if (onProcessMessages)
        onProcessMessages();
    QApplication::processEvents();
}

bool TMainForm::showWarnings() {
    return Log_ShowWarningsCheckBox->isChecked();
}

void TMainForm::scanStarted() {
    ChangeUIEnableStatus(false, true);
    if (m_scanning) {
        ScanBtn->setText("  &Stop");
        ScanBtn->setEnabled(true);
    }
}

void TMainForm::scanEnded(bool listedAny) {
    ScanProgressBar->hide();
    processMessages();
    if (listedAny) {
        m_rows.setHeaderFixed(true);
        FoundFilesStringGrid->horizontalHeader()->show();
    }
    // The titles left the rows for the header: the grid is shown again with the rows it has now.
    m_model->reload();
    ChangeUIEnableStatus(true, false);
    showCounts();
}

void TMainForm::listingStarted() {
    m_rows.reset();
    m_found.clear();
    m_rows.setCurrentRow(1);
    m_model->reload();
    FoundFilesStringGrid->horizontalHeader()->hide();
    // The sort choice goes back to "Offset", the order the scan lists in.
    m_sortButtons->button(0)->setChecked(true);
    m_sortColumn = 0;
    m_sortReversed = false;
    FoundFilesStringGrid->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
    // The group takes its place in the tab order through its first button.
    ScannedFiles_SortRadioGroup->setFocusProxy(m_sortButtons->button(0));
    for (int i = 1; i < 3; ++i)
        QWidget::setTabOrder(m_sortButtons->button(i - 1), m_sortButtons->button(i));
}

void TMainForm::addRow(const scan::FoundFile& file) {
    // The grid is hidden during the scan; the model is told once, at the end.
    m_rows.append(file);
    m_found.push_back(file);
}

// ---- the list ---------------------------------------------------------------------------------

void TMainForm::showCurrentRow() {
    std::size_t row = m_rows.currentRow();
    int view = m_model->viewRow(row);
    if (row >= m_rows.rowCount() || view < 0 || view >= m_model->rowCount())
        return;
    QModelIndex index = m_model->index(view, 0);
    FoundFilesStringGrid->selectionModel()->setCurrentIndex(
        index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    FoundFilesStringGrid->scrollTo(index);
}

void TMainForm::ScannedFiles_SortRadioGroupClick(int index) {
    list::SortStringGrid(m_rows, static_cast<std::size_t>(index));
    m_sortColumn = index; // the three items sort the first three columns
    m_sortReversed = false;
    showSortOrder();
    m_model->reload(); // the same line stays current, now showing another file
}

void TMainForm::sortByHeader(int viewColumn) {
    if (m_uiBusy || m_rows.rowCount() < 2)
        return;
    if (viewColumn == m_sortColumn) {
        list::reverseRows(m_rows);
        m_sortReversed = !m_sortReversed;
    } else if (viewColumn < 3) {
        // The radio item of the column sorts, as if it had been clicked.
        if (m_sortButtons->button(viewColumn)->isChecked())
            ScannedFiles_SortRadioGroupClick(viewColumn);
        else
            m_sortButtons->button(viewColumn)->setChecked(true);
        return;
    } else {
        if (viewColumn == FoundFilesModel::kOverwrittenColumn)
            list::sortByOverwritten(m_rows);
        else
            list::SortStringGrid(m_rows, FoundFilesModel::cellOf(viewColumn));
        m_sortColumn = viewColumn;
        m_sortReversed = false;
    }
    showSortOrder();
    m_model->reload();
}

QMenu* TMainForm::rowMenu() {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const bool rows = !m_uiBusy && m_rows.headerFixed() && m_rows.rowCount() > 1;
    menu->addAction("Recover", this, [this] { RecoverBtnClick(); })->setEnabled(rows);
    // The details of the current row, from which it can be recovered as well.
    menu->addAction("Details", this,
                    [this] {
                        if (!m_uiBusy)
                            recoverCurrentRow();
                    })
        ->setEnabled(rows);
    menu->addSeparator();
    menu->addAction("Copy rows", this, [this] { QApplication::clipboard()->setText(selectedRowsText()); })
        ->setEnabled(rows);
    menu->addAction("Copy path", this, [this] { QApplication::clipboard()->setText(currentPathText()); })
        ->setEnabled(rows);
    return menu;
}

QString TMainForm::selectedRowsText() const {
    QString text;
    for (const QModelIndex& index : FoundFilesStringGrid->selectionModel()->selectedRows()) {
        std::string line;
        for (int column = 0; column < m_model->columnCount(); ++column) {
            if (column > 0)
                line += '\t';
            platform::appendEscapedControls(
                line, m_model->index(index.row(), column).data(Qt::EditRole).toString().toStdString(), true);
        }
        text += q(line) + "\n";
    }
    return text;
}

QString TMainForm::currentPathText() const {
    std::size_t row = m_rows.currentRow();
    if (row < 1 || row >= m_rows.rowCount())
        return {};
    return q(m_rows.cell(row, 2) + m_rows.cell(row, 1));
}

// The header's arrow shows the order; the radio items show it when it is one of theirs.
void TMainForm::showSortOrder() {
    QHeaderView* header = FoundFilesStringGrid->horizontalHeader();
    header->setSortIndicator(m_sortColumn, m_sortReversed ? Qt::DescendingOrder : Qt::AscendingOrder);
    if (m_sortColumn >= 3) {
        QSignalBlocker quiet(m_sortButtons);
        m_sortButtons->setExclusive(false);
        for (QAbstractButton* b : m_sortButtons->buttons())
            b->setChecked(false);
        m_sortButtons->setExclusive(true);
    }
}

void TMainForm::ScannedFiles_FileNameSearchBtnClick(bool hasSender) {
    list::ScannedFiles_FileNameSearchBtnClick(m_rows, *this, hasSender);
}

void TMainForm::ScannedFiles_OffsetSearchBtnClick() {
    list::ScannedFiles_OffsetSearchBtnClick(m_rows, *this);
}

void TMainForm::selectRow(std::size_t row) {
    m_rows.setCurrentRow(row);
    showCurrentRow();
}

void TMainForm::focus(list::FocusTarget target) {
    (target == list::FocusTarget::FileNameSearchBtn ? ScannedFiles_FileNameSearchBtn : ScannedFiles_OffsetSearchBtn)
        ->setFocus();
}

std::string TMainForm::fileNameEditText() {
    return ScannedFiles_FileNameEdit->text().toStdString();
}

std::string TMainForm::offsetEditText() {
    return ScannedFiles_OffsetEdit->text().toStdString();
}

// ---- the recovery -----------------------------------------------------------------------------

void TMainForm::RecoverBtnClick() {
    if (m_uiBusy)
        return;
    std::vector<std::size_t> selected = selectedListRows();
    if (selected.size() > 1)
        recoverRows(selected);
    else
        recoverCurrentRow();
}

std::vector<std::size_t> TMainForm::selectedListRows() const {
    std::vector<int> views;
    for (const QModelIndex& index : FoundFilesStringGrid->selectionModel()->selectedRows())
        views.push_back(index.row());
    std::sort(views.begin(), views.end()); // in the order the list shows them
    std::vector<std::size_t> rows;
    for (int view : views) {
        std::size_t row = m_model->listRow(view);
        if (row >= 1 && row < m_rows.rowCount())
            rows.push_back(row);
    }
    return rows;
}

void TMainForm::recoverCurrentRow() {
    std::size_t current = m_rows.currentRow();
    if (current < 1 || current >= m_rows.rowCount() || m_rows.rowCount() < 2)
        return;
    const list::ListedFile& listed = m_rows.file(current);
    if (listed.kind == scan::RowKind::Known) {
        Log("Error : " + std::string(m_rows.nameOf(listed)) + " : " + recovery::kKnownOnly, platform::Severity::Error);
        showBox(BoxIcon::Warning, std::string(m_rows.nameOf(listed)) + " is " + recovery::kKnownOnly + ".");
        return;
    }
    recovery::RecoverOptions options;
    options.stream = m_rows.streamOf(listed);
    options.keepPathCache = true; // the paths the scan resolved
    options.inUseToo = listed.kind == scan::RowKind::Lost; // in use or not when its MFT was lost
    const std::uint32_t entry = m_rows.order()[current - 1];
    auto file = listed.kind == scan::RowKind::Carved && entry < m_found.size()
                    ? recovery::recoverCarved(m_found[entry], m_state, static_cast<scan::ScanReporter&>(*this))
                    : recovery::recoverRecord(listed.location, m_state, static_cast<scan::ScanReporter&>(*this), options);
    if (!file)
        return;
    // A lost record's directories are records of its own MFT, which the scan found.
    if (listed.kind == scan::RowKind::Lost)
        file->path = std::string(m_rows.pathOf(listed));

    TFileDetailsForm& d = *FileDetailsForm;
    d.describe(*file);
    if (execDetails(d) != QDialog::Accepted)
        return;

    // The preset comes from the volume: it must not name another directory.
    QString target = m_saveDialog->ask(this, q(recovery::safeFileName(file->outputName())));
    if (target.isEmpty()) {
        Log("Revocery cancelled by user", platform::Severity::Error);
        return;
    }
    recovery::writeRecoveredFile(*file, target.toStdString(), m_state, static_cast<scan::ScanReporter&>(*this));
}

namespace {

// The window's reporter while it recovers several files: warnings and errors go to the window's
// log, each followed by the file it is about; the steps of each file (a dozen lines apiece, which
// would bury the problems of a large batch) and the box each file would raise are left out. The
// receipt names every file, and one line and one box tell how the whole batch went.
class BatchLog : public scan::ScanReporter {
public:
    explicit BatchLog(scan::ScanReporter& window) : m_window(window) {}
    void Log(const std::string& message, platform::Severity severity) override {
        if (severity == platform::Severity::Warning || severity == platform::Severity::Error)
            m_window.Log(message + context, severity);
    }
    void tell(platform::Severity, const std::string&) override {}
    bool ask(const std::string&) override { return false; }
    void setLabel(scan::DriveLabel, const std::string&) override {}
    bool showWarnings() override { return m_window.showWarnings(); }
    bool debugMode() override { return m_window.debugMode(); }
    std::string debugDirectory() override { return m_window.debugDirectory(); }
    platform::WriteOutcome writeDebugFile(const std::string& fileName, std::span<const std::uint8_t> bytes) override {
        return m_window.writeDebugFile(fileName, bytes);
    }
    void addRow(const scan::FoundFile&) override {}
    std::string context;

private:
    scan::ScanReporter& m_window;
};

} // namespace

// Several rows: into a folder, with the engine and the output tree of the command line's --all
// (the paths of a scan with the tree, no file over another, a receipt beside them), one file
// after the other under a progress dialog that can cancel between files.
void TMainForm::recoverRows(const std::vector<std::size_t>& rows) {
    std::vector<scan::FoundFile> files;
    for (std::size_t row : rows) {
        const list::ListedFile& listed = m_rows.file(row);
        // A carved row is its match: where it begins and how far it goes.
        if (const std::uint32_t entry = m_rows.order()[row - 1];
            listed.kind == scan::RowKind::Carved && entry < m_found.size()) {
            files.push_back(m_found[entry]);
            continue;
        }
        scan::FoundFile f;
        f.location = listed.location;
        f.recordIndex = m_state.volume ? m_state.volume->mftMap().recordIndexAt(listed.location).value_or(0) : 0;
        f.name = m_rows.nameOf(listed);
        f.path = m_rows.pathOf(listed);
        f.size = listed.size;
        f.stream = m_rows.streamOf(listed);
        f.kind = listed.kind;
        files.push_back(std::move(f));
    }
    const QString folder = m_saveDialog->askDirectory(this);
    if (folder.isEmpty()) {
        Log("Revocery cancelled by user", platform::Severity::Error);
        return;
    }
    const std::string directory = folder.toStdString();
    auto refuse = [&](const std::string& why) {
        Log("Error : Nothing recovered into " + directory + " : " + why, platform::Severity::Error);
        showBox(BoxIcon::Error, "Nothing recovered into " + directory + " :\r\n" + why);
    };
    auto root = recovery::Directory::open(directory);
    if (!root)
        return refuse(root.error().message);
    recovery::ReceiptFile receipt;
    const std::string receiptShown = directory + "/" + recovery::kReceiptName;
    if (auto problem = receipt.open(recovery::examinedFiles(m_state), *root, recovery::kReceiptName, receiptShown))
        return refuse(*problem);

    ChangeUIEnableStatus(false, false);
    QProgressDialog dialog("Recovering the selected files...", "Cancel", 0, static_cast<int>(files.size()), this);
    dialog.setWindowTitle("Recover the Selected Files");
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setMinimumDuration(0);
    dialog.setAutoClose(false);
    dialog.setAutoReset(false);
    BatchLog log(static_cast<scan::ScanReporter&>(*this));
    std::string receiptProblem;
    recovery::BatchOptions options;
    options.paths = m_listHasPaths;
    options.beforeFile = [&](const scan::FoundFile& f, std::size_t i, std::uint64_t, std::uint64_t) {
        dialog.setLabelText(QString("Recovering file %1 of %2\n%3")
                                .arg(i + 1)
                                .arg(files.size())
                                .arg(q(platform::controlsAsSymbols(f.name))));
        dialog.setValue(static_cast<int>(i));
        processMessages();
        log.context = " (" + f.name + ", File Record Address : " + ntfs::locationText(f.location) + ")";
        return !dialog.wasCanceled();
    };
    options.receipt = [&](const recovery::ReceiptEntry& entry) {
        auto problem = receipt.add(entry);
        if (problem)
            receiptProblem = *problem;
        return !problem;
    };
    recovery::BatchSummary summary =
        recovery::recoverFiles(files, std::move(*root), directory, m_state, log, options);
    dialog.setValue(static_cast<int>(files.size()));
    dialog.close();
    ChangeUIEnableStatus(true, false);
    showCounts();

    std::string counts = std::to_string(summary.written) + " recovered, " + std::to_string(summary.incomplete) +
                         " incomplete, " + std::to_string(summary.failed) + " failed";
    if (!receiptProblem.empty()) {
        Log("Error : " + receiptProblem + " : the recovery stopped (" + counts + ")", platform::Severity::Error);
        showBox(BoxIcon::Error, receiptProblem + "\r\nThe recovery stopped : " + counts);
        return;
    }
    if (summary.attempted < files.size()) {
        const std::string left = std::to_string(files.size() - summary.attempted) + " of " +
                                 std::to_string(files.size()) + " files not attempted";
        Log("Revocery cancelled by user : " + left + " (" + counts + ")", platform::Severity::Error);
        showBox(BoxIcon::Warning, "The recovery was cancelled : " + left + ".\r\n" + counts + " in :\r\n" + directory);
        return;
    }
    const bool whole = summary.incomplete == 0 && summary.failed == 0;
    Log("Selected Files Recovered : " + counts + " (receipt : " + receiptShown + ")",
        whole ? platform::Severity::Success : platform::Severity::Warning);
    showBox(whole ? BoxIcon::Information : BoxIcon::Warning, "The selected files have been recovered : " + counts +
                                                                 ".\r\nThey are in :\r\n" + directory +
                                                                 "\r\nwith their receipt, " + recovery::kReceiptName);
}

} // namespace vandrel::app
