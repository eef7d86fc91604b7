// The program's charset: how message files, the URL, and the texts it shows
// and saves are written (charset=, --charset). The library converts between
// it and the wire's Windows-1251.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovetel/text_encoding.hpp"

namespace dovetel::front {

struct MessageEntry;

// "koi8-r", "utf-8", "none", or "locale": UTF-8 when the locale's character
// set (LC_ALL, LC_CTYPE, LANG) is UTF-8, KOI8-R otherwise. Letter case does
// not matter. Nothing for any other name.
std::optional<TextEncoding> parse_charset(std::string_view name);
inline constexpr char kCharsetNames[] = "koi8-r, utf-8, none or locale";

// What the environment's locale asks for, as charset=locale reads it.
TextEncoding locale_encoding();

// Why a text cannot go on the wire in `encoding`: "column 7: U+4E2D (...)
// has no Windows-1251 form" or "column 3: byte 0xFF is not UTF-8", the
// column counting characters from 1, a "$"-made line break as one.
// Nothing when it can go.
std::optional<std::string> unsendable(TextEncoding encoding, std::string_view text);

// Whether a text reads as UTF-8 with something beyond ASCII in it: every
// character well-formed (no overlong form, surrogate, value above U+10FFFF
// or cut sequence) and at least one of them not ASCII, whether or not
// Windows-1251 has it. Pure ASCII reads the same in every charset: false.
// Tells a UTF-8 file about to be sent as KOI8-R.
bool looks_like_utf8(std::string_view text);

// The length of the longest start of a text that is well-formed UTF-8, in
// the same sense (whether or not Windows-1251 has its characters): the
// whole length when all of it is, else the offset of the first byte that
// does not begin a well-formed character.
std::size_t utf8_prefix_length(std::string_view text);

// The length of a text on the wire: its characters in UTF-8, its bytes
// otherwise. The text must be sendable.
std::size_t wire_length(TextEncoding encoding, std::string_view text);

// The longest start of a text that takes at most `limit` bytes on the wire,
// ending after a whole character.
std::string_view wire_prefix(TextEncoding encoding, std::string_view text, std::size_t limit);

// A received text as the console shows it: a line break made of carriage
// return and line feed (a "$" in a message file) becomes a plain one.
std::string shown_text(std::string_view text);

}  // namespace dovetel::front
