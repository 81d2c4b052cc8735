// SPDX-License-Identifier: Apache-2.0
#include "app/main_form.h"

#include "platform/version.h"

#include "app/fonts.h"
#include "list/sort.h"
#include "ntfs/format.h"
#include "ntfs/volume_label.h"
#include "platform/date_time.h"
#include "platform/files.h"
#include "recovery/output_names.h"
#include "recovery/file_writer.h"
#include "recovery/recovery_engine.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QAbstractItemView>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QStyle>
#include <QTableView>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vandrel::app {

const char kCreditLine[] = "by the Vandrel developers";

namespace {

constexpr int kClientWidth = 837;
constexpr int kClientHeight = 580;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

Shape::Shape(QWidget* parent, const QColor& fill, const QColor& outline)
    : QWidget(parent), m_fill(fill), m_outline(outline) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Shape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), m_fill);
    p.setPen(m_outline);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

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
    m_debugDirectory = platform::executableDirectory() + "Debug/";
    m_debugModeClickGuard = false;
    m_debugMode = false;
    for (const std::string& drive : drives)
        DriveComboBox->addItem(q(drive));
    if (DriveComboBox->count() > 0)
        DriveComboBox->setCurrentIndex(0);
    DriveComboBox->setToolTip(DriveComboBox->currentText());
    connect(DriveComboBox, &QComboBox::currentTextChanged, DriveComboBox, &QComboBox::setToolTip);
    Log("Drives List Updated", platform::Severity::Success);
    m_rows.reset();
    m_model->reload();
    m_uiBusy = false;
}

TMainForm::~TMainForm() = default;

void TMainForm::place(QWidget* widget, int left, int top, int width, int height, int anchors) {
    widget->setGeometry(left, top, width, height);
    m_placements[widget] = {QRect(left, top, width, height), anchors};
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    int dx = event->size().width() - kClientWidth;
    int dy = event->size().height() - kClientHeight;
    for (auto& [widget, p] : m_placements) {
        QRect r = p.base;
        if (p.anchors & kRight) {
            if (p.anchors & kLeft)
                r.setWidth(r.width() + dx);
            else
                r.moveLeft(r.left() + dx);
        }
        if (p.anchors & kBottom) {
            if (p.anchors & kTop)
                r.setHeight(r.height() + dy);
            else
                r.moveTop(r.top() + dy);
        }
        widget->setGeometry(r);
    }
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (m_uiBusy)
        event->ignore();
    else
        QWidget::closeEvent(event);
}

void TMainForm::createControls() {
    const int lt = kLeft | kTop;
    auto label = [this](const QString& text, int pixels, bool bold, const QColor& colour = Qt::black) {
        auto* l = new QLabel(text, this);
        l->setTextFormat(Qt::PlainText);
        l->setFont(vandrelFont(pixels, bold));
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, colour);
        l->setPalette(p);
        return l;
    };
    const QColor white = Qt::white, black = Qt::black, gray = Qt::gray;
    const QColor blue(0, 70, 213);

    // Graphic controls first, in creation order: they lie beneath every windowed control.
    LogLbl = label("Program Ready", 9, false, Qt::red);
    LogLbl->setAlignment(Qt::AlignCenter);
    LogLbl->setAutoFillBackground(true);
    QPalette lp = LogLbl->palette();
    lp.setColor(QPalette::Window, white);
    LogLbl->setPalette(lp);
    place(LogLbl, 8, 417, 558, 15, kLeft | kRight | kBottom);
    Drive_Background = new Shape(this, white, black);
    place(Drive_Background, 8, 69, 241, 158, lt);
    Drive_Title = label("Drive Properties", 19, true);
    Drive_Title->setAlignment(Qt::AlignCenter);
    place(Drive_Title, 48, 77, 201, 32, lt);
    Drive_MFTLocationLbl = label("MFT Location : Unknown", 9, true);
    place(Drive_MFTLocationLbl, 16, 177, 225, 11, lt);
    Drive_SerialLbl = label("Serial : Unknown", 9, true);
    place(Drive_SerialLbl, 16, 141, 225, 11, lt);
    Drive_SizeLbl = label("Size : Unknown", 9, true);
    place(Drive_SizeLbl, 16, 157, 225, 11, lt);
    Drive_NameLbl = label("Name : Unknown", 9, true);
    place(Drive_NameLbl, 16, 125, 225, 11, lt);
    Drive_MFTSizeLbl = label("MFT Size : Unknown", 9, true);
    place(Drive_MFTSizeLbl, 16, 193, 225, 11, lt);
    Drive_MFTRecordsCountLbl = label("Number of Records : Unknown", 9, true);
    place(Drive_MFTRecordsCountLbl, 16, 209, 225, 11, lt);
    ScannedFiles_Background = new Shape(this, white, black);
    place(ScannedFiles_Background, 8, 235, 241, 177, kLeft | kTop | kBottom);
    ScannedFiles_Title = label("List Management", 19, true);
    ScannedFiles_Title->setAlignment(Qt::AlignCenter);
    place(ScannedFiles_Title, 48, 243, 201, 32, lt);
    ScannedFiles_Icon = new QLabel(this);
    ScannedFiles_Icon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(32, 32));
    ScannedFiles_Icon->setAlignment(Qt::AlignCenter);
    place(ScannedFiles_Icon, 16, 243, 32, 32, lt);
    Drive_BackgroundSeparator = new Shape(this, gray, gray);
    place(Drive_BackgroundSeparator, 8, 116, 241, 1, lt);
    Drive_Icon = new QLabel(this);
    Drive_Icon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
    Drive_Icon->setAlignment(Qt::AlignCenter);
    place(Drive_Icon, 16, 77, 32, 32, lt);
    ScannedFiles_BackgroundSeparator = new Shape(this, gray, gray);
    place(ScannedFiles_BackgroundSeparator, 8, 282, 241, 1, lt);
    ScannedFiles_Subtitle1 = label("Search for a specific File Name or Path", 9, true, blue);
    place(ScannedFiles_Subtitle1, 16, 331, 225, 11, lt);
    ScannedFiles_Subtitle2 = label("Reach Record Offset (hexadecimal)", 9, true, blue);
    place(ScannedFiles_Subtitle2, 16, 371, 225, 11, lt);
    ScannedFiles_DollarSign = label("$", 11, false);
    place(ScannedFiles_DollarSign, 16, 387, 6, 13, lt);
    Log_Background = new Shape(this, white, white);
    place(Log_Background, 564, 417, 265, 17, kRight | kBottom);
    FoundFiles_Background = new Shape(this, white, black);
    place(FoundFiles_Background, 256, 8, 573, 364, kLeft | kTop | kRight | kBottom);
    FoundFiles_WaitMessage = label("Scanning for Deleted Files...\n\nPlease Wait...", 19, true);
    FoundFiles_WaitMessage->setAlignment(Qt::AlignCenter);
    place(FoundFiles_WaitMessage, 256, 8, 573, 364, kLeft | kTop | kRight | kBottom);
    Scan_Background = new Shape(this, white, black);
    place(Scan_Background, 8, 7, 241, 54, lt);

    auto whiteBackground = [&](QWidget* w) {
        w->setAutoFillBackground(true);
        QPalette p = w->palette();
        p.setColor(QPalette::Window, white);
        p.setColor(QPalette::WindowText, black);
        w->setPalette(p);
    };
    Log_DebugModeCheckBox = new QCheckBox("Debug Mode", this);
    Log_DebugModeCheckBox->setFont(vandrelFont(9));
    whiteBackground(Log_DebugModeCheckBox);
    place(Log_DebugModeCheckBox, 756, 417, 73, 17, kRight | kBottom);
    DriveComboBox = new QComboBox(this);
    DriveComboBox->setEditable(false);
    DriveComboBox->setFont(vandrelFont(13));
    DriveComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Volume names here are paths, far longer than a drive letter: the open list shows them whole.
    DriveComboBox->view()->setMinimumWidth(360);
    place(DriveComboBox, 16, 13, 41, 24, lt);
    m_model = new FoundFilesModel(m_rows, this);
    FoundFilesStringGrid = new QTableView(this);
    FoundFilesStringGrid->setModel(m_model);
    FoundFilesStringGrid->setFont(vandrelFont(9));
    FoundFilesStringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    FoundFilesStringGrid->setSelectionMode(QAbstractItemView::SingleSelection);
    FoundFilesStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FoundFilesStringGrid->verticalHeader()->hide();
    FoundFilesStringGrid->verticalHeader()->setDefaultSectionSize(18);
    FoundFilesStringGrid->horizontalHeader()->setDefaultSectionSize(90);
    FoundFilesStringGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    FoundFilesStringGrid->horizontalHeader()->setSectionsClickable(false);
    FoundFilesStringGrid->horizontalHeader()->hide();
    FoundFilesStringGrid->setShowGrid(true);
    place(FoundFilesStringGrid, 256, 8, 573, 364, kLeft | kTop | kRight | kBottom);
    ScannedFiles_FileNameEdit = new QLineEdit(this);
    ScannedFiles_FileNameEdit->setFont(vandrelFont(9));
    place(ScannedFiles_FileNameEdit, 16, 347, 193, 19, lt);
    ScannedFiles_FileNameSearchBtn = new QPushButton(this);
    ScannedFiles_FileNameSearchBtn->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    ScannedFiles_FileNameSearchBtn->setToolTip("Find Next Occurrence...");
    ScannedFiles_FileNameSearchBtn->setCursor(Qt::PointingHandCursor);
    place(ScannedFiles_FileNameSearchBtn, 216, 340, 25, 25, lt);
    ScanBtn = new QPushButton("  Scan for Deleted Files", this);
    ScanBtn->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    ScanBtn->setFont(vandrelFont(11, true));
    ScanBtn->setCursor(Qt::PointingHandCursor);
    place(ScanBtn, 64, 12, 177, 25, lt);
    ScannedFiles_OffsetEdit = new QLineEdit(this);
    ScannedFiles_OffsetEdit->setFont(vandrelFont(9));
    ScannedFiles_OffsetEdit->setToolTip("Hexadecimal Value Required");
    place(ScannedFiles_OffsetEdit, 24, 385, 185, 19, lt);
    ScannedFiles_OffsetSearchBtn = new QPushButton(this);
    ScannedFiles_OffsetSearchBtn->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    ScannedFiles_OffsetSearchBtn->setToolTip("Reach this Offset...");
    ScannedFiles_OffsetSearchBtn->setCursor(Qt::PointingHandCursor);
    place(ScannedFiles_OffsetSearchBtn, 216, 379, 25, 25, lt);
    RecoverBtn = new QPushButton("  Recover the Selected File", this);
    RecoverBtn->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    RecoverBtn->setFont(vandrelFont(11, true));
    RecoverBtn->setCursor(Qt::PointingHandCursor);
    place(RecoverBtn, 256, 379, 574, 33, kLeft | kRight | kBottom);
    ScannedFiles_SortRadioGroup = new QGroupBox(" Sort Method ", this);
    ScannedFiles_SortRadioGroup->setFont(vandrelFont(9, true));
    whiteBackground(ScannedFiles_SortRadioGroup);
    m_sortButtons = new QButtonGroup(this);
    const char* kSortItems[] = {"Offset", "Name", "Path"};
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(kSortItems[i], ScannedFiles_SortRadioGroup);
        radio->setGeometry(8 + 72 * i, 14, 70, 18);
        m_sortButtons->addButton(radio, i);
    }
    m_sortButtons->button(0)->setChecked(true);
    // The group takes its place in the tab order through its first button.
    ScannedFiles_SortRadioGroup->setFocusProxy(m_sortButtons->button(0));
    for (int i = 1; i < 3; ++i)
        QWidget::setTabOrder(m_sortButtons->button(i - 1), m_sortButtons->button(i));
    place(ScannedFiles_SortRadioGroup, 16, 288, 225, 36, lt);
    Log_ShowWarningsCheckBox = new QCheckBox("Log Warnings for Invalid MFT Records   ", this);
    Log_ShowWarningsCheckBox->setFont(vandrelFont(9));
    whiteBackground(Log_ShowWarningsCheckBox);
    place(Log_ShowWarningsCheckBox, 575, 417, 177, 17, kRight | kBottom);
    LogMemo = new LogPane(this);
    LogMemo->setFont(vandrelFont(9));
    place(LogMemo, 8, 432, 821, 140, kLeft | kRight | kBottom);
    RetrieveDirectoryTreeCB = new QCheckBox("Retrieve tree structure if possible (slower)", this);
    RetrieveDirectoryTreeCB->setFont(vandrelFont(11));
    whiteBackground(RetrieveDirectoryTreeCB);
    place(RetrieveDirectoryTreeCB, 16, 41, 228, 17, lt);

    QWidget* order[] = {DriveComboBox, RetrieveDirectoryTreeCB, ScanBtn, m_sortButtons->button(0),
                        ScannedFiles_FileNameEdit, ScannedFiles_FileNameSearchBtn, ScannedFiles_OffsetEdit,
                        ScannedFiles_OffsetSearchBtn, FoundFilesStringGrid, RecoverBtn, Log_ShowWarningsCheckBox,
                        Log_DebugModeCheckBox, LogMemo};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(ScanBtn, &QPushButton::clicked, this, [this] { ScanBtnClick(); });
    connect(RecoverBtn, &QPushButton::clicked, this, [this] { RecoverBtnClick(); });
    connect(DriveComboBox, qOverload<int>(&QComboBox::activated), this, [this] { DriveComboBoxChange(); });
    connect(RetrieveDirectoryTreeCB, &QCheckBox::clicked, this, [this](bool on) { RetrieveDirectoryTreeCBClick(on); });
    // Raised whenever the tick changes, by the user or by the window itself, like the click
    // event it stands for; the guard tells the two apart.
    connect(Log_DebugModeCheckBox, &QCheckBox::toggled, this, [this] { Log_DebugModeCheckBoxClick(); });
    connect(m_sortButtons, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on)
            ScannedFiles_SortRadioGroupClick(id);
    });
    connect(ScannedFiles_FileNameSearchBtn, &QPushButton::clicked, this, [this] { ScannedFiles_FileNameSearchBtnClick(true); });
    connect(ScannedFiles_OffsetSearchBtn, &QPushButton::clicked, this, [this] { ScannedFiles_OffsetSearchBtnClick(); });
    connect(ScannedFiles_FileNameEdit, &QLineEdit::returnPressed, this,
            [this] { list::ScannedFiles_FileNameEditKeyPress(m_rows, *this, 13); });
    connect(ScannedFiles_OffsetEdit, &QLineEdit::returnPressed, this,
            [this] { list::ScannedFiles_OffsetEditKeyPress(m_rows, *this, 13); });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { showCurrentRow(); });
    connect(FoundFilesStringGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid())
                    m_rows.setCurrentRow(m_model->listRow(current.row()));
            });
    connect(LogMemo, &LogPane::lineAppended, this, [this] { LogChange(); });
}

// ---- the log --------------------------------------------------------------------------------

void TMainForm::Log(const std::string& message, platform::Severity severity) {
    if (severity == platform::Severity::Detail && !m_debugMode)
        return;
    LogMemo->appendLine({q(platform::formatGeneral(platform::nowLocal())), q(message), colourOf(severity)});
}

void TMainForm::LogChange() {
    if (!m_debugMode || m_inLogChange)
        return;
    QFile file(q(m_debugDirectory + "LOG.RTF"));
    QByteArray rtf = logAsRtf(LogMemo->lines());
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(rtf) == rtf.size())
        return;
    // Said once per switch to debug mode; the line is in the pane and the work goes on.
    if (!m_logSaveFailureReported) {
        m_logSaveFailureReported = true;
        m_inLogChange = true;
        Log("Error : Unable to save the log in " + m_debugDirectory + "LOG.RTF : " + file.errorString().toStdString(),
            platform::Severity::Error);
        m_inLogChange = false;
    }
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
    if (m_debugMode) {
        m_logSaveFailureReported = false;
        if (!platform::forceDirectories(m_debugDirectory) || ::access(m_debugDirectory.c_str(), W_OK) != 0) {
            m_logSaveFailureReported = true; // one report is enough
            Log("Warning : The Debug directory " + m_debugDirectory + " cannot be written : " + std::strerror(errno),
                platform::Severity::Warning);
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

void TMainForm::progress(const std::string& status) {
    LogLbl->setText(q(status));
    processMessages();
}

// ---- window state -----------------------------------------------------------------------------

void TMainForm::ChangeUIEnableStatus(bool enabled, bool hideGrid) {
    QWidget* controls[] = {ScanBtn,
                           DriveComboBox,
                           RetrieveDirectoryTreeCB,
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
    QString text = DriveComboBox->currentText();
    std::string name = text.isEmpty() ? "Unknown" : ntfs::GetVolumeName(text.toStdString());
    Drive_NameLbl->setText(q("Name : " + name));
    Drive_SerialLbl->setText("Serial : Unknown");
    Drive_SizeLbl->setText("Size : Unknown");
    Drive_MFTLocationLbl->setText("MFT Location : Unknown");
    Drive_MFTSizeLbl->setText("MFT Size : Unknown");
    Drive_MFTRecordsCountLbl->setText("Number of Records : Unknown");
    m_rows.reset();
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

void TMainForm::ScanBtnClick() {
    platform::SystemVolumeOpener opener;
    scan::ScanRequest request{DriveComboBox->currentText().toStdString(), RetrieveDirectoryTreeCB->isChecked(), false};
    scan::ScanBtnClick(request, static_cast<scan::ScanReporter&>(*this), m_state, opener);
    m_model->reload();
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
}

void TMainForm::scanEnded(bool listedAny) {
    processMessages();
    if (listedAny) {
        m_rows.setHeaderFixed(true);
        FoundFilesStringGrid->horizontalHeader()->show();
    }
    ChangeUIEnableStatus(true, false);
}

void TMainForm::listingStarted() {
    m_rows.reset();
    m_rows.setCurrentRow(1);
    m_model->reload();
    FoundFilesStringGrid->horizontalHeader()->hide();
    // The sort choice goes back to "Offset", the order the scan lists in.
    m_sortButtons->button(0)->setChecked(true);
    // The group takes its place in the tab order through its first button.
    ScannedFiles_SortRadioGroup->setFocusProxy(m_sortButtons->button(0));
    for (int i = 1; i < 3; ++i)
        QWidget::setTabOrder(m_sortButtons->button(i - 1), m_sortButtons->button(i));
}

void TMainForm::addRow(const scan::FoundFile& file) {
    // The grid is hidden during the scan; the model is told once, at the end.
    m_rows.append(list::makeRow(file), list::rowDetails(file));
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
    m_model->reload(); // the same line stays current, now showing another file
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
    std::size_t current = m_rows.currentRow();
    if (current < 1 || current >= m_rows.rowCount() || m_rows.rowCount() < 2)
        return;
    const std::string& first = m_rows.row(1)[0];
    if (first.empty() || first == " ")
        return;
    const std::string& cell = m_rows.row(current)[0];
    auto location = ntfs::parseLocationText(cell);
    if (!location) {
        showBox(BoxIcon::Error, "'" + cell + "' is not a valid integer value");
        return;
    }
    platform::SystemVolumeOpener opener;
    recovery::RecoverOptions options;
    options.stream = m_rows.details(current).stream;
    auto file = recovery::recoverRecord(*location, m_state, opener, static_cast<scan::ScanReporter&>(*this), options);
    if (!file)
        return;

    TFileDetailsForm& d = *FileDetailsForm;
    QString name = q(file->name);
    d.FileNameLbl->setText(name);
    d.FileNameLbl->adjustSize();
    d.FilePathLbl->setText(q("Path : " + file->path));
    d.FilePathLbl->adjustSize();
    d.SizeLbl->setText(QString::number(file->size) + " Bytes");
    d.SizeLbl->adjustSize();
    d.CreationTimeLbl->setText(q("Creation : " + platform::formatGeneral(file->creation)));
    d.CreationTimeLbl->adjustSize();
    d.ChangeTimeLbl->setText(q("Last Change : " + platform::formatGeneral(file->change)));
    d.ChangeTimeLbl->adjustSize();
    d.RecordLocationLbl->setText(q("MFT File Record Location on Hard Drive : " + ntfs::locationText(file->location)));
    d.RecordLocationLbl->adjustSize();
    FileTypeInfo type = GetIconIndex(q(file->extension()));
    d.IconImg->setPixmap(type.icon.pixmap(32, 32));
    d.FileTypeLbl->setText(type.typeName);
    d.FileTypeLbl->adjustSize();
    if (execDetails(d) != QDialog::Accepted)
        return;

    // The preset comes from the volume: it must not name another directory.
    QString target = m_saveDialog->ask(this, q(recovery::safeFileName(file->outputName())));
    if (target.isEmpty()) {
        Log("Revocery cancelled by user", platform::Severity::Error);
        return;
    }
    recovery::writeRecoveredFile(*file, target.toStdString(), m_state, opener, static_cast<scan::ScanReporter&>(*this));
}

} // namespace vandrel::app
