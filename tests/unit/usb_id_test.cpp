// USB ids as text, which --match and the sysfs finder read alike.
#include <gtest/gtest.h>

#include <string>

#include "serial/usb_id.h"

namespace {

// Feeds a table of texts to usbid::Parse twice, once collecting both halves and once without, and
// expects the same verdict each time.
TEST(UsbId, FourHexDigitsEachSideOfTheColonAndNothingElse) {
    struct Case {
        const char* text;
        int ok;
        // The halves come back as typed: "A0f1" stays "A0f1", with no change of case.
        const char* vid;
        const char* pid;
    } cases[] = {
        {"1209:0001", 1, "1209", "0001"},
        {"1209:A0f1", 1, "1209", "A0f1"},
        {"abcd:EF01", 1, "abcd", "EF01"},
        {"1209:00001", 0, "", ""},
        {"209:0001", 0, "", ""},
        {"ZZZZ:0001", 0, "", ""},
        {"1209:", 0, "", ""},
        {":0001", 0, "", ""},
        {"12090001", 0, "", ""},
        {"1209:0001:0002", 0, "", ""},
        {"1209 :0001", 0, "", ""},
        {"Dash Camera:1", 0, "", ""},
        {"", 0, "", ""},
        {"0x12:0001", 0, "", ""},
    };
    for (const Case& c : cases) {
        // Fresh strings for each row, so a rejected text such as "1209:" must leave both empty.
        std::string vid = "", pid = "";
        EXPECT_EQ(usbid::Parse(c.text, &vid, &pid), c.ok) << c.text;
        EXPECT_EQ(vid, c.vid) << c.text;
        EXPECT_EQ(pid, c.pid) << c.text;
        EXPECT_EQ(usbid::Parse(c.text), c.ok) << c.text << ": without the halves";
    }
}

} // namespace
