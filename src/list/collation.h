// SPDX-License-Identifier: Apache-2.0
// Comparing texts as the user's language orders them, letter case ignored: the system's own
// collation (ICU on Linux, the national language functions on Windows).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace vandrel::list {

class Collation {
public:
    enum class Strength {
        BaseLetters, // accents and case ignored
        Accents,     // accents told apart, case ignored
    };
    explicit Collation(Strength strength);
    ~Collation();
    Collation(const Collation&) = delete;
    Collation& operator=(const Collation&) = delete;

    // Appends the sort key of the UTF-8 `text` to `out`: keys compare as bytes as their texts
    // compare. A key ends in a zero byte, its only one.
    void appendKey(std::string_view text, std::string& out);
    // Negative, zero or positive.
    int compare(std::string_view a, std::string_view b);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace vandrel::list
