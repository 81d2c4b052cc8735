// A value or the reason there is none. Corrupt on-disk data and failed operations both end up
// here with a message fit for the log; "absent" stays std::optional.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace vandrel {

struct Error {
    int code = 0;          // errno for failed system calls, 0 otherwise
    std::string message;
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

} // namespace vandrel
