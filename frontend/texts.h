// The one table of words in four languages, addressed by index, and the helpers around it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace texts {

constexpr uint16_t kLangSimplifiedChinese = 0x0804;
constexpr uint16_t kLangTraditionalChinese = 0x0404;
constexpr uint16_t kLangRussian = 0x0419;
constexpr uint16_t kLangEnglish = 0x0409;

// Every text a person reads, in one table of four languages. The window's own 22 come first, at
// fixed indices (entries marked unused are in the table only); "{}" in a text stands for a value,
// filled in order, "{0}", "{1}" for the values by their place.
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
    kTextReadFileError = 9,      // error box: file read error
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
    // ---- the window's and the page's further words
    kTextCloseQuestion,   // question box: closing during an update
    kTextAbout,           // system menu item and caption of the About box
    kTextAboutVersion,    // About box: {} the program's version
    kTextAboutImage,      // About box: {} the built-in image's database version
    kTextTooSmall,        // error box: the camera's memory is too small for the image (status 10)
    kTextStateRestart,    // state line after a success, until the camera has gone and come back
    kTextStateLastFailed, // state line after a failure, until a new update starts
    kTextSeveralCameras,  // error box: Update pressed with more than one camera connected
    kTextStateSeveral,    // state line: {} cameras are connected
    // ---- the page's own
    kPageConnect,
    kPageUnsupported,
    kPageInsecure,
    kPageChoose,
    kPageNoneChosen,
    kPageRetry,
    kPageDoNotUnplug,
    kPageNoAnswer,
    kPageAbout,
    kPageSaveLog,
    // ---- several cameras and the station
    kStationDevice,
    kStationSerial,
    kStationDeviceVersion,
    kStationDatabase,
    kStationTime,
    kStationResult,
    kStationStarting,
    kStationWaiting,
    kStationUpdating,
    kStationUpdated,
    kStationFailed,
    kStationStopped,
    kStationCamerasFound,
    kStationNoCamera,
    kStationNoneMatches,
    kStationStartLine,
    kStationPluggedIn,
    kStationEndLine,
    kStationCounts,
    kStationCompact,
    kStationNothingToList,
    kStationFoundOn,
    kStationSinceStart,
    kStationNotTaken,
    kStationNotStarted,  // result: no worker could be started
    kStationReplugged,   // result: the port opened on the camera's next plug
    kStationAlreadyDone, // after the device and serial: updated before the station's restart
    kStationToday,       // the station's totals: {} updated, {} failed
    kStationThisWeek,    // the station's totals: {} updated, {} failed
    kStationSinceDay,    // the station's totals: {} the first day, {} updated, {} failed
    // ---- why an update ended: where it was, as a sentence's object and (Of) as what it was of
    kWhereQuery,
    kWhereQueryOf,
    kWhereStart,
    kWhereStartOf,
    kWhereBlock,
    kWhereBlockOf,
    kWhereEot,
    kWhereEotOf,
    kWhereUpdate,
    kWhereUpdateOf,
    // ---- what happened
    kCauseCannotOpen,          // {} why
    kCauseNoData,              // {} where (of)
    kCauseNotWritten,          // {0} where, {1} why
    kCauseHungUp,              // {} where (during)
    kCauseNoReply,             // {0} where, {1} seconds
    kCauseAnswered,            // {0} where, {1} the byte
    kCauseAnsweredUnconfirmed, // {0} where, {1} the byte
    kCauseRefusedStart,
    kCauseCancelled,       // {} where
    kCauseRefusedTenTimes, // {} where
    kCauseRefusedTimes,    // {0} where, {1} how often
    kCauseBlockUnreadable, // {} the block
    kCauseImageUnreadable,
    kCauseImageTooLarge, // {0} the image's bytes, {1} the largest camera's
    kCauseNoCapacity,    // {} the capacity code
    kCauseCapacity,      // {0} the camera's bytes, {1} its capacity code, {2} the image's bytes
    kCauseVersionUnanswered,
    kCauseUnconfirmed,
    kCauseVersionDamaged,
    kCauseEchoed,
    kCauseVersionLate,
    kTextCount
};
// The window's own texts: 0 to 21.
constexpr int kWindowTextCount = 22;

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

// Text `index` in `langId` as UTF-8, its "{}" and "{N}" filled from `values` (a missing value
// as nothing).
std::string Format(uint16_t langId, int index, const std::vector<std::string>& values = {});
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
