// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace fanout_test {

// Bytes as lower-case hex, two digits each: how the writes_hex fixture takes
// the bytes it is to write.
inline std::string to_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4U];
        hex += digits[byte & 15U];
    }
    return hex;
}

} // namespace fanout_test
