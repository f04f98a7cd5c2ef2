// The text table and the small helpers around it. Stored as fixed UTF-16 slots so that a text
// can go straight to the wide Win32 calls without conversion or allocation.
#include "frontend/texts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace texts {
namespace {

// The default column: every language without a column of its own.
const char16_t kEnglish[kTextCount][kSlotUnits] = {
    u"USB drive setup",
    u"Exit",
    u"Update",
    u"USB state: connected!",
    u"USB state: disconnected!",
    u"Disconnected, Please check the connection!",
    u"Update",
    u"File Path",
    u"USB connect error, failed to update!\r\nPlease reconnect it.",
    u"Read file error, failed to update!",
    u"Upload file error, failed to update!",
    u"Upload file finish, update successful!Please reboot.",
    u"USB state: Searching...",
    u"Failed to install USB drive, Please try again.",
    u"Install the usb drive successful! ",
    u"USB raises an exception, the App will exit. ",
    u"Ready, Updating...",
    u"Network status: Connected, Download...",
    u"Network status: Can't connect to ftp",
    u"Network status: Faild to download data",
    u"Update succeed, Reboot it",
    u"",
};

// 0x0804
const char16_t kSimplifiedChinese[kTextCount][kSlotUnits] = {
    u"USB驱动安装",
    u"退出",
    u"升级",
    u"USB状态: 主机与电脑连接成功！",
    u"USB状态: 主机与电脑连接失败！",
    u"USB没连接\r\n请检查电子设备与电脑是不是连接正常！",
    u"数据更新",
    u"文件路径",
    u"USB连接出错，升级失败！\r\n请重新连接USB。",
    u"读取文件出错，升级失败！",
    u"文件上传出错，升级失败！",
    u"文件上传完成，升级成功！\r\n请重启设备。",
    u"USB状态: 正在搜索USB设备...",
    u"USB驱动安装失败，请重试！",
    u"USB驱动安装成功！",
    u"USB异常中断，程序将退出，请重新连接USB。",
    u"数据准备就绪，更新中...",
    u"网络状态：已连接到站点，正在下载数据...",
    u"网络状态：无法连接到站点",
    u"网络状态：数据下载失败",
    u"数据更新完成，请重启设备",
    u"",
};

// 0x0404
const char16_t kTraditionalChinese[kTextCount][kSlotUnits] = {
    u"USB驅動安裝",
    u"退出",
    u"升級",
    u"USB狀態: 主機與電腦連接成功！",
    u"USB狀態: 主機與電腦連接失敗！",
    u"USB沒連接\r\n請檢測電子設備與電腦是不是連接正常！",
    u"資料更新",
    u"文件路徑",
    u"USB連接出錯，升級失敗！\r\n請重新連接USB。",
    u"讀取文件出錯，升級失敗！",
    u"文件上傳出錯，升級失敗！",
    u"文件上傳完成，升級成功！\r\n請重啟設備。",
    u"USB狀態: 正在搜索USB設備...",
    u"USB驅動安裝失敗，請重試！",
    u"USB驅動安裝成功！",
    u"USB異常中斷，程式將退出，請重新連接USB。",
    u"資料準備就緒，更新中...",
    u"網路狀態：已連接到站點，正在下載數據...",
    u"網路狀態：無法連接到站點",
    u"網路狀態：資料下載失敗",
    u"資料更新成功，請重啟設備",
    u"",
};

// 0x0419; texts 0 and 14 stay partly English and text 17 keeps its typo, as shipped.
const char16_t kRussian[kTextCount][kRussianSlotUnits] = {
    u"USB drive setup",
    u"Выход",
    u"Обновить",
    u"USB-статус: подключено！",
    u"USB-статус: не подключено！",
    u"Нет подключения\r\nПожалуйста, проверьте соединение с компьютером.",
    u"Обновить",
    u"Расположение файла.",
    u"Ошибка подключения, не удалось обновить! \r\nПожалуйста, переподключите устройство.",
    u"Ошибка чтения файла, не удалось обновить.",
    u"Ошибка загрузки файла, не удалось обновить.",
    u"Обновление установлено! ",
    u"USB-статус: поиск USB-устройства…",
    u"Ошибка установки. Пожалуйста, повторите операцию.",
    u"Установка USB-drive прошла успешно.",
    u"Ошибка, выход из приложения… Пожалуйста, переподключите устройство.",
    u"Готов, обновление…",
    u"Статус ести: соединено, идет загрузка…",
    u"Статус сети: ошибка подключения к ftp…",
    u"Статус сети: Ошибка загрузки файла",
    u"Обновлено успешно. ",
    u"",
};

const char16_t* SlotOf(uint16_t langId, int index) {
    switch (langId) {
    case kLangSimplifiedChinese:
        return kSimplifiedChinese[index];
    case kLangTraditionalChinese:
        return kTraditionalChinese[index];
    case kLangRussian:
        return kRussian[index];
    default:
        return kEnglish[index];
    }
}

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

const char16_t* TextFor(uint16_t langId, int index) {
    if (index < 0 || index >= kTextCount) index = kTextEmpty;
    return SlotOf(langId, index);
}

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

void FormatVersionLine(unsigned value, uint32_t dbVersion, char* out, unsigned outLen) {
    if (out == nullptr || outLen == 0) return;
    char version[16];
    FormatDeviceVersion(value, version, sizeof version);
    // Shown signed on purpose: versions of 0x80000000 and up appear negative.
    const int db = static_cast<int>(static_cast<int32_t>(dbVersion));
    std::snprintf(out, outLen, "DEVICE VER:V%s | DB VER: %d", version, db);
    out[outLen - 1] = '\0';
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

} // namespace texts
