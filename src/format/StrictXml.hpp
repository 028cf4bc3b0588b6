// What XML tools other than this product's own reader accept, by the
// productions of XML 1.0: its reader takes back names and texts that
// others refuse, and unpacking notes those (packed/UnpackNotes).
#pragma once

#include <string_view>

namespace QVPack {

// Whether `name` is UTF-8 that matches the Name production: a
// NameStartChar, then NameChars.
bool isXmlName(std::string_view name);

// Whether `text` is UTF-8 of characters that match the Char production:
// no control character but tab, line feed and carriage return, no
// surrogate, U+FFFE or U+FFFF.
bool isXmlText(std::string_view text);

}  // namespace QVPack
