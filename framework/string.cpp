#include "framework/string.h"

#include <windows.h>

CString WindowText(const std::string& utf8) {
    std::string lines;
    for (char c : utf8) {
        if (c == '\n' && (lines.empty() || lines.back() != '\r')) lines += '\r';
        lines += c;
    }
    const int length = static_cast<int>(lines.size());
    const int wide = MultiByteToWideChar(CP_UTF8, 0, lines.data(), length, nullptr, 0);
    if (wide <= 0) return CString();
    CString text(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, lines.data(), length, &text[0], wide);
    return text;
}
