// SPDX-License-Identifier: Apache-2.0
#include "recovery/output_names.h"

#include "platform/text.h"

#include <string_view>

namespace vandrel::recovery {

namespace {
constexpr std::size_t kMaxNameBytes = 255;

#ifdef _WIN32
// Windows gives these characters meanings in a path: ":" would name a stream of another file.
constexpr std::string_view kNotInNames = "/\\:*?\"<>|";

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (and COM and LPT with a superscript
// 1, 2 or 3) name devices in every directory, with any extension.
bool isDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    if (!stem.starts_with("COM") && !stem.starts_with("LPT"))
        return false;
    const std::string number = stem.substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

// The last rules, after any shortening: a name Windows would open as something else.
std::string windowsName(std::string name) {
    // Windows drops a name's trailing dots and blanks; the file could not be opened by its name.
    if (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.back() = '_';
    return isDeviceName(name) ? "_" + name : name;
}
#else
std::string windowsName(std::string name) {
    return name;
}
constexpr std::string_view kNotInNames = "/\\";
#endif

} // namespace

std::string safeFileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        if (c == '\0') {
            ++i;
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) {
            // A character that reorders the name around it would make the file show under
            // another name ("bidi<U+202E>txt.exe" as "bidiexe.txt"); C1 controls drive terminals.
            const platform::Utf8Sequence sequence = platform::decodeUtf8At(name, i);
            const bool hidden = sequence.length > 0 && (sequence.codePoint <= 0x9F ||
                                                        platform::reordersText(sequence.codePoint));
            const std::size_t length = sequence.length > 0 ? sequence.length : 1;
            if (hidden)
                out += '_';
            else
                out.append(name, i, length);
            i += length;
            continue;
        }
        // Controls in a file name break listings and terminals that show it.
        bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        out += (kNotInNames.find(c) != std::string_view::npos || control) ? '_' : c;
        ++i;
    }
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    // (A device name is short: its "_" cannot take the name past the limit.)
    return windowsName(platform::utf8Prefix(out, kMaxNameBytes));
}

std::string extensionOf(const std::string& name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_of("\\:", dot) != std::string::npos)
        return "";
    return name.substr(dot);
}

std::string numberedName(const std::string& name, int n) {
    std::string suffix = " (" + std::to_string(n) + ")";
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        dot = name.size();
    std::string stem = name.substr(0, dot), extension = name.substr(dot);
    // Still one valid name with its suffix: the stem gives way first, then a very long extension.
    if (extension.size() + suffix.size() > kMaxNameBytes / 2)
        extension = platform::utf8Prefix(extension, kMaxNameBytes / 2 - suffix.size());
    return windowsName(platform::utf8Prefix(stem, kMaxNameBytes - suffix.size() - extension.size()) + suffix +
                       extension);
}

std::vector<std::string> directoryParts(const std::string& listedPath, const std::string& drive) {
    std::string rest = listedPath;
    std::vector<std::string> parts;
    if (!drive.empty() && rest.starts_with(drive) && (rest.size() == drive.size() || rest[drive.size()] == '\\'))
        rest.erase(0, drive.size());
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('\\', start);
        std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "*")
            parts.push_back("_unknown");
        else if (!part.empty())
            parts.push_back(safeFileName(part));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return parts;
}

} // namespace vandrel::recovery
