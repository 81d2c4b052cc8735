// SPDX-License-Identifier: Apache-2.0
#include "platform/result.h"

namespace vandrel::platform {

// Maps a failure kind to a fixed phrase in static storage, which the caller must not free; Other
// and values outside the enumeration get the general phrase after the switch.
const char* errorKindText(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Io:
        return "I/O error";
    case ErrorKind::Truncated:
        return "volume ends too soon";
    case ErrorKind::Corrupt:
        return "corrupt structure";
    case ErrorKind::Unsupported:
        return "unsupported feature";
    case ErrorKind::NotNtfs:
        return "not NTFS";
    case ErrorKind::Locked:
        return "locked volume";
    case ErrorKind::Output:
        return "output error";
    case ErrorKind::Other:
        break;
    }
    return "cannot be done";
}

} // namespace vandrel::platform
