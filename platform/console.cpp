#include "platform/console.h"

#include <cstring>

namespace platform {

std::string CodesetOfLocale(const char* locale) {
    if (locale == nullptr) return "";
    const char* dot = std::strchr(locale, '.');
    if (dot == nullptr) return "";
    std::string codeset(dot + 1);
    const size_t at = codeset.find('@');
    if (at != std::string::npos) codeset.resize(at);
    return codeset;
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

} // namespace platform
