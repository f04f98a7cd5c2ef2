// The four-language text table: 22 texts, addressed by index.
#pragma once

#include <cstdint>
#include <string>

namespace texts {

constexpr int kTextCount = 22;
constexpr uint16_t kLangSimplifiedChinese = 0x0804;
constexpr uint16_t kLangTraditionalChinese = 0x0404;
constexpr uint16_t kLangRussian = 0x0419;
constexpr uint16_t kLangEnglish = 0x0409;

// Code units per slot, terminator included; Russian texts run longer.
constexpr int kSlotUnits = 64;
constexpr int kRussianSlotUnits = 256;

// Where each text is used; the indices are fixed, entries marked unused are in the table only.
enum TextIndex : int {
    kTextSetup = 0,              // IDC_SETUP caption
    kTextExit = 1,               // IDCANCEL caption
    kTextUpdate = 2,             // IDC_UPDATE caption
    kTextStateConnected = 3,     // state line: device found
    kTextStateDisconnected = 4,  // state line: device not found
    kTextNoDevice = 5,           // error box: update pressed with no device
    kTextBoxCaption = 6,         // caption of every message box
    kTextFilePath = 7,           // IDC_FILE caption
    kTextLinkError = 8,          // error box: link error
    kTextReadFileError = 9,      // error box: file read error, image too large
    kTextUploadError = 10,       // error box: refused
    kTextUploadFinished = 11,    // warning box: done
    kTextStateSearching = 12,    // state line at start
    kTextExtractFailed = 13,     // error box: writing out the image failed
    kTextInstallSucceeded = 14,  // unused
    kTextUsbException = 15,      // unused
    kTextStateUpdating = 16,     // state line: transfer starting
    kTextStatePreparing = 17,    // state line: image written out
    kTextNetNoConnect = 18,      // unused
    kTextNetDownloadFailed = 19, // unused
    kTextStateDone = 20,         // state line: done
    kTextEmpty = 21,             // unused, empty in every column
};

// The zero-terminated UTF-16 text at `index` in the column that `langId` selects (a whole 16-bit
// language identifier; any other than the three above selects English). Valid for the process's
// life. An index outside 0..kTextCount-1 gives the empty text.
const char16_t* TextFor(uint16_t langId, int index);

// Character sets of the user-interface font, with the values of the Win32 constants ANSI_CHARSET,
// GB2312_CHARSET and CHINESEBIG5_CHARSET.
constexpr uint8_t kCharsetAnsi = 0;
constexpr uint8_t kCharsetGb2312 = 134;
constexpr uint8_t kCharsetChineseBig5 = 136;

// The character set to create the user-interface font with for `langId`: a font asked for in the
// ANSI set draws no Chinese character unless the system associates a font of its own with it.
uint8_t UiFontCharset(uint16_t langId);

// The language identifier a POSIX locale name stands for ("zh_CN.UTF-8" -> 0x0804, ...); English
// for anything else, null and empty included.
uint16_t LangIdFromLocale(const char* locale);

// The language of this process from LC_ALL, LC_MESSAGES, LANG (first one set and not empty).
uint16_t LangIdFromEnvironment();
// The user's language: the system's default language on Windows, the environment's elsewhere.
uint16_t UserLanguage();

// Text `index` in `langId` as UTF-8 for a terminal: LF line ends and a final newline.
std::string TerminalText(uint16_t langId, int index);
// The first line of `text`, without its newline.
std::string FirstLine(const std::string& text);

// The version line: "DEVICE VER:V%d.%02d | DB VER: %d" from a status-9 value and a database
// version. Always zero-terminated when outLen > 0; cut short when it does not fit.
void FormatVersionLine(unsigned value, uint32_t dbVersion, char* out, unsigned outLen);
// The device's version alone, as the version line shows it after its "V": "%d.%02d" ("2.05").
// Zero-terminated and cut short as FormatVersionLine.
void FormatDeviceVersion(unsigned value, char* out, unsigned outLen);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Writes at most outLen - 1 bytes, never
// splitting a character, and a terminator when outLen > 0. Returns the byte length of the whole
// conversion, so a result >= outLen means the text was cut short. Null text converts as empty.
int ToUtf8(const char16_t* text, char* out, unsigned outLen);
std::string ToUtf8(const char16_t* text);

} // namespace texts
