// SPDX-License-Identifier: Apache-2.0
// The collation through ICU.
#include "list/collation.h"

#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <stdexcept>

namespace vandrel::list {

struct Collation::State {
    UCollator* collator = nullptr;
    // A list's worth of keys is made at a time: one conversion buffer serves them all.
    std::u16string utf16;
};

// The user's locale (ICU reads LANG and LC_* as the C library does), case ignored: secondary
// strength keeps accents apart but not letter case.
Collation::Collation(Strength strength) : m_state(std::make_unique<State>()) {
    UErrorCode status = U_ZERO_ERROR;
    // The C locale maps to en_US_POSIX, whose tailoring orders by code point and so keeps case
    // apart at every strength; the root collation stands in for it.
    std::string locale = uloc_getDefault();
    m_state->collator = ucol_open(locale.find("POSIX") == std::string::npos ? locale.c_str() : "", &status);
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        m_state->collator = ucol_open("", &status);
    }
    if (U_FAILURE(status))
        throw std::runtime_error("cannot open a collator");
    ucol_setStrength(m_state->collator, strength == Strength::BaseLetters ? UCOL_PRIMARY : UCOL_SECONDARY);
}

Collation::~Collation() {
    ucol_close(m_state->collator);
}

void Collation::appendKey(std::string_view text, std::string& out) {
    UErrorCode status = U_ZERO_ERROR;
    std::u16string& utf16 = m_state->utf16;
    if (utf16.size() < text.size())
        utf16.resize(text.size());
    int32_t length = 0;
    u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        out += text;
        out += '\0';
        return;
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(length) * 3 + 16);
    auto room = static_cast<int32_t>(out.size() - at);
    UCollator* collator = m_state->collator;
    int32_t needed = ucol_getSortKey(collator, utf16.data(), length, reinterpret_cast<uint8_t*>(out.data() + at), room);
    if (needed > room) {
        out.resize(at + static_cast<std::size_t>(needed));
        needed = ucol_getSortKey(collator, utf16.data(), length, reinterpret_cast<uint8_t*>(out.data() + at), needed);
    }
    out.resize(at + (needed > 0 ? static_cast<std::size_t>(needed) : 0));
}

int Collation::compare(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult r = ucol_strcollUTF8(m_state->collator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                          static_cast<int32_t>(b.size()), &status);
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

} // namespace vandrel::list
