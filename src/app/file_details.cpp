// SPDX-License-Identifier: Apache-2.0
#include "app/file_details.h"

#include "app/fonts.h"
#include "ntfs/format.h"
#include "platform/date_time.h"
#include "platform/text.h"

#include <QApplication>
#include <QFileIconProvider>
#include <QFrame>
#include <QLabel>
#include <QMimeDatabase>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyle>

#include <algorithm>

namespace vandrel::app {

namespace {
constexpr int kWidth = 273;  // client area at design time
constexpr int kHeight = 204;
} // namespace

FileTypeInfo GetIconIndex(const QString& extension) {
    QString ext = extension.startsWith('.') ? extension : "." + extension;
    FileTypeInfo info;
    QMimeDatabase db;
    QMimeType type = db.mimeTypeForFile("file" + ext, QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault()) {
        info.typeName = type.comment();
        info.icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    }
    if (info.icon.isNull())
        info.icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return info;
}

TFileDetailsForm::TFileDetailsForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("File Details");
    setWindowFlags(Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setFont(vandrelFont(11));
    setMinimumWidth(kWidth);
    setFixedHeight(kHeight);
    resize(kWidth, kHeight);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);

    auto label = [this](int x, int y, const QFont& font, const QColor& colour) {
        auto* l = new QLabel(this);
        l->setTextFormat(Qt::PlainText);
        l->setFont(font);
        // The dialog is drawn in the button colours, which labels would otherwise take their
        // text colour from: the name's red and the grey lines would be lost.
        l->setForegroundRole(QPalette::WindowText);
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, colour);
        l->setPalette(p);
        l->move(x, y);
        return l;
    };
    // The plain lines take the theme's text colour for the dialog's face, readable in light and dark.
    const QColor text = palette().color(QPalette::ButtonText);
    IconImg = new QLabel(this);
    IconImg->setGeometry(16, 16, 32, 32);
    QFont bold = vandrelFont(11);
    bold.setBold(true);
    FileNameLbl = label(64, 8, bold, Qt::red);
    FileTypeLbl = label(72, 24, vandrelFont(9), Qt::gray);
    SizeLbl = label(64, 40, font(), text);
    Bevel1 = new QFrame(this);
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(0, 64, kWidth, 2);
    CreationTimeLbl = label(8, 72, font(), text);
    ChangeTimeLbl = label(8, 88, font(), text);
    FilePathLbl = label(8, 104, font(), text);
    RecordLocationLbl = label(8, 128, vandrelFont(11), Qt::gray);
    Bevel2 = new QFrame(this);
    Bevel2->setFrameShape(QFrame::HLine);
    Bevel2->setFrameShadow(QFrame::Sunken);
    Bevel2->setGeometry(0, 152, kWidth, 2);
    RecoverBtn = new QPushButton("&Recover", this);
    RecoverBtn->setGeometry(150, 168, 75, 25);
    RecoverBtn->setDefault(true);
    CancelBtn = new QPushButton("&Cancel", this);
    CancelBtn->setGeometry(48, 168, 75, 25);
    setTabOrder(RecoverBtn, CancelBtn);
    connect(RecoverBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

void TFileDetailsForm::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    int width = event->size().width();
    Bevel1->setGeometry(0, 64, width, 2);
    Bevel2->setGeometry(0, 152, width, 2);
    // Anchored to the bottom only: the buttons keep their place in proportion to the width.
    RecoverBtn->move(150 * width / kWidth, 168);
    CancelBtn->move(48 * width / kWidth, 168);
}

void TFileDetailsForm::describe(const recovery::RecoveredFile& file) {
    auto set = [](QLabel* label, const QString& text) {
        label->setText(text);
        label->adjustSize();
    };
    auto q = [](const std::string& s) { return QString::fromStdString(s); };
    set(FileNameLbl, q(platform::controlsAsSymbols(file.name)));
    // A long path is cut in the middle to the dialog's width; the whole of it is in the tooltip.
    QString path = q("Path : " + platform::controlsAsSymbols(file.path));
    FilePathLbl->setToolTip(path);
    set(FilePathLbl, FilePathLbl->fontMetrics().elidedText(path, Qt::ElideMiddle, std::max(width(), kWidth) - 16));
    set(SizeLbl, QString::number(file.size) + " Bytes");
    set(CreationTimeLbl, q("Creation : " + platform::formatGeneral(file.creation)));
    set(ChangeTimeLbl, q("Last Change : " + platform::formatGeneral(file.change)));
    set(RecordLocationLbl, q("MFT File Record Location on Hard Drive : " + ntfs::locationText(file.location)));
    FileTypeInfo type = GetIconIndex(q(file.extension()));
    IconImg->setPixmap(type.icon.pixmap(32, 32));
    set(FileTypeLbl, type.typeName);
}

} // namespace vandrel::app
