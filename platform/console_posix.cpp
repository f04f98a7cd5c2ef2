#include "platform/console.h"

#include <iconv.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

bool IsUtf8(const std::string& codeset) {
    std::string s;
    for (char c : codeset)
        if (c != '-' && c != '_')
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s.empty() || s == "utf8";
}

// The locale that decides the character set: LC_ALL, LC_CTYPE, LANG, the first one set.
const char* CtypeLocale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return nullptr;
}

} // namespace

CConsole::CConsole() {
    m_errTerminal = isatty(STDERR_FILENO) ? 1 : 0;
    // The locale's own name says which character set its terminal shows, whether or not the
    // system has that locale installed.
    const std::string codeset = CodesetOfLocale(CtypeLocale());
    if (!IsUtf8(codeset)) {
        const iconv_t cd = iconv_open((codeset + "//TRANSLIT").c_str(), "UTF-8");
        if (cd != reinterpret_cast<iconv_t>(-1)) m_iconv = cd;
    }
}

CConsole::~CConsole() {
    if (m_iconv) iconv_close(m_iconv);
}

std::string CConsole::Local(const std::string& utf8) const {
    if (!m_iconv) return utf8;
    const iconv_t cd = static_cast<iconv_t>(m_iconv);
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::vector<char> in(utf8.begin(), utf8.end());
    std::vector<char> out(utf8.size() * 4 + 16);
    char* src = in.data();
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    while (srcLeft > 0) {
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1)) break;
        if (errno != EILSEQ || dstLeft == 0) break;
        // A character the set has no form for, even approximately: a question mark instead.
        *dst++ = '?';
        --dstLeft;
        do {
            ++src;
            --srcLeft;
        } while (srcLeft > 0 && (static_cast<unsigned char>(*src) & 0xC0) == 0x80);
    }
    iconv(cd, nullptr, nullptr, &dst, &dstLeft);
    return std::string(out.data(), static_cast<size_t>(dst - out.data()));
}

TerminalSize ErrTerminalSize() {
    TerminalSize size;
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        size.columns = ws.ws_col;
        size.rows = ws.ws_row;
    }
    return size;
}

} // namespace platform
