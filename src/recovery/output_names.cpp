#include "recovery/output_names.h"

namespace vandrel::recovery {

namespace {
constexpr std::size_t kMaxNameBytes = 255;
}

std::string safeFileName(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '\0')
            continue;
        out += (c == '/' || c == '\\') ? '_' : c;
    }
    if (out.empty() || out == "." || out == "..")
        out = "_" + out;
    if (out.size() > kMaxNameBytes) {
        std::size_t cut = kMaxNameBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut; // do not split a UTF-8 sequence
        out.resize(cut);
    }
    return out;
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
        return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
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
