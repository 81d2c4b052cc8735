// SPDX-License-Identifier: Apache-2.0
// Names from the volume are untrusted: before one becomes a file name it loses anything that
// could take it out of the chosen directory.
#pragma once

#include <string>
#include <vector>

namespace vandrel::recovery {

// A single path component: "/" and "\" become "_", as do controls (C0, DEL, C1) and the characters
// that reorder text on screen (platform::reordersText); NUL is dropped, "." and ".." (and the
// empty name) are replaced, and the result is cut to 255 bytes on a character boundary. On Windows also
// ": * ? " < > |" become "_", as does a trailing dot or blank, and device names (CON, NUL.txt,
// COM1...) get a "_" in front.
std::string safeFileName(const std::string& name);

// The extension as the details dialog takes it: from the last "." to the end, unless a "\" or
// ":" follows that "."; otherwise empty.
std::string extensionOf(const std::string& name);

// "name (2).ext", "name (3).ext", ... for the n-th file of the same name (n >= 2), the stem
// shortened (keeping the extension) so that the result is still at most 255 bytes.
std::string numberedName(const std::string& name, int n);

// The directories of a listed path ("D:\a\b\"), drive dropped, "*" parts as "_unknown", each
// part made safe.
std::vector<std::string> directoryParts(const std::string& listedPath, const std::string& drive);

} // namespace vandrel::recovery
