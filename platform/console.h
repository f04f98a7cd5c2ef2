// What kestrix-update writes: in the terminal's own character set, the progress bar only on a real
// terminal, and nothing more to a standard output whose reader has gone.
#pragma once

#include <cstdio>
#include <string>

namespace platform {

// The character set that a locale name asks for ("zh_CN.GB18030" -> "GB18030"); "" when it names
// none.
std::string CodesetOfLocale(const char* locale);

struct TerminalSize {
    int columns = 80, rows = 24;
};

// The size of the terminal on standard error; 80 x 24 when it cannot be had.
TerminalSize ErrTerminalSize();

class CConsole {
  public:
    // One implementation per system: console_posix.cpp, console_win32.cpp.
    CConsole();
    ~CConsole();
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    // UTF-8 text as the terminal shows it: converted for a locale of another character set.
    std::string Local(const std::string& utf8) const;
    // 1 when standard error is a terminal (a console on Windows, not NUL or a file).
    int ErrIsTerminal() const { return m_errTerminal; }

    // One line (or more) to standard output, flushed. Once the reader has gone (a closed pipe),
    // nothing more is written; 0 from then on.
    int Out(const std::string& utf8);
    void Err(const std::string& utf8);

  private:
    void* m_iconv = nullptr; // iconv_t, or null when no conversion is needed
    int m_errTerminal = 0;
    int m_outGone = 0;
};

} // namespace platform
