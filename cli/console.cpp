#include "cli/console.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>
#include <unistd.h>
#endif

namespace cli {

namespace {

#ifndef _WIN32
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
#endif

} // namespace

std::string CodesetOfLocale(const char* locale) {
    if (locale == nullptr) return "";
    const char* dot = std::strchr(locale, '.');
    if (dot == nullptr) return "";
    std::string codeset(dot + 1);
    const size_t at = codeset.find('@');
    if (at != std::string::npos) codeset.resize(at);
    return codeset;
}

CConsole::CConsole() {
#ifdef _WIN32
    // The C runtime takes NUL for a terminal; the console itself tells.
    DWORD mode = 0;
    m_errTerminal = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ? 1 : 0;
    SetConsoleOutputCP(CP_UTF8);
#else
    m_errTerminal = isatty(STDERR_FILENO) ? 1 : 0;
    // The locale's own name says which character set its terminal shows, whether or not the
    // system has that locale installed.
    const std::string codeset = CodesetOfLocale(CtypeLocale());
    if (!IsUtf8(codeset)) {
        const iconv_t cd = iconv_open((codeset + "//TRANSLIT").c_str(), "UTF-8");
        if (cd != reinterpret_cast<iconv_t>(-1)) m_iconv = cd;
    }
#endif
}

CConsole::~CConsole() {
#ifndef _WIN32
    if (m_iconv) iconv_close(static_cast<iconv_t>(m_iconv));
#endif
}

std::string CConsole::Local(const std::string& utf8) const {
#ifdef _WIN32
    return utf8;
#else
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
#endif
}

int CConsole::Out(const std::string& utf8) {
    if (m_outGone) return 0;
    const std::string text = Local(utf8);
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        // The reader has gone: the update goes on, and says how it ended in the exit status.
        m_outGone = 1;
        std::clearerr(stdout);
        return 0;
    }
    return 1;
}

void CConsole::Err(const std::string& utf8) {
    const std::string text = Local(utf8);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

} // namespace cli
