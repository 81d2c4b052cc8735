// SPDX-License-Identifier: Apache-2.0
// Ctrl-C, Ctrl-Break and closing the console on Windows: the first asks the work to stop, a
// second ends the program at once.
#include "cli/interrupt.h"

#include <windows.h>

#include <atomic>

namespace vandrel::cli {
namespace {

std::atomic<bool> g_interrupted = false;

BOOL WINAPI onInterrupt(DWORD) {
    // Returning FALSE hands the event on to the default handler, which ends the process.
    return g_interrupted.exchange(true) ? FALSE : TRUE;
}

} // namespace

void catchInterrupts() {
    SetConsoleCtrlHandler(onInterrupt, TRUE);
}

bool interrupted() {
    return g_interrupted;
}

} // namespace vandrel::cli
