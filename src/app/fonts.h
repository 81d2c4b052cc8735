// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QFont>

namespace vandrel::app {
// Tahoma at a pixel height where it is installed, else a close sans-serif.
QFont vandrelFont(int pixelHeight, bool bold = false);
} // namespace vandrel::app
