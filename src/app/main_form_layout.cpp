// SPDX-License-Identifier: Apache-2.0
// The main window's layout: its controls, where each sits at the design size, which edges each
// follows when the window grows, and the signals that lead to the handlers in main_form.cpp.
#include "app/main_form.h"

#include "app/fonts.h"

#include <QAbstractItemView>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <QTableView>

namespace vandrel::app {

Shape::Shape(QWidget* parent, const QColor& fill, const QColor& outline)
    : QWidget(parent), m_fill(fill), m_outline(outline) {
    // The mouse is handled as if the shape were not there, so a click on a panel reaches what lies
    // beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Shape::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), m_fill);
    p.setPen(m_outline);
    // A one-pixel outline runs along the right and bottom edges of the rectangle it is given,
    // hence the -1: for a panel of 241 x 158 it is drawn at 240 x 157 and its last pixels still
    // fall inside the widget.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// Sets the geometry and also keeps it as the base rectangle that resizeEvent works from. The map
// has one entry per widget, so placing a widget again replaces its old base and anchors. A control
// that skips this call stays where it is when the window grows.
void TMainForm::place(QWidget* widget, int left, int top, int width, int height, int anchors) {
    widget->setGeometry(left, top, width, height);
    m_placements[widget] = {QRect(left, top, width, height), anchors};
}

// Each rectangle is worked out from its base at the design size, never from the present geometry,
// so many small resizes add up to no drift and returning to the design size restores the design
// layout. The differences are negative when the window is smaller than the design size.
void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    int dx = event->size().width() - kClientWidth;
    int dy = event->size().height() - kClientHeight;
    for (auto& [widget, p] : m_placements) {
        QRect r = p.base;
        // With both left and right anchored the control stretches; with right alone it moves. With
        // the window 20 pixels wider, RecoverBtn (both) goes from 574 to 594 wide, and
        // Log_DebugModeCheckBox (right only) moves from 756 to 776. Without kRight neither
        // changes.
        if (p.anchors & kRight) {
            if (p.anchors & kLeft)
                r.setWidth(r.width() + dx);
            else
                r.moveLeft(r.left() + dx);
        }
        // The same rule downwards: with 30 pixels more height, FoundFilesStringGrid grows from 428
        // to 458, while LogMemo, anchored to the bottom only, keeps its 140 and moves from 496 to
        // 526.
        if (p.anchors & kBottom) {
            if (p.anchors & kTop)
                r.setHeight(r.height() + dy);
            else
                r.moveTop(r.top() + dy);
        }
        widget->setGeometry(r);
    }
}

// Order matters here. A control created later lies above earlier ones that it overlaps, and the
// signals are connected last, so the initial tick and sort arrow set on the way run no handler.
void TMainForm::createControls() {
    const int lt = kLeft | kTop;
    // Makes a label whose text is taken literally: without PlainText, Qt would guess the format,
    // and a text that looks like markup would be rendered as such. The colour goes into the
    // label's own palette and so overrides the theme's text colour.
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
    // Starts from the label's own palette, which already holds the red text colour, so only the
    // background changes.
    QPalette lp = LogLbl->palette();
    lp.setColor(QPalette::Window, white);
    LogLbl->setPalette(lp);
    place(LogLbl, 8, 481, 558, 15, kLeft | kRight | kBottom);
    Drive_Background = new Shape(this, white, black);
    place(Drive_Background, 8, 133, 241, 158, lt);
    Drive_Title = label("Drive Properties", 19, true);
    Drive_Title->setAlignment(Qt::AlignCenter);
    place(Drive_Title, 48, 141, 201, 32, lt);
    Drive_MFTLocationLbl = label("MFT Location : Unknown", 9, true);
    place(Drive_MFTLocationLbl, 16, 241, 225, 11, lt);
    Drive_SerialLbl = label("Serial : Unknown", 9, true);
    place(Drive_SerialLbl, 16, 205, 225, 11, lt);
    Drive_SizeLbl = label("Size : Unknown", 9, true);
    place(Drive_SizeLbl, 16, 221, 225, 11, lt);
    Drive_NameLbl = label("Name : Unknown", 9, true);
    place(Drive_NameLbl, 16, 189, 225, 11, lt);
    Drive_MFTSizeLbl = label("MFT Size : Unknown", 9, true);
    place(Drive_MFTSizeLbl, 16, 257, 225, 11, lt);
    Drive_MFTRecordsCountLbl = label("Number of Records : Unknown", 9, true);
    place(Drive_MFTRecordsCountLbl, 16, 273, 225, 11, lt);
    ScannedFiles_Background = new Shape(this, white, black);
    // The panel grows downwards with the window, while the controls drawn on it are anchored to
    // the top and keep their places; the extra height is blank space below them.
    place(ScannedFiles_Background, 8, 299, 241, 177, kLeft | kTop | kBottom);
    ScannedFiles_Title = label("List Management", 19, true);
    ScannedFiles_Title->setAlignment(Qt::AlignCenter);
    place(ScannedFiles_Title, 48, 307, 201, 32, lt);
    ScannedFiles_Icon = new QLabel(this);
    ScannedFiles_Icon->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(32, 32));
    ScannedFiles_Icon->setAlignment(Qt::AlignCenter);
    place(ScannedFiles_Icon, 16, 307, 32, 32, lt);
    Drive_BackgroundSeparator = new Shape(this, gray, gray);
    place(Drive_BackgroundSeparator, 8, 180, 241, 1, lt);
    Drive_Icon = new QLabel(this);
    Drive_Icon->setPixmap(style()->standardIcon(QStyle::SP_DriveHDIcon).pixmap(32, 32));
    Drive_Icon->setAlignment(Qt::AlignCenter);
    place(Drive_Icon, 16, 141, 32, 32, lt);
    ScannedFiles_BackgroundSeparator = new Shape(this, gray, gray);
    place(ScannedFiles_BackgroundSeparator, 8, 346, 241, 1, lt);
    ScannedFiles_Subtitle1 = label("Search for a specific File Name or Path", 9, true, blue);
    place(ScannedFiles_Subtitle1, 16, 395, 225, 11, lt);
    ScannedFiles_Subtitle2 = label("Reach Record Offset (hexadecimal)", 9, true, blue);
    place(ScannedFiles_Subtitle2, 16, 435, 225, 11, lt);
    ScannedFiles_DollarSign = label("$", 11, false);
    place(ScannedFiles_DollarSign, 16, 451, 6, 13, lt);
    Log_Background = new Shape(this, white, white);
    // Carries the white of the status line on to the right edge: LogLbl covers x 8 to 566, this
    // shape 564 to 829. Anchored right only, it keeps its width while LogLbl stretches, so the two
    // stay joined.
    place(Log_Background, 564, 481, 265, 17, kRight | kBottom);
    FoundFiles_Background = new Shape(this, white, black);
    place(FoundFiles_Background, 256, 8, 573, 428, kLeft | kTop | kRight | kBottom);
    FoundFiles_WaitMessage = label("Scanning for Deleted Files...\n\nPlease Wait...", 19, true);
    FoundFiles_WaitMessage->setAlignment(Qt::AlignCenter);
    // Has the same rectangle and anchors as the grid, which is created later and lies above it;
    // the message can be read only while the grid is hidden.
    place(FoundFiles_WaitMessage, 256, 8, 573, 428, kLeft | kTop | kRight | kBottom);
    Scan_Background = new Shape(this, white, black);
    place(Scan_Background, 8, 7, 241, 118, lt);

    auto whiteBackground = [&](QWidget* w) {
        // Without this the widget would leave its background unpainted, and the window colour set
        // below would not show.
        w->setAutoFillBackground(true);
        QPalette p = w->palette();
        // A check box fills itself with the button colour, dark under a dark theme.
        for (auto role : {QPalette::Window, QPalette::Button})
            p.setColor(role, white);
        // The text is fixed to black along with the white background. Under a dark theme the
        // inherited text colour would be light, and nearly invisible on white.
        for (auto role : {QPalette::WindowText, QPalette::ButtonText})
            p.setColor(role, black);
        w->setPalette(p);
    };
    Log_DebugModeCheckBox = new QCheckBox("Debug &Mode", this);
    Log_DebugModeCheckBox->setFont(vandrelFont(9));
    whiteBackground(Log_DebugModeCheckBox);
    place(Log_DebugModeCheckBox, 756, 481, 73, 17, kRight | kBottom);
    DriveComboBox = new QComboBox(this);
    DriveComboBox->setEditable(false);
    DriveComboBox->setFont(vandrelFont(13));
    DriveComboBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Entries name a volume by its label, size and short name; the open list may be wider than
    // the panel, and each entry's tooltip holds the whole path.
    DriveComboBox->view()->setMinimumWidth(360);
    // Cuts an entry that is too long in its middle, so that both its start and its end stay
    // readable.
    DriveComboBox->view()->setTextElideMode(Qt::ElideMiddle);
    place(DriveComboBox, 16, 13, 225, 24, lt);
    m_model = new FoundFilesModel(m_rows, this);
    FoundFilesStringGrid = new QTableView(this);
    // Setting a model gives the view a new selection model. The connections to selectionModel()
    // further down must therefore come after this line, and setting another model later would
    // leave them on the old one.
    FoundFilesStringGrid->setModel(m_model);
    FoundFilesStringGrid->setFont(vandrelFont(9));
    FoundFilesStringGrid->setSelectionBehavior(QAbstractItemView::SelectRows);
    FoundFilesStringGrid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // No cell can be opened for editing, which leaves double-click and Enter free to mean
    // recovery.
    FoundFilesStringGrid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FoundFilesStringGrid->verticalHeader()->hide();
    FoundFilesStringGrid->verticalHeader()->setDefaultSectionSize(18);
    FoundFilesStringGrid->horizontalHeader()->setDefaultSectionSize(90);
    FoundFilesStringGrid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    FoundFilesStringGrid->horizontalHeader()->setSectionsClickable(true);
    FoundFilesStringGrid->horizontalHeader()->setSortIndicatorShown(true);
    // This only draws the arrow. The view's own sorting is not switched on here: a click on a
    // header goes to sortByHeader instead.
    FoundFilesStringGrid->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
    FoundFilesStringGrid->horizontalHeader()->hide();
    FoundFilesStringGrid->setShowGrid(true);
    place(FoundFilesStringGrid, 256, 8, 573, 428, kLeft | kTop | kRight | kBottom);
    ScannedFiles_FileNameEdit = new QLineEdit(this);
    ScannedFiles_FileNameEdit->setFont(vandrelFont(9));
    place(ScannedFiles_FileNameEdit, 16, 411, 193, 19, lt);
    ScannedFiles_FileNameSearchBtn = new QPushButton(this);
    ScannedFiles_FileNameSearchBtn->setIcon(style()->standardIcon(QStyle::SP_FileDialogContentsView));
    ScannedFiles_FileNameSearchBtn->setToolTip("Find Next Occurrence...");
    ScannedFiles_FileNameSearchBtn->setCursor(Qt::PointingHandCursor);
    place(ScannedFiles_FileNameSearchBtn, 216, 404, 25, 25, lt);
    ScanBtn = new QPushButton(kScanCaption, this);
    ScanBtn->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    ScanBtn->setFont(vandrelFont(11, true));
    ScanBtn->setCursor(Qt::PointingHandCursor);
    place(ScanBtn, 16, 40, 225, 25, lt);
    ScannedFiles_OffsetEdit = new QLineEdit(this);
    ScannedFiles_OffsetEdit->setFont(vandrelFont(9));
    ScannedFiles_OffsetEdit->setToolTip("Hexadecimal Value Required");
    place(ScannedFiles_OffsetEdit, 24, 449, 185, 19, lt);
    ScannedFiles_OffsetSearchBtn = new QPushButton(this);
    ScannedFiles_OffsetSearchBtn->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    ScannedFiles_OffsetSearchBtn->setToolTip("Reach this Offset...");
    ScannedFiles_OffsetSearchBtn->setCursor(Qt::PointingHandCursor);
    place(ScannedFiles_OffsetSearchBtn, 216, 443, 25, 25, lt);
    RecoverBtn = new QPushButton("  &Recover the Selected File", this);
    RecoverBtn->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    RecoverBtn->setFont(vandrelFont(11, true));
    RecoverBtn->setCursor(Qt::PointingHandCursor);
    place(RecoverBtn, 256, 443, 574, 33, kLeft | kRight | kBottom);
    ScannedFiles_SortRadioGroup = new QGroupBox(" Sort Method ", this);
    ScannedFiles_SortRadioGroup->setFont(vandrelFont(9, true));
    whiteBackground(ScannedFiles_SortRadioGroup);
    m_sortButtons = new QButtonGroup(this);
    const char* kSortItems[] = {"&Offset", "&Name", "&Path"};
    // The index i is also the button's id, which the handler receives as the sort method: 0, 1 and
    // 2 in the order of the captions. The buttons stand at x 8, 80 and 152, so the last ends at
    // 222 inside the 225 of the group. They are children of the group box and move with it, so
    // they need no place() of their own.
    for (int i = 0; i < 3; ++i) {
        auto* radio = new QRadioButton(kSortItems[i], ScannedFiles_SortRadioGroup);
        radio->setGeometry(8 + 72 * i, 14, 70, 18);
        m_sortButtons->addButton(radio, i);
    }
    // Ticked before idToggled is connected, so the starting choice causes no sort.
    m_sortButtons->button(0)->setChecked(true);
    // The group takes its place in the tab order through its first button.
    ScannedFiles_SortRadioGroup->setFocusProxy(m_sortButtons->button(0));
    for (int i = 1; i < 3; ++i)
        QWidget::setTabOrder(m_sortButtons->button(i - 1), m_sortButtons->button(i));
    place(ScannedFiles_SortRadioGroup, 16, 352, 225, 36, lt);
    Log_ShowWarningsCheckBox = new QCheckBox("Log &Warnings for Invalid MFT Records   ", this);
    Log_ShowWarningsCheckBox->setFont(vandrelFont(9));
    whiteBackground(Log_ShowWarningsCheckBox);
    place(Log_ShowWarningsCheckBox, 575, 481, 177, 17, kRight | kBottom);
    LogMemo = new LogPane(this);
    LogMemo->setFont(vandrelFont(9));
    place(LogMemo, 8, 496, 821, 140, kLeft | kRight | kBottom);
    RetrieveDirectoryTreeCB = new QCheckBox("Retrieve &tree structure if possible (slower)", this);
    RetrieveDirectoryTreeCB->setFont(vandrelFont(11));
    whiteBackground(RetrieveDirectoryTreeCB);
    place(RetrieveDirectoryTreeCB, 16, 69, 228, 17, lt);
    DeepScanCB = new QCheckBox("&Deep scan for lost files (slow)", this);
    DeepScanCB->setFont(vandrelFont(11));
    DeepScanCB->setToolTip("Also read the whole volume for File Records outside its MFT: the files of a volume "
                           "formatted again, or whose MFT is damaged, listed as lost.");
    whiteBackground(DeepScanCB);
    place(DeepScanCB, 16, 87, 228, 17, lt);
    CarveCB = new QCheckBox("&Carve free space for files (slowest)", this);
    CarveCB->setFont(vandrelFont(11));
    CarveCB->setToolTip("Also look through the free clusters no File Record claims for files known by their "
                        "contents alone (pictures, documents, archives, audio, video, databases...): "
                        "a deep scan is made too.");
    whiteBackground(CarveCB);
    place(CarveCB, 16, 105, 228, 17, lt);

    // Over the right end of the status line, above it.
    ScanProgressBar = new QProgressBar(this);
    ScanProgressBar->setRange(0, 100);
    ScanProgressBar->setFont(vandrelFont(8));
    // Hidden explicitly, because a child widget otherwise appears as soon as its window is shown.
    ScanProgressBar->hide();
    place(ScanProgressBar, 466, 482, 98, 13, kRight | kBottom);
    ListCountLbl = label("", 9, false, gray);
    ListCountLbl->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The label spans x 366 to 562 and the progress bar 466 to 564, so they share the right end of
    // the status line. The label fills no background and lies above the bar: shown together, its
    // text would run across it.
    ListCountLbl->hide();
    place(ListCountLbl, 366, 481, 196, 15, kRight | kBottom);

    QWidget* order[] = {DriveComboBox,
                        RetrieveDirectoryTreeCB,
                        DeepScanCB,
                        CarveCB,
                        ScanBtn,
                        m_sortButtons->button(0),
                        ScannedFiles_FileNameEdit,
                        ScannedFiles_FileNameSearchBtn,
                        ScannedFiles_OffsetEdit,
                        ScannedFiles_OffsetSearchBtn,
                        FoundFilesStringGrid,
                        RecoverBtn,
                        Log_ShowWarningsCheckBox,
                        Log_DebugModeCheckBox,
                        LogMemo};
    // Links each control to the one after it, so the 15 entries give 14 links; a new control takes
    // its place in the Tab sequence by its position in the array.
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        setTabOrder(order[i], order[i + 1]);

    connect(ScanBtn, &QPushButton::clicked, this, [this] { ScanBtnClick(); });
    // The keyboard: F5 scans, Ctrl+F and Ctrl+G go to the searches, Ctrl+O opens an image file or a
    // saved scan, Ctrl+S saves the scan.
    connect(new QShortcut(QKeySequence(Qt::Key_F5), this), &QShortcut::activated, this, [this] {
        // ScanBtnClick stops a scan that is already running, so without this test a second F5
        // would end the scan instead of being ignored.
        if (!m_uiBusy)
            ScanBtnClick();
    });
    connect(new QShortcut(QKeySequence::Find, this), &QShortcut::activated, this, [this] {
        // Focus and then select all, so that what is typed next replaces the previous search text.
        ScannedFiles_FileNameEdit->setFocus();
        ScannedFiles_FileNameEdit->selectAll();
    });
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_G), this), &QShortcut::activated, this, [this] {
        ScannedFiles_OffsetEdit->setFocus();
        ScannedFiles_OffsetEdit->selectAll();
    });
    connect(new QShortcut(QKeySequence::Open, this), &QShortcut::activated, this, [this] { openImageFile(); });
    connect(new QShortcut(QKeySequence::Save, this), &QShortcut::activated, this, [this] { saveScan(); });
    // Without this Qt delivers no drag or drop events to the window.
    setAcceptDrops(true);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        // Escape only raises a flag, for the running scan to notice. Testing m_scanning keeps an
        // Escape pressed at rest from leaving a stop request behind for the next scan.
        if (m_scanning)
            m_stopRequested = true;
    });
    connect(RecoverBtn, &QPushButton::clicked, this, [this] { RecoverBtnClick(); });
    // The signal activated comes from the user's choice, even of the entry already shown, and not
    // from setCurrentIndex. Code that changes the entry itself has to call DriveComboBoxChange as
    // well.
    connect(DriveComboBox, qOverload<int>(&QComboBox::activated), this, [this] { DriveComboBoxChange(); });
    // The signal clicked is not raised by setChecked, so a tick set from code changes the box
    // without running this handler.
    connect(RetrieveDirectoryTreeCB, &QCheckBox::clicked, this, [this](bool on) { RetrieveDirectoryTreeCBClick(on); });
    // Raised whenever the tick changes, by the user or by the window itself, like the click
    // event it stands for; the guard tells the two apart.
    connect(Log_DebugModeCheckBox, &QCheckBox::toggled, this, [this] { Log_DebugModeCheckBoxClick(); });
    connect(FoundFilesStringGrid->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int section) { sortByHeader(section); });
    // One change of method raises this twice, for the button released and for the button ticked.
    // Going from the first to the third gives (0, false) and (2, true); only the second passes the
    // test, so the list is sorted once.
    connect(m_sortButtons, &QButtonGroup::idToggled, this, [this](int id, bool on) {
        if (on)
            ScannedFiles_SortRadioGroupClick(id);
    });
    connect(ScannedFiles_FileNameSearchBtn, &QPushButton::clicked, this,
            [this] { ScannedFiles_FileNameSearchBtnClick(true); });
    connect(ScannedFiles_OffsetSearchBtn, &QPushButton::clicked, this, [this] { ScannedFiles_OffsetSearchBtnClick(); });
    // The signal covers both Return and the keypad's Enter; the handler gets the same key code,
    // 13, for either.
    connect(ScannedFiles_FileNameEdit, &QLineEdit::returnPressed, this,
            [this] { list::ScannedFiles_FileNameEditKeyPress(m_rows, *this, 13); });
    connect(ScannedFiles_OffsetEdit, &QLineEdit::returnPressed, this,
            [this] { list::ScannedFiles_OffsetEditKeyPress(m_rows, *this, 13); });
    // A reset clears the view's current index and selection. This connection is made after
    // setModel, so the view has dealt with the reset by the time showCurrentRow runs.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { showCurrentRow(); });
    connect(FoundFilesStringGrid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                // The index is invalid when the view no longer has a current row; m_rows then
                // keeps the one it had. A valid row is a row of the model, and listRow turns it
                // into the number m_rows uses.
                if (current.isValid())
                    m_rows.setCurrentRow(m_model->listRow(current.row()));
            });
    connect(LogMemo, &LogPane::lineAppended, this, [this] { LogChange(); });
    // The selection model clears itself on a reset without raising selectionChanged, so the counts
    // need this connection as well as the one to selectionChanged.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { showCounts(); });
    // A row: double-click or Enter recovers it; the right button offers the row menu.
    FoundFilesStringGrid->setContextMenuPolicy(Qt::CustomContextMenu);
    // A scrolling view reports this position in the coordinates of its viewport, so it is the
    // viewport that maps it to the screen; mapping through the grid would be off by its frame and
    // header.
    connect(FoundFilesStringGrid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { rowMenu()->popup(FoundFilesStringGrid->viewport()->mapToGlobal(at)); });
    connect(FoundFilesStringGrid, &QAbstractItemView::doubleClicked, this, [this] { RecoverBtnClick(); });
    for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* enter = new QShortcut(QKeySequence(key), FoundFilesStringGrid);
        // The shortcut works only while the grid itself has the focus. With a wider context it
        // would take Enter from the two search fields, whose returnPressed would then not come.
        enter->setContext(Qt::WidgetShortcut);
        connect(enter, &QShortcut::activated, this, [this] { RecoverBtnClick(); });
    }
    connect(FoundFilesStringGrid->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { showCounts(); });
}

} // namespace vandrel::app
