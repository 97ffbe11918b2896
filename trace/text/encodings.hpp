// SPDX-License-Identifier: MIT
// The byte encodings that the reports share: UTF-8 sequences and base64.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fanout_trace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 where the byte
// there starts none (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, a cut sequence).
std::size_t utf8_sequence(std::string_view bytes, std::size_t at);

// Whether all of the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// The bytes as a terminal may show them: well-formed UTF-8 as it is, and
// each control character (C0, DEL, C1) or byte of no UTF-8 sequence as
// \xNN, so that no byte of a user's argument acts on the terminal.
std::string terminal_safe(std::string_view bytes);

// The bytes in base64, padded with '='.
std::string base64(std::string_view bytes);

} // namespace fanout_trace
