// Device discovery by name: the prefix match, the number scan behind it, the remembered port and
// the probes, over a scripted list of devices; and the monitor's outputs over a sequence of scans.
#include "serial/discovery.h"

#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

using discovery::kNameChars;
using discovery::kNameOk;
using discovery::kNoDeviceSet;
using discovery::kNoMoreDevices;
using discovery::kNoName;
using discovery::kNoSuchClass;

// 37 UTF-16 units long. The other namespace-scope tables and the FullBuffer helpers build on this
// string during start-up, and objects in one source file are initialised top to bottom, so it has
// to stay above them.
const std::u16string kDesc = u"Talvor USB-Serial Communications Port";

// One scripted answer of the name source: the code it returns and, for kNameOk, the name it
// delivers. With another code the name is not handed over; the buffer gets an empty string
// instead.
struct Device {
    int code;
    std::u16string name;
};

Device Named(const std::u16string& name) {
    return {kNameOk, name};
}
Device Code(int code) {
    return {code, u""};
}

struct ScanCase {
    const char* label;
    std::vector<Device> devices; // index order; past the end the source says kNoMoreDevices
    // Start value of the port variable. A device whose number equals it is accepted without a
    // probe, so such a number is missing from expectProbes.
    int remembered;
    std::set<int> opens; // port numbers whose probe succeeds
    int expectFound;
    // In call order and including the probes that failed, so a row also fixes which number is
    // tried first.
    std::vector<int> expectProbes;
    // Value of the port variable after the scan. When nothing is found it must still equal
    // remembered: a failed probe of 8 with 2 remembered leaves 2.
    int expectPort;
    // Shows where the scan stopped: {0} means it ended at the first entry, while {0, 1} for a
    // single device means it went on and was told there are no more.
    std::vector<uint32_t> expectIndices; // the indices asked for, in order
};

// A failing row names itself instead of dumping its bytes.
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.label;
}

struct ScanResult {
    int found = -1;
    std::vector<int> probes;
    int port = -1;
    std::vector<uint32_t> indices;
    int cameras = -1;
};

// Copies a name into the buffer as the system would: terminated when it fits, else cut at the
// buffer's end with no terminator.
template <class Ch> void FillName(const std::u16string& name, Ch* buffer) {
    // The loop is bounded by kNameChars as well as by the name, so a name of exactly kNameChars
    // units fills the buffer and leaves i at the limit, where the terminator below is skipped.
    size_t i = 0;
    for (; i < name.size() && i < static_cast<size_t>(kNameChars); ++i)
        buffer[i] = Ch(name[i]);
    if (i < static_cast<size_t>(kNameChars)) buffer[i] = Ch(0);
}

// `count`: the cameras present are counted too.
template <class Ch> ScanResult RunScan(const ScanCase& c, bool count = false) {
    ScanResult r;
    std::atomic<int> port{c.remembered};
    discovery::NameSource<Ch> names = [&](uint32_t index, Ch* buffer) {
        r.indices.push_back(index);
        if (index >= c.devices.size()) {
            buffer[0] = Ch(0);
            return kNoMoreDevices;
        }
        const Device& d = c.devices[index];
        FillName(d.code == kNameOk ? d.name : std::u16string(), buffer);
        return d.code;
    };
    discovery::PortProbe probe = [&](int number) {
        r.probes.push_back(number);
        return c.opens.count(number) ? 1 : 0;
    };
    r.found = discovery::FindDevicePort<Ch>(names, probe, port, count ? &r.cameras : nullptr);
    r.port = port.load();
    return r;
}

class FindDevicePortTest : public ::testing::TestWithParam<ScanCase> {};

template <class Ch> void ExpectCase(const ScanCase& c, const char* width) {
    const ScanResult r = RunScan<Ch>(c);
    // Both widths run in the same test with the same row; the trace tells which of them a failed
    // expectation belongs to.
    SCOPED_TRACE(width);
    EXPECT_EQ(c.expectFound, r.found);
    EXPECT_EQ(c.expectProbes, r.probes);
    EXPECT_EQ(c.expectPort, r.port);
    EXPECT_EQ(c.expectIndices, r.indices);
}

// The same logic serves the UTF-16 names of Windows (wchar_t there) and char16_t natively.
TEST_P(FindDevicePortTest, ScansNamesAndProbes) {
    ExpectCase<char16_t>(GetParam(), "char16_t");
    ExpectCase<wchar_t>(GetParam(), "wchar_t");
}

std::u16string FullBufferName() {
    // No terminator: the last two units of the buffer are the digits.
    std::u16string name = kDesc + u" ";
    // The description and the space take 38 units and the digits 2, so the fill brings the total
    // to exactly kNameChars and FillName adds no terminator. The number scan has to stop at the
    // buffer's end and still yield 12.
    name.append(kNameChars - name.size() - 2, u'x');
    return name + u"12";
}

std::u16string FullBufferComName() {
    std::u16string name = kDesc + u" #2 ";
    // Here 41 units come before the fill and "(COM12)" takes 7, again giving exactly kNameChars.
    // The closing bracket is the last unit of the buffer, so the trailing form must be recognised
    // without a terminator behind it.
    name.append(kNameChars - name.size() - 7, u'x');
    return name + u"(COM12)";
}

// Columns follow the fields of ScanCase. The opens set often holds a number that must not be
// chosen, so that a wrong choice would succeed and be noticed: SecondDeviceOfAKind opens 2 and 7,
// yet only 7 may be probed. As a full trace, TwoNumbersNeitherOpens starts with 9 remembered,
// probes 3 and then 5 from "(COM3) #5", fails on both, asks for index 1, gets kNoMoreDevices and
// ends with found 0 and 9 still remembered.
const ScanCase kScanCases[] = {
    {"Com7", {Named(kDesc + u" (COM7)")}, 0, {7}, 1, {7}, 7, {0}},
    {"Com12", {Named(kDesc + u" (COM12)")}, 0, {12}, 1, {12}, 12, {0}},
    {"RememberedIsNotProbed", {Named(kDesc + u" (COM12)")}, 12, {}, 1, {}, 12, {0}},
    {"NewNumberReplacesRemembered", {Named(kDesc + u" (COM12)")}, 3, {12}, 1, {12}, 12, {0}},
    {"LowerCase", {Named(u"talvor usb-serial communications port (com3)")}, 0, {3}, 1, {3}, 3, {0}},
    {"UpperCase", {Named(u"TALVOR USB-SERIAL COMMUNICATIONS PORT (COM5)")}, 0, {5}, 1, {5}, 5, {0}},
    {"BareDescription", {Named(kDesc)}, 0, {1, 2, 3}, 0, {}, 0, {0, 1}},
    {"DigitsRightBehindDescription", {Named(kDesc + u"12")}, 0, {12}, 1, {12}, 12, {0}},
    {"LeadingZeros", {Named(kDesc + u" (COM007)")}, 0, {7}, 1, {7}, 7, {0}},
    {"TwoNumbersFirstOpens", {Named(kDesc + u" (COM3) #5")}, 0, {3, 5}, 1, {3}, 3, {0}},
    {"TwoNumbersSecondOpens", {Named(kDesc + u" (COM3) #5")}, 0, {5}, 1, {3, 5}, 5, {0}},
    {"TwoNumbersNeitherOpens", {Named(kDesc + u" (COM3) #5")}, 9, {}, 0, {3, 5}, 9, {0, 1}},
    {"SecondNumberRemembered", {Named(kDesc + u" (COM3) #5")}, 5, {}, 1, {3}, 5, {0}},
    {"ZeroIsNeverProbed", {Named(kDesc + u" (COM0)")}, 0, {0}, 0, {}, 0, {0, 1}},
    {"ZeroThenNumber", {Named(kDesc + u" (COM0) 4")}, 0, {4}, 1, {4}, 4, {0}},
    {"ProbeFailsNotRemembered", {Named(kDesc + u" (COM8)")}, 2, {}, 0, {8}, 2, {0, 1}},
    {"OtherDevicePassedOver",
     {Named(u"Communications Port (COM1)"), Named(kDesc + u" (COM4)")},
     0,
     {1, 4},
     1,
     {4},
     4,
     {0, 1}},
    {"DiffersInLastDescriptionChar",
     {Named(u"Talvor USB-Serial Communications Pork (COM5)")},
     0,
     {5},
     0,
     {},
     0,
     {0, 1}},
    {"ShorterThanDescription", {Named(u"Talvor USB"), Named(u"")}, 0, {}, 0, {}, 0, {0, 1, 2}},
    {"NonAsciiDigitIsNoDigit", {Named(kDesc + u" (COM\u0663)")}, 0, {3}, 0, {}, 0, {0, 1}},
    {"TwoDevicesFirstOpens",
     {Named(kDesc + u" (COM3)"), Named(kDesc + u" (COM5)")},
     5,
     {3},
     1,
     {3},
     3,
     {0}},
    {"TwoDevicesFirstFailsSecondRemembered",
     {Named(kDesc + u" (COM3)"), Named(kDesc + u" (COM5)")},
     5,
     {},
     1,
     {3},
     5,
     {0, 1}},
    {"TwoDevicesFirstRemembered",
     {Named(kDesc + u" (COM5)"), Named(kDesc + u" (COM3)")},
     5,
     {3},
     1,
     {},
     5,
     {0}},
    {"NoNameIsSkipped", {Code(kNoName), Named(kDesc + u" (COM6)")}, 0, {6}, 1, {6}, 6, {0, 1}},
    {"EndOfDevicesEndsScan",
     {Code(kNoMoreDevices), Named(kDesc + u" (COM6)")},
     0,
     {6},
     0,
     {},
     0,
     {0}},
    {"NoClassEndsScan", {Code(kNoSuchClass), Named(kDesc + u" (COM6)")}, 0, {6}, 0, {}, 0, {0}},
    {"NoDeviceSetEndsScan",
     {Named(u"Other"), Code(kNoDeviceSet), Named(kDesc + u" (COM6)")},
     0,
     {6},
     0,
     {},
     0,
     {0, 1}},
    {"NoDevices", {}, 4, {4}, 0, {}, 4, {0}},
    {"UnterminatedNameEndsAtBuffer", {Named(FullBufferName())}, 0, {12}, 1, {12}, 12, {0}},
    {"HugeNumberSaturates", {Named(kDesc + u" (COM99999999999)")}, 0, {}, 0, {INT_MAX}, 0, {0, 1}},
    // A second device of a kind: only the trailing "(COMn)" names its port.
    {"SecondDeviceOfAKind", {Named(kDesc + u" #2 (COM7)")}, 0, {2, 7}, 1, {7}, 7, {0}},
    {"SecondDeviceOtherNumberRemembered", {Named(kDesc + u" #2 (COM7)")}, 2, {7}, 1, {7}, 7, {0}},
    {"SecondDeviceItsPortRemembered", {Named(kDesc + u" #2 (COM7)")}, 7, {}, 1, {}, 7, {0}},
    {"SecondDevicePortDoesNotOpen", {Named(kDesc + u" #2 (COM7)")}, 0, {2}, 0, {7}, 0, {0, 1}},
    {"TrailingComLowerCase",
     {Named(u"talvor usb-serial communications port #3 (com12)")},
     0,
     {3, 12},
     1,
     {12},
     12,
     {0}},
    {"TrailingComZeroNamesNoPort", {Named(kDesc + u" #2 (COM0)")}, 0, {2}, 0, {}, 0, {0, 1}},
    {"DigitsRightBehindDescriptionThenCom", {Named(kDesc + u"2(COM9)")}, 0, {2, 9}, 1, {9}, 9, {0}},
    {"UnterminatedComNameEndsAtBuffer", {Named(FullBufferComName())}, 0, {2, 12}, 1, {12}, 12, {0}},
    {"HugeTrailingComSaturates",
     {Named(kDesc + u" #2 (COM99999999999)")},
     0,
     {2},
     0,
     {INT_MAX},
     0,
     {0, 1}},
    // Not a trailing "(COMn)": the numbers behind the description are tried in turn.
    {"TextAfterComName", {Named(kDesc + u" #2 (COM7) x")}, 0, {7}, 1, {2, 7}, 7, {0}},
    {"ComWithoutDigits", {Named(kDesc + u" #2 (COM)")}, 0, {2}, 1, {2}, 2, {0}},
    {"NotAComName", {Named(kDesc + u" #2 (LPT7)")}, 0, {7}, 1, {2, 7}, 7, {0}},
    {"TwoDevicesOfAKindFirstPortHeld",
     {Named(kDesc + u" (COM7)"), Named(kDesc + u" #2 (COM9)")},
     0,
     {2, 9},
     1,
     {7, 9},
     9,
     {0, 1}},
};

INSTANTIATE_TEST_SUITE_P(Names, FindDevicePortTest, ::testing::ValuesIn(kScanCases),
                         [](const ::testing::TestParamInfo<ScanCase>& info) {
                             // GoogleTest uses the label as part of the test name, so labels must
                             // be unique within the table and consist of letters, digits and
                             // underscores.
                             return std::string(info.param.label);
                         });

// Counting the cameras: every name is read and every matching one counted, while the probes stop
// at the camera taken, as without the count; nothing else is opened to count it.
struct CountCase {
    ScanCase scan; // its indices: all of them, to the end of the list
    int expectCameras;
};

TEST(FindDevicePortCountTest, CountsEveryCameraAndTakesTheFirstThatWillDo) {
    const CountCase cases[] = {
        {{"none", {}, 0, {}, 0, {}, 0, {0}}, 0},
        {{"one", {Named(kDesc + u" (COM7)")}, 0, {7}, 1, {7}, 7, {0, 1}}, 1},
        {{"two: the first taken, the second not probed",
          {Named(kDesc + u" (COM7)"), Named(kDesc + u" #2 (COM9)")},
          0,
          {7, 9},
          1,
          {7},
          7,
          {0, 1, 2}},
         2},
        {{"two: the first held by another program",
          {Named(kDesc + u" (COM7)"), Named(kDesc + u" #2 (COM9)")},
          0,
          {9},
          1,
          {7, 9},
          9,
          {0, 1, 2}},
         2},
        {{"two: neither opens",
          {Named(kDesc + u" (COM7)"), Named(kDesc + u" #2 (COM9)")},
          0,
          {},
          0,
          {7, 9},
          0,
          {0, 1, 2}},
         2},
        {{"a camera without a number still counts",
          {Named(kDesc), Named(kDesc + u" (COM4)")},
          0,
          {4},
          1,
          {4},
          4,
          {0, 1, 2}},
         2},
        {{"other devices and nameless ones do not count",
          {Named(u"Communications Port (COM1)"), Code(kNoName), Named(kDesc + u" (COM4)")},
          4,
          {1},
          1,
          {},
          4,
          {0, 1, 2, 3}},
         1},
        {{"the count ends where the list does",
          {Named(kDesc + u" (COM4)"), Code(kNoDeviceSet), Named(kDesc + u" (COM5)")},
          0,
          {4, 5},
          1,
          {4},
          4,
          {0, 1}},
         1},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.scan.label);
        const ScanResult r = RunScan<char16_t>(c.scan, true);
        EXPECT_EQ(c.scan.expectFound, r.found);
        EXPECT_EQ(c.scan.expectProbes, r.probes);
        EXPECT_EQ(c.scan.expectPort, r.port);
        EXPECT_EQ(c.scan.expectIndices, r.indices);
        EXPECT_EQ(c.expectCameras, r.cameras);
    }
}

TEST(MatchesDescriptionTest, ComparesExactlyTheFirst37Units) {
    // Pins the constant to the length of kDesc; the cut at 36 and the index 10 used below rely on
    // that text.
    EXPECT_EQ(37, discovery::kDescriptionLength);
    EXPECT_EQ(1, discovery::MatchesDescription((kDesc + u"anything").c_str()));
    EXPECT_EQ(1, discovery::MatchesDescription(kDesc.c_str()));
    // Ends in "Por", so the terminator sits where the last letter is compared and must count as a
    // difference.
    EXPECT_EQ(0, discovery::MatchesDescription(kDesc.substr(0, 36).c_str()));
    EXPECT_EQ(0, discovery::MatchesDescription(u""));
    // Only letters fold: a carriage return is not the '-' of "USB-Serial" (0x0D | 0x20 == '-').
    std::u16string carriageReturn = kDesc;
    carriageReturn[10] = u'\r';
    // Guards the premise of this check: if the description changed and index 10 were no longer the
    // hyphen, the replacement above would prove nothing about folding.
    ASSERT_EQ(u'-', kDesc[10]);
    EXPECT_EQ(0, discovery::MatchesDescription(carriageReturn.c_str()));
    // Every letter has its case swapped, so folding is exercised in both directions, and the wide
    // literal covers wchar_t as well.
    EXPECT_EQ(1, discovery::MatchesDescription(L"tALVOR usb-sERIAL cOMMUNICATIONS pORT"));
}

// The monitor over a sequence of scans: what it writes and what the connected flag says.
struct MonitorCase {
    const char* label;
    int initialConnected;
    std::vector<int> scans;                       // 1 found, 0 not
    // Holds the hook calls expected in each scan, an empty list meaning that neither hook runs.
    std::vector<std::vector<std::string>> writes; // per scan
    // Looked up with the same index as scans, so it needs one entry for each of them.
    std::vector<int> connectedAfter;              // per scan
};

class MonitorScanTest : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorScanTest, WritesStateAndBar) {
    const MonitorCase& c = GetParam();
    // Lives across the whole sequence: each scan starts from the flag the previous one left, which
    // is what makes the order of the scans matter.
    std::atomic<int> connected{c.initialConnected};
    std::vector<std::string> log;
    int finds = 0;
    int nextResult = 0;
    discovery::MonitorHooks hooks;
    // Reads nextResult by reference, so the loop sets the outcome of a scan just before running
    // it.
    hooks.findDevice = [&] {
        ++finds;
        return nextResult;
    };
    // The flag is recorded with each call: it must already hold the new state.
    hooks.onFound = [&] { log.push_back("found flag " + std::to_string(connected.load())); };
    hooks.onLost = [&] { log.push_back("lost flag " + std::to_string(connected.load())); };

    // Stops the test before the loop could index writes beyond its end.
    ASSERT_EQ(c.scans.size(), c.writes.size());
    for (size_t i = 0; i < c.scans.size(); ++i) {
        SCOPED_TRACE("scan " + std::to_string(i));
        // Cleared for each scan so the comparison sees only that scan's calls; finds is left
        // running on purpose for the check at the end of the loop.
        log.clear();
        nextResult = c.scans[i];
        discovery::MonitorScan(connected, hooks);
        EXPECT_EQ(c.writes[i], log);
        EXPECT_EQ(c.connectedAfter[i], connected.load());
        // The running total must grow by one per scan, so MonitorScan may neither skip the search
        // nor repeat it.
        EXPECT_EQ(static_cast<int>(i + 1), finds);
    }
}

// The digit is the flag as read inside the hook. Had the hook run before the flag was stored, the
// text would be "found flag 0" and the comparison would fail.
const std::vector<std::string> kShowConnected = {"found flag 1"};
const std::vector<std::string> kShowLost = {"lost flag 0"};
const std::vector<std::string> kNothing = {};

// The two hooks are not symmetrical. A found device is reported only when the flag changes from 0
// to 1, so scans 1, 1 give one call and then nothing; a missing device is reported on every scan,
// so 0, 0 gives two calls even though the flag was 0 already.
const MonitorCase kMonitorCases[] = {
    {"FoundFoundLostFoundAgain",
     0,
     {1, 1, 0, 1},
     {kShowConnected, kNothing, kShowLost, kShowConnected},
     {1, 1, 0, 1}},
    {"LostOnEveryCycle",
     0,
     {0, 0, 1, 1, 0, 0},
     {kShowLost, kShowLost, kShowConnected, kNothing, kShowLost, kShowLost},
     {0, 0, 1, 1, 0, 0}},
    {"AlreadyConnectedShowsNothing", 1, {1, 1}, {kNothing, kNothing}, {1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, MonitorScanTest, ::testing::ValuesIn(kMonitorCases),
                         [](const ::testing::TestParamInfo<MonitorCase>& info) {
                             // These labels also end up in test names and follow the same limits
                             // as those of the scan table.
                             return std::string(info.param.label);
                         });

} // namespace
