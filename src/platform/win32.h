// SPDX-License-Identifier: Apache-2.0
// What the Windows files of the platform layer share: UTF-8 to and from the system's UTF-16, and
// the system's error codes as errno values and text. Windows builds only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::platform::windows {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The errno value nearest a GetLastError() code (EIO when none is near), and the system's text.
int errnoOf(unsigned long code);
std::string messageOf(unsigned long code);

} // namespace vandrel::platform::windows
