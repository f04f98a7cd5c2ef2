#include "platform/console.h"

#include <windows.h>

namespace platform {

CConsole::CConsole() {
    // The C runtime takes NUL for a terminal; the console itself tells.
    DWORD mode = 0;
    m_errTerminal = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ? 1 : 0;
    SetConsoleOutputCP(CP_UTF8);
}

// The console shows UTF-8 itself: no conversion is held.
CConsole::~CConsole() = default;

std::string CConsole::Local(const std::string& utf8) const {
    return utf8;
}

TerminalSize ErrTerminalSize() {
    TerminalSize size;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        size.columns = info.srWindow.Right - info.srWindow.Left + 1;
        size.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    }
    return size;
}

} // namespace platform
