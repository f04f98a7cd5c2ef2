// The one reaction of every front end to each status: the bar, the button, the state line, the
// box, the end of the update, the exit status and the version line.
#include "frontend/status_view.h"
#include "frontend/texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using frontend::kUnchanged;
using frontend::StatusView;
using frontend::ViewOfStatus;

constexpr int kNone = kUnchanged;
constexpr int kError = outcome::kErrorBox;
constexpr int kWarning = outcome::kWarningBox;

// The indices are written out, not taken from the text table's names, so that a renumbered row
// shows here.
struct ViewCase {
    const char* what;
    int code;
    unsigned value;
    int progress;
    bool buttonBack;
    int stateText;
    int boxText;
    int box;
    bool ends;
    int exitCode;
};

TEST(StatusView, EachStatusShowsItsRow) {
    const ViewCase cases[] = {
        {"failed: the bar back to 0, the update goes on", 1, 0, 0, false, kNone, kNone, 0, false,
         1},
        {"progress moves the bar", 2, 37, 37, false, kNone, kNone, 0, false, 0},
        {"progress at the start", 2, 0, 0, false, kNone, kNone, 0, false, 0},
        {"progress at the end", 2, 100, 100, false, kNone, kNone, 0, false, 0},
        {"progress past the end stops at a full bar", 2, 250, 100, false, kNone, kNone, 0, false,
         0},
        {"done: full bar, state line, warning box", 3, 0, 100, true, 20, 11, kWarning, true, 0},
        {"link error", 4, 0, 0, true, kNone, 8, kError, true, 4},
        {"file error", 5, 0, 0, true, kNone, 9, kError, true, 5},
        {"refused", 7, 0, 0, true, kNone, 10, kError, true, 7},
        {"too large: a text of its own", 10, 0, 0, true, kNone, texts::kTextTooSmall, kError, true,
         10},
        {"a value beside an ending status changes nothing", 4, 77, 0, true, kNone, 8, kError, true,
         4},
        {"not a status: 0", 0, 5, kNone, false, kNone, kNone, 0, false, 0},
        {"not a status: 6", 6, 5, kNone, false, kNone, kNone, 0, false, 0},
        {"not a status: 8", 8, 5, kNone, false, kNone, kNone, 0, false, 0},
        {"not a status: negative", -3, 5, kNone, false, kNone, kNone, 0, false, 0},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.what);
        const StatusView view = ViewOfStatus(c.code, c.value);
        EXPECT_EQ(view.progress, c.progress);
        EXPECT_EQ(view.buttonBack, c.buttonBack);
        EXPECT_EQ(view.stateText, c.stateText);
        EXPECT_EQ(view.boxText, c.boxText);
        EXPECT_EQ(static_cast<int>(view.box), c.box);
        EXPECT_EQ(view.ends, c.ends);
        EXPECT_EQ(view.exitCode, c.exitCode);
        // Trying again is offered after a failure, but never to a camera too small for the image.
        EXPECT_EQ(view.retry, c.box == kError && c.code != kStatusTooLarge);
        EXPECT_STREQ(view.versionLine, "") << "only status 9 has a version line";
    }
}

struct VersionCase {
    const char* what;
    unsigned value;
    bool dbRead;
    uint32_t dbVersion;
    const char* line;
};

TEST(StatusView, TheDeviceVersionFillsTheVersionLineAndEndsNothing) {
    const VersionCase cases[] = {
        {"read", 0x0205, true, 1234, "DEVICE VER:V2.05 | DB VER: 1234"},
        {"database version 0", 0x0A00, true, 0, "DEVICE VER:V10.00 | DB VER: 0"},
        {"shown signed", 0x0102, true, 0xFFFFFFFFu, "DEVICE VER:V1.02 | DB VER: -1"},
        {"not read: 0", 0x0205, false, 0, "DEVICE VER:V2.05 | DB VER: 0"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.what);
        const StatusView view = ViewOfStatus(9, c.value, c.dbRead ? &c.dbVersion : nullptr);
        EXPECT_STREQ(view.versionLine, c.line);
        EXPECT_FALSE(view.ends) << "the worker goes on after the version";
        EXPECT_EQ(view.exitCode, 0);
        EXPECT_EQ(view.stateText, kNone);
        if (c.dbRead) {
            EXPECT_EQ(view.progress, kNone);
            EXPECT_FALSE(view.buttonBack);
            EXPECT_EQ(view.boxText, kNone);
            EXPECT_EQ(view.box, outcome::kNoBox);
        } else {
            // The file read error, shown as it is but without ending the update.
            EXPECT_EQ(view.progress, 0);
            EXPECT_TRUE(view.buttonBack);
            EXPECT_EQ(view.boxText, 9);
            EXPECT_EQ(view.box, outcome::kErrorBox);
        }
    }
}

TEST(StatusView, TheVersionLineFitsTheLongestValues) {
    const uint32_t db = 0x7FFFFFFF;
    const StatusView view = ViewOfStatus(9, 0xFFFF, &db);
    EXPECT_EQ(std::string(view.versionLine), "DEVICE VER:V255.255 | DB VER: 2147483647");
}

} // namespace
