// The text table, the language choice, the version line and the UTF-8 conversion.
#include "frontend/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using texts::TextFor;

// Copies the text into a string so that EXPECT_EQ compares characters; two char16_t pointers would
// be compared by address. A null pointer must not reach it, so the test that checks for null calls
// TextFor directly.
std::u16string Text(uint16_t langId, int index) {
    return TextFor(langId, index);
}

constexpr uint16_t kColumns[] = {texts::kLangEnglish, texts::kLangSimplifiedChinese,
                                 texts::kLangTraditionalChinese, texts::kLangRussian};

// Text 2 differs in every column, so it tells which column a language identifier chose.
struct LanguageCase {
    uint16_t langId;
    const char16_t* updateCaption;
};

TEST(TextTable, WholeLanguageIdentifierChoosesTheColumn) {
    // The low ten bits of an identifier are the language and the rest the sub-language. 0x0804,
    // 0x0404, 0x0C04, 0x1004 and 0x0004 all share the language 0x004, yet only the first two get a
    // Chinese column; likewise 0x0419 is Russian and 0x0819 falls back to English. Matching on the
    // language alone would fail here.
    const LanguageCase cases[] = {
        {0x0804, u"升级"},   {0x0404, u"升級"},   {0x0419, u"Обновить"},
        {0x0409, u"Update"}, {0x0C04, u"Update"}, // Chinese (Hong Kong)
        {0x1004, u"Update"},                      // Chinese (Singapore)
        {0x0004, u"Update"},                      // Chinese, no sub-language
        {0x0819, u"Update"},                      // Russian (Moldova)
        {0x0000, u"Update"}, {0x0407, u"Update"}, {0xFFFF, u"Update"},
    };
    for (const LanguageCase& c : cases) {
        // The trace prints the identifier in decimal: a failure for 0x0804 is reported as 2052.
        SCOPED_TRACE(c.langId);
        EXPECT_EQ(Text(c.langId, texts::kTextUpdate), c.updateCaption);
    }
}

// The user-interface font must be made for the script of the column its texts come from.
TEST(TextTable, UiFontCharsetFollowsTheColumn) {
    // The identifiers that fall back to English texts, such as 0x0C04 and 0x1004, must fall back
    // to the ANSI charset too, although they name Chinese.
    const struct {
        uint16_t langId;
        uint8_t charset;
    } cases[] = {
        {0x0804, texts::kCharsetGb2312}, {0x0404, texts::kCharsetChineseBig5},
        {0x0419, texts::kCharsetAnsi},   {0x0409, texts::kCharsetAnsi},
        {0x0C04, texts::kCharsetAnsi},   {0x1004, texts::kCharsetAnsi},
        {0x0004, texts::kCharsetAnsi},   {0x0000, texts::kCharsetAnsi},
        {0xFFFF, texts::kCharsetAnsi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.langId);
        EXPECT_EQ(c.charset, texts::UiFontCharset(c.langId));
    }
    // The loop compares the constants by name and would still pass if their values changed, so the
    // numbers themselves are pinned here.
    EXPECT_EQ(0, texts::kCharsetAnsi);
    EXPECT_EQ(134, texts::kCharsetGb2312);
    EXPECT_EQ(136, texts::kCharsetChineseBig5);
}

struct ExactCase {
    uint16_t langId;
    int index;
    const char16_t* text;
};

TEST(TextTable, TextsAreExact) {
    // The comparison is to the character, so trailing spaces count, and so does the difference
    // between three dots and the single ellipsis character. In the link error text the escape
    // \x000A ends at the P of "Please", which is no hexadecimal digit; before a letter from A to F
    // the literal would have to be split in two.
    const ExactCase cases[] = {
        {texts::kLangRussian, texts::kTextSetup, u"USB drive setup"},
        {texts::kLangRussian, texts::kTextExit, u"Выход"},
        {texts::kLangEnglish, texts::kTextExit, u"Exit"},
        {texts::kLangEnglish, texts::kTextBoxCaption, u"Update"},
        {texts::kLangEnglish, texts::kTextUploadFinished,
         u"Upload file finish, update successful!Please reboot."},
        {texts::kLangEnglish, texts::kTextLinkError,
         u"USB connect error, failed to update!\x000D\x000APlease reconnect it."},
        {texts::kLangEnglish, texts::kTextInstallSucceeded, u"Install the usb drive successful! "},
        {texts::kLangSimplifiedChinese, texts::kTextNoDevice,
         u"USB没连接\r\n请检查电子设备与电脑是不是连接正常！"},
        {texts::kLangTraditionalChinese, texts::kTextStatePreparing,
         u"網路狀態：已連接到站點，正在下載數據..."},
        {texts::kLangRussian, texts::kTextStatePreparing,
         u"Статус ести: соединено, идет загрузка…"},
        {texts::kLangRussian, texts::kTextStateDone, u"Обновлено успешно. "},
    };
    for (const ExactCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.langId << " #" << c.index);
        EXPECT_EQ(Text(c.langId, c.index), c.text);
    }
}

TEST(TextTable, LineBreaksAreCarriageReturnLineFeed) {
    const std::u16string text = Text(texts::kLangEnglish, texts::kTextLinkError);
    const size_t at = text.find(u'\r');
    // This has to stop the test: npos + 1 wraps round to 0, and the next check would then look at
    // the first character of the text.
    ASSERT_NE(at, std::u16string::npos);
    EXPECT_EQ(text[at + 1], u'\n');
    // A break stored as a backslash and a letter, instead of as control characters, would show up
    // here.
    EXPECT_EQ(text.find(u'\\'), std::u16string::npos);
}

TEST(TextTable, EmptyTextForIndex21AndOutOfRange) {
    // kTextCount is the first index past the end and -1 the last one before the start. INT_MIN and
    // INT_MAX catch a range check whose arithmetic overflows.
    const int indices[] = {texts::kTextEmpty, -1, texts::kTextCount, 1000, INT_MIN, INT_MAX};
    for (uint16_t langId : kColumns) {
        for (int index : indices) {
            SCOPED_TRACE(testing::Message() << langId << " #" << index);
            const char16_t* text = TextFor(langId, index);
            // The pointer is checked before it is read: out of range means a pointer to an empty
            // string, not null, so callers can use the result without a test of their own.
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text[0], u'\0');
        }
    }
}

// The values a text takes: each "{}" one more, each "{N}" the N-th; -1 for none.
int Placeholders(const std::string& text) {
    int sequential = 0, highest = -1;
    for (size_t i = text.find('{'); i != std::string::npos; i = text.find('{', i + 1)) {
        const size_t close = text.find('}', i);
        // An opening brace with no closing one counts as neither form. Anything but a number
        // between the braces makes std::stoi throw, which fails the test.
        if (close == i + 1)
            ++sequential;
        else if (close != std::string::npos)
            highest = std::max(highest, std::stoi(text.substr(i + 1, close - i - 1)));
    }
    // Both forms come down to the highest zero-based place, so they can be compared across
    // languages: "{} of {}" counts two and gives 1, and "{1}, {0}" gives 1 as well. If a text
    // mixes the forms, the count of "{}" decides.
    return sequential ? sequential - 1 : highest;
}

TEST(TextTable, EveryTextIsThereInEveryLanguageWithTheSameValues) {
    for (int index = 0; index < texts::kTextCount; ++index) {
        // English is the reference for the other columns. Searching the UTF-8 form for braces is
        // sound because no byte of a multi-byte character equals an ASCII one.
        const std::string english = texts::ToUtf8(TextFor(texts::kLangEnglish, index));
        for (uint16_t langId : kColumns) {
            SCOPED_TRACE(testing::Message() << langId << " #" << index);
            const std::string text = texts::ToUtf8(TextFor(langId, index));
            // Every text but the window's unused last one is filled in.
            EXPECT_EQ(text.empty(), index == texts::kTextEmpty);
            EXPECT_EQ(Placeholders(text), Placeholders(english)) << text;
        }
    }
}

// The window's own texts are those it has always shown: their longest ones are as long as ever.
TEST(TextTable, TheWindowsOwnTextsKeepTheirLengths) {
    const struct {
        uint16_t langId;
        // Counted in UTF-16 units, with a line break as two. The English link error text has 36 +
        // 2 + 20 = 58, and the simplified Chinese no-device text 6 + 2 + 18 = 26.
        size_t longest;
    } columns[] = {{texts::kLangEnglish, 58},
                   {texts::kLangSimplifiedChinese, 26},
                   {texts::kLangTraditionalChinese, 26},
                   {texts::kLangRussian, 81}};
    for (const auto& c : columns) {
        size_t longest = 0;
        // The loop ends at kWindowTextCount, so a longer text added after the window's own does
        // not disturb these numbers.
        for (int index = 0; index < texts::kWindowTextCount; ++index)
            longest = std::max(longest, Text(c.langId, index).size());
        EXPECT_EQ(longest, c.longest) << c.langId;
    }
}

TEST(TextTable, FormatFillsValuesInOrderOrByTheirPlace) {
    const struct {
        uint16_t langId;
        int index;
        // A placeholder without a value becomes empty, as in the case with only "3", which leaves
        // two spaces before "failed" and "stopped". Values beyond the last placeholder are
        // ignored.
        std::vector<std::string> values;
        const char* text;
    } cases[] = {
        {texts::kLangEnglish,
         texts::kStationCounts,
         {"3", "1", "0"},
         "3 updated, 1 failed, 0 stopped"},
        {texts::kLangEnglish,
         texts::kCauseRefusedTimes,
         {"block 2 of 9", "3"},
         "the camera refused block 2 of 9 3 times"},
        // The same values, in the order the language puts them.
        {texts::kLangSimplifiedChinese, texts::kCauseRefusedTimes, {"X", "3"}, "设备 3 次拒绝了X"},
        {texts::kLangEnglish, texts::kStationCounts, {"3"}, "3 updated,  failed,  stopped"},
        {texts::kLangEnglish, texts::kTextUpdate, {"unused"}, "Update"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts::Format(c.langId, c.index, c.values), c.text);
}

struct LocaleCase {
    const char* locale;
    uint16_t langId;
};

// The encoding after the dot plays no part. Chinese needs the territory CN or TW, so "zh", "zh_HK"
// and "zh_SG" give English, while Russian is taken with any territory here or none. Empty and null
// names give English as well.
const LocaleCase kLocaleCases[] = {
    {"zh_CN.UTF-8", 0x0804}, {"zh_CN", 0x0804},       {"zh_CN.GB18030", 0x0804},
    {"zh_TW.UTF-8", 0x0404}, {"zh_TW.Big5", 0x0404},  {"ru_RU.UTF-8", 0x0419},
    {"ru_UA.UTF-8", 0x0419}, {"ru", 0x0419},          {"ru_RU.KOI8-R", 0x0419},
    {"zh_HK.UTF-8", 0x0409}, {"zh_SG.UTF-8", 0x0409}, {"zh", 0x0409},
    {"C", 0x0409},           {"C.UTF-8", 0x0409},     {"POSIX", 0x0409},
    {"en_US.UTF-8", 0x0409}, {"de_DE.UTF-8", 0x0409}, {"", 0x0409},
    {nullptr, 0x0409},
};

TEST(LocaleMapping, LocaleNamesGiveLanguageIdentifiers) {
    for (const LocaleCase& c : kLocaleCases) {
        SCOPED_TRACE(c.locale ? c.locale : "(null)");
        EXPECT_EQ(texts::LangIdFromLocale(c.locale), c.langId);
    }
}

// Sets the three locale variables for one case and puts the old values back afterwards.
class LocaleEnvironment : public testing::Test {
  protected:
    // The position ties everything together: Put and both saved arrays use the same index, and the
    // test passes its values in this order.
    static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            const char* value = std::getenv(kNames[i]);
            // Unset and set-but-empty are different states of the environment, and the saved
            // string is empty for both, so this flag is what lets TearDown restore the right one.
            m_bWasSet[i] = value != nullptr;
            // The value is copied because the pointer from getenv may no longer be valid once
            // setenv or unsetenv has run.
            m_strSaved[i] = value ? value : "";
        }
    }
    // Runs after a failed assertion too, so later tests in the same process do not inherit a
    // case's locale.
    void TearDown() override {
        for (int i = 0; i < 3; ++i)
            Put(i, m_bWasSet[i] ? m_strSaved[i].c_str() : nullptr);
    }
    static void Put(int i, const char* value) {
        if (value)
            setenv(kNames[i], value, 1);
        else
            unsetenv(kNames[i]);
    }
    bool m_bWasSet[3] = {};
    std::string m_strSaved[3];
};

TEST_F(LocaleEnvironment, FirstSetAndNonEmptyVariableWins) {
    struct Case {
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        uint16_t langId;
    };
    // An empty variable is passed over like an unset one, but "C" is a value: it ends the search
    // and gives English even with Chinese in both variables after it.
    const Case cases[] = {
        {"ru_RU.UTF-8", "zh_CN.UTF-8", "zh_TW.UTF-8", 0x0419},
        {"", "zh_CN.UTF-8", "ru_RU.UTF-8", 0x0804},
        {nullptr, nullptr, "zh_TW.UTF-8", 0x0404},
        {"", "", "ru_UA.UTF-8", 0x0419},
        {"C", "zh_CN.UTF-8", "zh_CN.UTF-8", 0x0409},
        {nullptr, nullptr, nullptr, 0x0409},
        {"", "", "", 0x0409},
    };
    for (const Case& c : cases) {
        // All three are written for each case, null meaning unset, so nothing is left over from
        // the case before or from the user's own environment.
        Put(0, c.lcAll);
        Put(1, c.lcMessages);
        Put(2, c.lang);
        SCOPED_TRACE(testing::Message()
                     << (c.lcAll ? c.lcAll : "-") << " / " << (c.lcMessages ? c.lcMessages : "-")
                     << " / " << (c.lang ? c.lang : "-"));
        EXPECT_EQ(texts::LangIdFromEnvironment(), c.langId);
    }
}

TEST(VersionLine, FormatsMajorMinorAndSignedDatabaseVersion) {
    struct Case {
        unsigned value;
        uint32_t db;
        const char* version; // the device's version alone, as the summary table shows it
        const char* line;
    };
    // The major number is the high byte and the minor the low byte, padded to at least two digits:
    // 0x0A05 gives 10.05 and 0x02FF gives 2.255. 0x12345 is cut to 0x2345, which is 35 and 69. The
    // database version is printed as signed, so 0xFFFFFFFF shows as -1.
    const Case cases[] = {
        {0x0102, 20, "1.02", "DEVICE VER:V1.02 | DB VER: 20"},
        {0x0A05, 20, "10.05", "DEVICE VER:V10.05 | DB VER: 20"},
        {0x0000, 0, "0.00", "DEVICE VER:V0.00 | DB VER: 0"},
        {0x02FF, 7, "2.255", "DEVICE VER:V2.255 | DB VER: 7"},
        {0x12345, 1, "35.69", "DEVICE VER:V35.69 | DB VER: 1"}, // only the low 16 bits count
        {0x0205, 0x7FFFFFFF, "2.05", "DEVICE VER:V2.05 | DB VER: 2147483647"},
        {0x0205, 0x80000000, "2.05", "DEVICE VER:V2.05 | DB VER: -2147483648"},
        {0x0205, 0xFFFFFFFF, "2.05", "DEVICE VER:V2.05 | DB VER: -1"},
        {0xFFFF, 3, "255.255", "DEVICE VER:V255.255 | DB VER: 3"},
    };
    for (const Case& c : cases) {
        char line[64], version[16];
        texts::FormatVersionLine(c.value, c.db, line, sizeof line);
        EXPECT_STREQ(line, c.line);
        texts::FormatDeviceVersion(c.value, version, sizeof version);
        EXPECT_STREQ(version, c.version);
    }
}

TEST(VersionLine, AnUnansweredQuerySaysSoInTheOwnersLanguage) {
    const struct {
        uint16_t lang;
        uint32_t db;
        const char* line;
    } cases[] = {
        {texts::kLangEnglish, 20, "DEVICE VER: no answer (an older camera) | DB VER: 20"},
        {texts::kLangSimplifiedChinese, 20, "DEVICE VER: 无应答（较早的设备） | DB VER: 20"},
        {texts::kLangTraditionalChinese, 20, "DEVICE VER: 無回應（較舊的設備） | DB VER: 20"},
        // Longer than the answered line's buffer, and signed as that line shows it.
        {texts::kLangRussian, 0xFFFFFFFF, "DEVICE VER: нет ответа (старая камера) | DB VER: -1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(texts::UnansweredVersionLine(c.lang, c.db), c.line);
}

TEST(VersionLine, CutShortWithinTheBuffer) {
    char line[16];
    std::memset(line, 'x', sizeof line);
    // The limit includes the terminator: 12 leaves room for the 11 characters of "DEVICE VER:".
    // The array is larger than the limit, so a write past it would overwrite the 'x' at index 12.
    texts::FormatVersionLine(0x0102, 20, line, 12);
    EXPECT_STREQ(line, "DEVICE VER:");
    EXPECT_EQ(line[12], 'x');

    // The call above left a 'D' here. With a length of 0 not even a terminator may be written, so
    // the 'x' must survive.
    line[0] = 'x';
    texts::FormatVersionLine(0x0102, 20, line, 0);
    EXPECT_EQ(line[0], 'x');
    texts::FormatVersionLine(0x0102, 20, nullptr, 0);

    char version[4] = {'x', 'x', 'x', 'x'};
    texts::FormatDeviceVersion(0x0A05, version, 3);
    EXPECT_STREQ(version, "10");
    EXPECT_EQ(version[3], 'x');
    texts::FormatDeviceVersion(0x0A05, nullptr, 0);
}

struct Utf8Case {
    const char16_t* text;
    const char* utf8;
};

TEST(Utf8Conversion, ConvertsTextsAndSurrogates) {
    const Utf8Case cases[] = {
        {TextFor(texts::kLangSimplifiedChinese, texts::kTextNoDevice),
         "\x55\x53\x42\xE6\xB2\xA1\xE8\xBF\x9E\xE6\x8E\xA5\x0D\x0A\xE8\xAF\xB7\xE6\xA3\x80\xE6\x9F"
         "\xA5\xE7\x94\xB5\xE5\xAD\x90\xE8\xAE\xBE\xE5\xA4\x87\xE4\xB8\x8E\xE7\x94\xB5\xE8\x84\x91"
         "\xE6\x98\xAF\xE4\xB8\x8D\xE6\x98\xAF\xE8\xBF\x9E\xE6\x8E\xA5\xE6\xAD\xA3\xE5\xB8\xB8\xEF"
         "\xBC\x81"},
        {TextFor(texts::kLangRussian, texts::kTextExit),
         "\xD0\x92\xD1\x8B\xD1\x85\xD0\xBE\xD0\xB4"},
        {TextFor(texts::kLangRussian, texts::kTextStateSearching),
         "\x55\x53\x42\x2D\xD1\x81\xD1\x82\xD0\xB0\xD1\x82\xD1\x83\xD1\x81\x3A\x20\xD0\xBF\xD0\xBE"
         "\xD0\xB8\xD1\x81\xD0\xBA\x20\x55\x53\x42\x2D\xD1\x83\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0"
         "\xB9\xD1\x81\xD1\x82\xD0\xB2\xD0\xB0\xE2\x80\xA6"},
        {u"\U0001F600!", "\xF0\x9F\x98\x80!"}, // a surrogate pair is one character
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {u"a\xD800"
         "b",
         "a\xEF\xBF\xBD"
         "b"},                       // unpaired high surrogate
        {u"\xDC00", "\xEF\xBF\xBD"}, // unpaired low surrogate
        {u"\xD83D", "\xEF\xBF\xBD"}, // high surrogate at the end
        {u"\x7F\x80\x7FF\x800", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80"},
        {u"", ""},
        {nullptr, ""},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(texts::ToUtf8(c.text), c.utf8);
        char out[256];
        // The result is the length in bytes without the terminator. Each case goes through both
        // forms of ToUtf8, which must agree, for null input as well.
        EXPECT_EQ(texts::ToUtf8(c.text, out, sizeof out), static_cast<int>(std::strlen(c.utf8)));
        EXPECT_STREQ(out, c.utf8);
    }
}

TEST(Utf8Conversion, CutsShortOnlyBetweenCharacters) {
    struct Case {
        unsigned outLen;
        const char* kept;
    };
    // "退出" is two characters of three bytes each.
    const Case cases[] = {{1, ""},
                          {3, ""},
                          {4, "\xE9\x80\x80"},
                          {6, "\xE9\x80\x80"},
                          {7, "\xE9\x80\x80\xE5\x87\xBA"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outLen);
        char out[8];
        std::memset(out, 'x', sizeof out);
        // The result stays 6 however much was cut, so a caller can tell that the text was
        // shortened when the result is not less than outLen.
        EXPECT_EQ(
            texts::ToUtf8(TextFor(texts::kLangSimplifiedChinese, texts::kTextExit), out, c.outLen),
            6);
        EXPECT_STREQ(out, c.kept);
        // The largest outLen is 7, which keeps this index inside the 8-byte array.
        EXPECT_EQ(out[c.outLen], 'x');
    }
    // A character that does not fit is not skipped in favour of a shorter one after it.
    char out[5];
    // The full length is 1 + 3 + 1 = 5. After "a" one byte is free before the terminator: "b"
    // would fit, but the three-byte character ahead of it does not, and output ends there. The
    // literal is split because "b" would otherwise be read as part of the hexadecimal escape.
    EXPECT_EQ(texts::ToUtf8(u"a\x9000"
                            "b",
                            out, 3),
              5);
    EXPECT_STREQ(out, "a");
    // With no buffer and a length of 0 the call only measures.
    EXPECT_EQ(texts::ToUtf8(u"ab", nullptr, 0), 2);
}

} // namespace
