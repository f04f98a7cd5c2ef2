/*
 * Walks a string one UTF-8 sequence at a time, copying valid characters byte for byte and writing
 * '?' for the rest.
 */
#include "serial/device_text.h"

#include <cstdint>

namespace devicetext {
namespace {

// The length of the valid UTF-8 sequence at `at` and its code point, or 0 when there is none.
size_t SequenceAt(const std::string& s, size_t at, uint32_t* cp) {
    const unsigned char lead = static_cast<unsigned char>(s[at]);
    size_t length;
    uint32_t min;
    if (lead < 0x80) {
        *cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        min = 0x80;
        *cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        min = 0x800;
        *cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        min = 0x10000;
        *cp = lead & 0x07;
    } else {
        return 0;
    }
    // Tested before the continuation bytes are read, so a sequence cut off by the string's end
    // counts as invalid.
    if (at + length > s.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[at + i]);
        if ((c & 0xC0) != 0x80) return 0;
        *cp = (*cp << 6) | (c & 0x3F);
    }
    // The minimum catches overlong forms: C0 80 decodes to 0, below 0x80.
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
    return length;
}

bool IsControl(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

} // namespace

std::string Shown(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t length = SequenceAt(text, at, &cp);
        if (length == 0 || IsControl(cp)) {
            shown += '?';
            // An invalid sequence skips one byte, so the next is decoded afresh: E2 41 gives "?A".
            // A control character is skipped whole: C2 85 gives one '?'.
            at += length == 0 ? 1 : length;
            continue;
        }
        shown.append(text, at, length);
        at += length;
    }
    return shown;
}

} // namespace devicetext
