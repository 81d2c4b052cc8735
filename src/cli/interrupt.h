// SPDX-License-Identifier: Apache-2.0
// Ctrl-C during long work: the first one asks the work to stop at its next safe point (output so
// far stays well-formed, a receipt stays valid); a second one ends the process at once.
#pragma once

namespace vandrel::cli {

inline constexpr int kExitInterrupted = 130; // 128 + SIGINT, as shells report it

void catchInterrupts();
bool interrupted();

} // namespace vandrel::cli
