/*
 * Draws a block of lines and later overwrites it by moving the cursor up over it. Draw fits the
 * lines to the terminal, cuts each to the width and stores the width it took; the next Draw or
 * Erase turns those widths into the rows to go up. This holds only while the cursor stays where
 * Draw left it, so other output needs an Erase first.
 */
#include "station/live_board.h"

#include <cstdint>

namespace station {

namespace {

// Decodes the character at `at`; its byte length (1 for a stray byte, shown as one column).
size_t Next(const std::string& s, size_t at, uint32_t* cp) {
    const unsigned char lead = static_cast<unsigned char>(s[at]);
    size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    if (lead >= 0x80 && (lead & 0xC0) == 0x80) n = 1;
    // A sequence cut off by the end of the string counts as single bytes, so the loop below never
    // reads past the end.
    if (at + n > s.size()) n = 1;
    *cp = n == 1 ? uint32_t{lead} : (lead & (0xFFu >> (n + 1)));
    // Each further byte adds six bits: for C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives
    // U+00E9.
    for (size_t i = 1; i < n; ++i)
        *cp = (*cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
    return n;
}

int Columns(uint32_t cp) {
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
    return wide ? 2 : 1;
}

} // namespace

int DisplayWidth(const std::string& utf8) {
    int width = 0;
    for (size_t at = 0; at < utf8.size();) {
        uint32_t cp = 0;
        at += Next(utf8, at, &cp);
        width += Columns(cp);
    }
    return width;
}

std::string CutToWidth(const std::string& utf8, int columns) {
    int width = 0;
    size_t at = 0;
    while (at < utf8.size()) {
        uint32_t cp = 0;
        const size_t n = Next(utf8, at, &cp);
        // Tested before the character is taken: three wide characters cut to 5 columns leave two,
        // 4 columns wide, not half of the third.
        if (width + Columns(cp) > columns) break;
        width += Columns(cp);
        at += n;
    }
    return utf8.substr(0, at);
}

std::vector<std::string> FitView(const std::vector<BoardLine>& lines, const std::string& counts,
                                 platform::TerminalSize size) {
    // With 24 rows, 23 lines fit, because the newline after the last one puts the cursor on a row
    // of its own.
    const size_t room = size.rows > 1 ? size_t(size.rows - 1) : 1;
    std::vector<std::string> view;
    if (lines.size() <= room) {
        for (const BoardLine& line : lines)
            view.push_back(line.text);
        return view;
    }
    // The counts use one row of `room`; notable lines beyond the rest are left out, in the order
    // given.
    view.push_back(counts);
    for (const BoardLine& line : lines)
        if (line.notable && view.size() < room) view.push_back(line.text);
    return view;
}

std::string CLiveBoard::Back(platform::TerminalSize size) const {
    // A line drawn at a width that has since shrunk now takes more rows.
    int rows = 0;
    const int columns = size.columns > 0 ? size.columns : 1;
    for (int width : m_widths)
        rows += width <= columns ? 1 : (width + columns - 1) / columns;
    // Terminals take a count of 0 as 1, so with nothing drawn only the carriage return is sent.
    return rows > 0 ? "\r\x1b[" + std::to_string(rows) + "A" : std::string("\r");
}

void CLiveBoard::Draw(const std::vector<BoardLine>& lines, const std::string& counts) {
    Draw(lines, counts, platform::ErrTerminalSize());
}

void CLiveBoard::Draw(const std::vector<BoardLine>& lines, const std::string& counts,
                      platform::TerminalSize size) {
    // One column short of the width: a line that fills the last column wraps on some terminals.
    const int columns = size.columns > 1 ? size.columns - 1 : 1;
    // Must come before the clear below, as it reads the widths of the previous view.
    std::string text = Back(size);
    m_widths.clear();
    for (const std::string& line : FitView(lines, counts, size)) {
        const std::string cut = CutToWidth(line, columns);
        m_widths.push_back(DisplayWidth(cut));
        // Clears the rest of the row, where a longer old line would show through.
        text += cut + "\x1b[K\n";
    }
    text += "\x1b[J"; // what an earlier, longer view left below
    m_write(text);
}

void CLiveBoard::Erase() {
    Erase(platform::ErrTerminalSize());
}

void CLiveBoard::Erase(platform::TerminalSize size) {
    if (m_widths.empty()) return;
    m_write(Back(size) + "\x1b[J");
    // With no widths left, a second Erase writes nothing and the next Draw starts at the cursor's
    // row.
    m_widths.clear();
}

} // namespace station
