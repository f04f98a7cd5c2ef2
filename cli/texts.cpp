#include "cli/texts.h"

#include "frontend/texts.h"

namespace cli {

std::string Text(uint16_t lang, int index) {
    // Message box texts break lines with CR LF; a terminal wants LF.
    std::string line;
    for (char c : texts::ToUtf8(texts::TextFor(lang, index)))
        if (c != '\r') line += c;
    return line + "\n";
}

std::string FirstLine(const std::string& text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

} // namespace cli
