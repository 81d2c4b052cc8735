// SPDX-License-Identifier: Apache-2.0
// The one way to read little-endian values out of untrusted bytes: every read is checked
// against the span, and a slice can never reach past its parent, whatever a length field says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vandrel::platform {

class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::size_t size() const { return m_bytes.size(); }
    std::span<const std::uint8_t> bytes() const { return m_bytes; }

    std::optional<std::uint8_t> u8(std::size_t at) const { return le<std::uint8_t>(at); }
    std::optional<std::uint16_t> u16(std::size_t at) const { return le<std::uint16_t>(at); }
    std::optional<std::uint32_t> u32(std::size_t at) const { return le<std::uint32_t>(at); }
    std::optional<std::uint64_t> u64(std::size_t at) const { return le<std::uint64_t>(at); }

    // Reads a field, yielding 0 when the field does not lie wholly inside the bytes.
    std::uint8_t u8or0(std::size_t at) const { return u8(at).value_or(0); }
    std::uint16_t u16or0(std::size_t at) const { return u16(at).value_or(0); }
    std::uint32_t u32or0(std::size_t at) const { return u32(at).value_or(0); }
    std::uint64_t u64or0(std::size_t at) const { return u64(at).value_or(0); }

    bool has(std::size_t at, std::size_t length) const {
        return at <= m_bytes.size() && length <= m_bytes.size() - at; // subtract form: no overflow
    }

    std::optional<ByteReader> slice(std::size_t at, std::size_t length) const {
        if (!has(at, length))
            return std::nullopt;
        return ByteReader(m_bytes.subspan(at, length));
    }
    // As much of [at, at + length) as there is; empty when at is past the end.
    ByteReader clampedSlice(std::size_t at, std::size_t length) const {
        if (at >= m_bytes.size())
            return ByteReader();
        std::size_t available = m_bytes.size() - at;
        return ByteReader(m_bytes.subspan(at, length < available ? length : available));
    }

private:
    template <class T>
    std::optional<T> le(std::size_t at) const {
        if (!has(at, sizeof(T)))
            return std::nullopt;
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i)
            value = static_cast<T>(value | (static_cast<T>(m_bytes[at + i]) << (8 * i)));
        return value;
    }

    std::span<const std::uint8_t> m_bytes;
};

} // namespace vandrel::platform
