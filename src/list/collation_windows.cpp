// SPDX-License-Identifier: Apache-2.0
// The collation through the Windows national language functions, in the user's locale: a word
// sort (the default, where the hyphen and the apostrophe weigh less), letter case ignored, and
// accents too for base letters alone.
#include "list/collation.h"
#include "platform/win32.h"

#include <windows.h>

namespace vandrel::list {

struct Collation::State {
    DWORD flags = 0;
    bool baseLetters = false;
};

Collation::Collation(Strength strength) : m_state(std::make_unique<State>()) {
    m_state->baseLetters = strength == Strength::BaseLetters;
    m_state->flags =
        NORM_IGNORECASE | NORM_IGNOREWIDTH | NORM_IGNOREKANATYPE | (m_state->baseLetters ? NORM_IGNORENONSPACE : 0);
}

Collation::~Collation() = default;

void Collation::appendKey(std::string_view text, std::string& out) {
    const std::wstring wide = platform::windows::widen(text);
    const int length = static_cast<int>(wide.size());
    const int needed = LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_SORTKEY | m_state->flags, wide.c_str(), length,
                                     nullptr, 0, nullptr, nullptr, 0);
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(needed > 0 ? needed : 0));
    if (needed > 0)
        LCMapStringEx(LOCALE_NAME_USER_DEFAULT, LCMAP_SORTKEY | m_state->flags, wide.c_str(), length,
                      reinterpret_cast<LPWSTR>(out.data() + at), needed, nullptr, nullptr, 0);
    // A key holds its levels one after the other, each ended by 01. The base letters are the
    // first level alone: the later ones weigh the word sort's hyphens and apostrophes (U+2010,
    // U+FF07 and the like as well as - and '), which only break ties, and may hold zero bytes.
    if (m_state->baseLetters) {
        const std::size_t end = out.find('\x01', at);
        if (end != std::string::npos)
            out.resize(end);
    } else {
        while (out.size() > at && out.back() == '\0')
            out.pop_back();
    }
    out += '\0';
}

int Collation::compare(std::string_view a, std::string_view b) {
    const std::wstring wa = platform::windows::widen(a), wb = platform::windows::widen(b);
    const int r = CompareStringEx(LOCALE_NAME_USER_DEFAULT, m_state->flags, wa.c_str(), static_cast<int>(wa.size()),
                                  wb.c_str(), static_cast<int>(wb.size()), nullptr, nullptr, 0);
    return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

} // namespace vandrel::list
