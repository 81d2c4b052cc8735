// SPDX-License-Identifier: Apache-2.0
// A value or the reason there is none. Corrupt on-disk data and failed operations both end up
// here with a message fit for the log, what kind of failure it was, and where; "absent" stays
// std::optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vandrel::platform {

enum class ErrorKind : std::uint8_t {
    Io,          // a read or an open of the examined volume failed (errno in code)
    Truncated,   // the volume or image ends before a structure it claims
    Corrupt,     // a structure read whole does not hold together
    Unsupported, // a structure holds together but uses what is not read (yet)
    NotNtfs,     // the volume is not NTFS
    Locked,      // the volume is encrypted, and no key given unlocks it
    Output,      // writing the recovered data failed
    Other,       // the request itself cannot be met
};
const char* errorKindText(ErrorKind kind); // "I/O error", "corrupt structure", ...

struct Error {
    Error() = default;
    // Every error says what kind it is where it is made: an errno alone does not tell a failed
    // read of the evidence from a failed write of the output.
    Error(int errorCode, std::string text, ErrorKind errorKind, std::optional<std::uint64_t> at = std::nullopt)
        : code(errorCode), message(std::move(text)), kind(errorKind), offset(at) {}

    int code = 0; // errno for failed system calls, 0 otherwise
    std::string message;
    ErrorKind kind = ErrorKind::Corrupt;
    std::optional<std::uint64_t> offset; // byte offset on the volume where it happened
};

template <class T>
class Result {
public:
    Result(T value) : m_state(std::move(value)) {}
    Result(Error error) : m_state(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(m_state); }
    const T& value() const { return std::get<T>(m_state); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<Error>(m_state); }

private:
    std::variant<T, Error> m_state;
};

} // namespace vandrel::platform
