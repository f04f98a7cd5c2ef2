// The helpers around the table of words (words.cpp): the language choice, filling in values, the
// version line and the UTF-8 conversion.
#include "frontend/texts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace texts {
namespace {

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The end of a locale name's language or territory: "_" starts the territory, "." the codeset,
// "@" the modifier.
bool IsLocaleFieldEnd(char c) {
    return c == '\0' || c == '_' || c == '.' || c == '@';
}

// True when `locale` is `language`, optionally followed by a territory, codeset or modifier.
bool HasLanguage(const char* locale, const char* language) {
    return StartsWith(locale, language) && IsLocaleFieldEnd(locale[std::strlen(language)]);
}

// True when `locale` is exactly `language`_`territory`, optionally with codeset or modifier.
bool HasTerritory(const char* locale, const char* language, const char* territory) {
    if (!HasLanguage(locale, language)) return false;
    const char* rest = locale + std::strlen(language);
    if (*rest != '_') return false;
    ++rest;
    return StartsWith(rest, territory) && IsLocaleFieldEnd(rest[std::strlen(territory)]);
}

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Reads one code point at `text`, advancing past it; unpaired surrogates read as U+FFFD.
char32_t NextCodePoint(const char16_t*& text) {
    char32_t unit = *text++;
    if (IsHighSurrogate(unit) && IsLowSurrogate(*text)) {
        char32_t low = *text++;
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) return kReplacement;
    return unit;
}

// Encodes `cp` into `bytes`, returning the byte count (1 to 4).
unsigned EncodeUtf8(char32_t cp, unsigned char* bytes) {
    if (cp < 0x80) {
        bytes[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

} // namespace

uint8_t UiFontCharset(uint16_t langId) {
    if (langId == kLangSimplifiedChinese) return kCharsetGb2312;
    if (langId == kLangTraditionalChinese) return kCharsetChineseBig5;
    return kCharsetAnsi;
}

uint16_t LangIdFromLocale(const char* locale) {
    if (locale == nullptr) return kLangEnglish;
    if (HasTerritory(locale, "zh", "CN")) return kLangSimplifiedChinese;
    if (HasTerritory(locale, "zh", "TW")) return kLangTraditionalChinese;
    if (HasLanguage(locale, "ru")) return kLangRussian;
    return kLangEnglish;
}

uint16_t LangIdFromEnvironment() {
    static const char* const kVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : kVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return LangIdFromLocale(value);
    }
    return kLangEnglish;
}

void FormatDeviceVersion(unsigned value, char* out, unsigned outLen) {
    if (out == nullptr || outLen == 0) return;
    const int major = static_cast<int>((value >> 8) & 0xFF);
    const int minor = static_cast<int>(value & 0xFF);
    std::snprintf(out, outLen, "%d.%02d", major, minor);
    out[outLen - 1] = '\0'; // some C runtimes leave a cut-short text unterminated
}

namespace {

// The version line around the device's part as it is shown ("V2.05").
void FormatLine(const char* device, uint32_t dbVersion, char* out, unsigned outLen) {
    // Shown signed on purpose: versions of 0x80000000 and up appear negative.
    const int32_t db = static_cast<int32_t>(dbVersion);
    std::snprintf(out, outLen, "DEVICE VER:%s | DB VER: %d", device, static_cast<int>(db));
    out[outLen - 1] = '\0';
}

} // namespace

void FormatVersionLine(unsigned value, uint32_t dbVersion, char* out, unsigned outLen) {
    if (out == nullptr || outLen == 0) return;
    char version[16] = "V";
    FormatDeviceVersion(value, version + 1, sizeof version - 1);
    FormatLine(version, dbVersion, out, outLen);
}

std::string UnansweredVersionLine(uint16_t langId, uint32_t dbVersion) {
    char line[128]; // the longest language's words with room to spare
    FormatLine((" " + Format(langId, kPageNoAnswer)).c_str(), dbVersion, line, sizeof line);
    return line;
}

int ToUtf8(const char16_t* text, char* out, unsigned outLen) {
    unsigned total = 0;
    unsigned written = 0;
    bool full = (out == nullptr || outLen == 0);
    while (text != nullptr && *text != 0) {
        unsigned char bytes[4];
        const unsigned n = EncodeUtf8(NextCodePoint(text), bytes);
        // Once one character does not fit, none after it is written either.
        if (!full && written + n < outLen) {
            std::memcpy(out + written, bytes, n);
            written += n;
        } else {
            full = true;
        }
        total += n;
    }
    if (out != nullptr && outLen > 0) out[written] = '\0';
    return static_cast<int>(total);
}

std::string ToUtf8(const char16_t* text) {
    std::string result;
    while (text != nullptr && *text != 0) {
        unsigned char bytes[4];
        const unsigned n = EncodeUtf8(NextCodePoint(text), bytes);
        result.append(reinterpret_cast<const char*>(bytes), n);
    }
    return result;
}

uint16_t UserLanguage() {
#ifdef _WIN32
    return GetSystemDefaultLangID();
#else
    return LangIdFromEnvironment();
#endif
}

std::string TerminalText(uint16_t langId, int index) {
    // Message box texts break lines with CR LF; a terminal wants LF.
    std::string line;
    for (char c : ToUtf8(TextFor(langId, index)))
        if (c != '\r') line += c;
    return line + "\n";
}

std::string FirstLine(const std::string& text) {
    const size_t nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

std::string Format(uint16_t langId, int index, const std::vector<std::string>& values) {
    const std::string text = ToUtf8(TextFor(langId, index));
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        const std::string inside =
            close == std::string::npos ? "" : text.substr(i + 1, close - i - 1);
        const bool numbered = !inside.empty() && inside.size() <= 2 &&
                              inside.find_first_not_of("0123456789") == std::string::npos;
        if (close == std::string::npos || (!inside.empty() && !numbered)) {
            out += text[i];
            continue;
        }
        const size_t which = numbered ? std::stoul(inside) : next++;
        if (which < values.size()) out += values[which];
        i = close;
    }
    return out;
}

} // namespace texts
