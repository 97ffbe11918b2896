// SPDX-License-Identifier: MIT
// The byte encodings that the reports share: UTF-8 sequences and base64.
#include "encodings.hpp"

#include <algorithm>

namespace fanout_trace {

// Walks byte strings for the reports, one UTF-8 sequence or one base64 group at a time. The first
// function measures the sequence at a position, and both the validity check and the terminal
// escaping advance by the length it returns, treating 0 as a malformed byte. It reads the lead
// byte unchecked, so a caller must pass a position inside the text. The base64 encoder stands
// apart and takes any bytes.
std::size_t utf8_sequence(std::string_view bytes, std::size_t at)
{
    const auto byte = [&bytes](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte's range varies with the lead: after 0xE0 anything below 0xA0 would
        // be overlong, and after 0xED anything above 0x9F would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so that a cut sequence is refused before its second byte is
    // read.
    if (at + length > bytes.size() || byte(at + 1) < low || byte(at + 1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool is_utf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence(bytes, at);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string terminal_safe(std::string_view bytes)
{
    std::string shown;
    const auto escape = [&shown](unsigned char byte) {
        constexpr std::string_view digits = "0123456789abcdef";
        shown += "\\x";
        shown += digits[byte >> 4U];
        shown += digits[byte & 0xFU];
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        const std::size_t length = utf8_sequence(bytes, at);
        // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
        const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) < 0xA0;
        if (length == 0 || lead < 0x20 || lead == 0x7F || c1) {
            // A malformed byte has length 0 but is still escaped and stepped over as one, or the
            // loop would never advance. The C1 control 0xC2 0x85 comes out as \xc2\x85.
            for (std::size_t i = 0; i < std::max<std::size_t>(length, 1); ++i) {
                escape(static_cast<unsigned char>(bytes[at + i]));
            }
            at += std::max<std::size_t>(length, 1);
            continue;
        }
        shown.append(bytes.substr(at, length));
        at += length;
    }
    return shown;
}

std::string base64(std::string_view bytes)
{
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        unsigned group = static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 16U;
        if (left > 1) {
            group |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8U;
        }
        if (left > 2) {
            group |= static_cast<unsigned char>(bytes[at + 2]);
        }
        // A lone "M" (0x4D) makes the group 0x4D0000, whose top two digits are 19 and 16, giving
        // "TQ==".
        text += digits[(group >> 18U) & 63U];
        text += digits[(group >> 12U) & 63U];
        text += left > 1 ? digits[(group >> 6U) & 63U] : '=';
        text += left > 2 ? digits[group & 63U] : '=';
    }
    return text;
}

} // namespace fanout_trace
