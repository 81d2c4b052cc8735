// SPDX-License-Identifier: Apache-2.0
#include "app/fonts.h"

#include <QFontDatabase>
#include <QStringList>

namespace vandrel::app {

QFont vandrelFont(int pixelHeight, bool bold) {
    static const QString family = [] {
        const QStringList families = QFontDatabase::families();
        for (const char* candidate : {"Tahoma", "DejaVu Sans", "Liberation Sans"})
            if (families.contains(candidate))
                return QString(candidate);
        return QString("Sans Serif");
    }();
    QFont font(family);
    // Tahoma is narrow; its stand-ins are condensed so the captions fit their fixed places.
    if (family != "Tahoma")
        font.setStretch(QFont::SemiCondensed);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

} // namespace vandrel::app
