// kestrix-update as a user runs it: arguments, messages, events and exit codes, against the
// simulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "build_info.h"
#include "cli/options.h"
#include "engine_support.h"
#include "res/embedded_image.h"
#include "tests/unit/cli_support.h"

namespace {

using namespace enginetest;

using clitest::ReadFile;
using clitest::RunCli;
using clitest::RunResult;

// Calls the parser in this process, with no child and no device. Each case gets a fresh Options,
// so nothing set by one row can leak into the next.
TEST(CliOptions, ParseAndRefuse) {
    struct Case {
        std::vector<std::string> args;
        // Compared directly with the parser's return value: 1 for an accepted command line, 0 for
        // a refused one.
        int ok;
        std::string port, image;
        bool events;
    } cases[] = {
        {{"--port", "/dev/ttyACM0"}, 1, "/dev/ttyACM0", "", false},
        {{"--port=COM7", "--image", "a.bin", "--events"}, 1, "COM7", "a.bin", true},
        {{"--port"}, 0, "", "", false},
        {{"--port="}, 0, "", "", false},
        {{"--bogus"}, 0, "", "", false},
        {{"extra"}, 0, "", "", false},
    };
    for (const Case& c : cases) {
        cli::Options o;
        std::string error;
        EXPECT_EQ(cli::ParseOptions(c.args, &o, &error), c.ok) << c.args[0];
        if (!c.ok) {
            // A refusal has to come with a message, whose wording is left to the next test. The
            // options of a refused line are not looked at, so nothing here fixes what they hold.
            EXPECT_FALSE(error.empty());
            continue;
        }
        // An empty port in the table stands for an empty list, not for a list holding one empty
        // name. The two accepted rows give the value as a separate word and after '=', and both
        // must end up the same way.
        EXPECT_EQ(o.ports,
                  c.port.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.port});
        EXPECT_EQ(o.image, c.image);
        EXPECT_EQ(o.events, c.events);
    }
}

// Each refused combination says its own line; of several, the first in the command line's own
// order (unknown or valueless arguments, then values, then combinations) is said.
TEST(CliOptions, EachRefusalSaysWhy) {
    // The order of refusals is tested by rows with more than one mistake. In {"--log-format",
    // "xml", "--bogus"} the bad value stands first, yet the unknown argument is reported; in
    // {"--all", "--port", "/dev/a", "--image"} the missing value wins over the forbidden pair.
    struct Case {
        std::vector<std::string> args;
        const char* error; // "" accepted
    } cases[] = {
        {{"--log-format", "json"}, "--log-format goes with --log"},
        {{"--list", "--port", "/dev/a"}, "--list shows the cameras found: no --port with it"},
        {{"--all", "--port", "/dev/a"}, "--all and --port do not go together"},
        {{"--watch", "--list"},
         "--watch takes the cameras as they come: no --port, --all or --list with it"},
        {{"--watch", "--port=/dev/a"},
         "--watch takes the cameras as they come: no --port, --all or --list with it"},
        {{"--log", "x", "--all"}, "--log goes with --watch"},
        {{"--station-name", "s"}, "--station-name goes with --watch"},
        {{"--match", "Dash", "--port", "/dev/a"},
         "--match chooses among the cameras found: not with --port"},
        {{"--trace", "t", "--list"},
         "--trace follows one camera: not with several --port, --all, --watch or --list"},
        {{"--trace", "t", "--port", "/dev/a", "--port", "/dev/b"},
         "--trace follows one camera: not with several --port, --all, --watch or --list"},
        {{"--all", "--port", "/dev/a", "--trace", "t"}, "--all and --port do not go together"},
        {{"--log", "x", "--log-format", "xml"}, "--log-format is text or json"},
        {{"--match", "ZZZZ:0001", "--port", "/dev/a"},
         "--match 'ZZZZ:0001' is no USB id: VVVV:PPPP, four hex digits each"},
        {{"--log-format", "xml", "--bogus"}, "unknown argument '--bogus'"},
        {{"--all", "--port", "/dev/a", "--image"}, "--image needs a value"},
        {{"--port", "COM3", "--port", "\\\\.\\com3:", "--all"},
         "the port \\\\.\\com3: is named twice"},
        {{"--watch", "--log=x", "--log-format=text", "--station-name", "s", "--match", "Dash",
          "--allow-old", "--events"},
         ""},
        {{"--list", "--all", "--match", "1209:0001"}, ""},
        {{"--trace", "t", "--port", "/dev/a", "--image", "i.bin"}, ""},
        {{"-h", "--version"}, ""},
    };
    for (const Case& c : cases) {
        cli::Options o;
        std::string error;
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        // The expected return value is derived from the expected text, so a row cannot contradict
        // itself: "" means 1, and any other text means 0.
        EXPECT_EQ(cli::ParseOptions(c.args, &o, &error), *c.error ? 0 : 1) << joined;
        // The whole message is compared, not a part of it, so rewording a refusal in the parser
        // means changing its row here. For accepted rows this also requires that the error stays
        // empty.
        EXPECT_EQ(error, c.error) << joined;
    }
}

// The same kind of refusals through the real program. No device is simulated, because these
// command lines must be turned down before a port matters.
TEST(Cli, UsageErrorsExit64WithOneLine) {
    // The shell splits these strings into arguments. "--port --events" and "--image --port /dev/x"
    // show that an option is not swallowed as the missing value of the one before it. "COM7" and
    // "com7:" count as the same port, so letter case and a trailing colon make no difference.
    for (const char* args : {"--bogus", "--port", "--port --events", "--image --port /dev/x",
                             "--all --port /dev/x", "--watch --all", "--log x.txt", "--match",
                             // a named port is not looked for, so nothing would match it
                             "--port /dev/x --match nothing", "--port /dev/x --port /dev/x",
                             "--port COM7 --port com7:",
                             // a trace follows one camera
                             "--all --trace t.txt", "--port /dev/x --port /dev/y --trace t.txt",
                             "--watch --trace t.txt", "--trace"}) {
        const RunResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 64) << args;
        // Counting newlines checks two things at once: the message ends its line, and no usage
        // text or second complaint follows it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Asking for help is a success, unlike the usage errors above.
    EXPECT_EQ(RunCli("--help").exitCode, 0);
}

TEST(Cli, VersionNamesTheToolAndTheBuiltInImage) {
    cli::Options o;
    std::string error;
    ASSERT_EQ(cli::ParseOptions({"--version"}, &o, &error), 1);
    EXPECT_TRUE(o.version);
    // The option is a plain switch: giving it a value is refused, not ignored.
    EXPECT_EQ(cli::ParseOptions({"--version=1"}, &o, &error), 0);

    // The database version as the embedded bytes hold it, not as the build was told.
    uint32_t db = 0;
    // Bytes 8 to 11 of the image hold the version with the lowest byte first, so the loop runs
    // from byte 11 down to 8. Bytes 14 00 00 00 (hex) would give 0x14, which is 20.
    for (int i = 3; i >= 0; --i)
        db = db << 8 | EmbeddedImage()[8 + i];
    const RunResult r = RunCli("--version");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "kestrix-update " KESTRIX_TOOL_VERSION "\nbuilt-in image: database version " +
                         std::to_string(db) + ", " + std::to_string(EmbeddedImageSize()) +
                         " bytes\nvendor: " KESTRIX_COMPANY_NAME "\n" +
                         (KESTRIX_HAS_COPYRIGHT ? KESTRIX_COPYRIGHT "\n" : ""));
    EXPECT_NE(std::string(cli::UsageText()).find("--version"), std::string::npos);
}

TEST(Cli, APortThatCannotBeOpenedIsNamed) {
    const RunResult r = RunCli("--port /dev/nonexistent-kestrix");
    // The same status as a broken connection in the tests below, so a script sees one code for
    // both; the port's name on stderr tells which port was meant.
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("/dev/nonexistent-kestrix"), std::string::npos) << r.err;
}

// Runs the CLI against a simulated device on a pseudo-terminal.
RunResult RunAgainst(devsim::DeviceConfig config, const std::string& extra, const char* locale,
                     devsim::DeviceResult* received = nullptr) {
    // The device lives in this process and the CLI in a child; they meet at the pseudo-terminal,
    // whose path is passed as an ordinary --port.
    devsim::CSimDevice device(std::move(config));
    const std::string pty = device.OpenPty();
    // A fatal ASSERT returns without a value and so cannot be used in a function that returns one.
    // After a failure here the run goes on, and the caller's checks fail as well.
    EXPECT_FALSE(pty.empty());
    // The device must be answering before the CLI starts: RunCli blocks this thread until the
    // program has ended, so the replies have to come from another one.
    device.StartThread(20000);
    RunResult r = RunCli("--port " + pty + " " + extra, locale);
    // Stop, then Join, then Result: the result is read once the device's thread has ended, so it
    // is complete and no longer being written.
    device.Stop();
    device.Join();
    if (received) *received = device.Result();
    return r;
}

TEST(Cli, UpdatesTheDeviceWithTheBuiltInImage) {
    devsim::DeviceResult got;
    const RunResult r = RunAgainst({}, "--events", "C.UTF-8", &got);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The device must hold the same bytes and the same length as the embedded image. Padding from
    // the last block, if it were kept, would show up here.
    EXPECT_TRUE(got.image ==
                std::vector<uint8_t>(EmbeddedImage(), EmbeddedImage() + EmbeddedImageSize()));
    // Events in order, the version line as the window shows it, the success text.
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> events;
    while (std::getline(lines, line))
        if (line.rfind("status ", 0) == 0) events.push_back(line);
    // One opening event, 104 block events and one closing event. The built-in image has 1,358
    // blocks, so blocks are reported in steps and not one by one. An image of another size can
    // change these numbers.
    ASSERT_EQ(events.size(), 1u + 104u + 1u);
    EXPECT_EQ(events.front(), "status 9 517");
    EXPECT_EQ(events[1], "status 2 1");
    EXPECT_EQ(events[104], "status 2 104");
    EXPECT_EQ(events.back(), "status 3 100");
    EXPECT_NE(r.out.find("DEVICE VER:V2.05 | DB VER: 20\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Upload file finish, update successful!Please reboot.\n"),
              std::string::npos);
    // RunCli sends stderr to a file, so the program sees no terminal there and has to write its
    // progress as text lines.
    EXPECT_NE(r.err.find("progress 100%"), std::string::npos)
        << "plain progress lines off a terminal";
}

// What a camera prints before it answers, with a '$' in it: the new camera's address all the
// same, on every front end (the window and the page share the engine).
TEST(Cli, AStrayDollarBeforeTheReplyIsJunk) {
    // The rows vary what comes ahead of the reply and how long before it: glued to it, apart in
    // time, or within other text.
    struct Case {
        const char* name;
        std::vector<uint8_t> noise;
        unsigned gapMs;
    } cases[] = {
        {"in the same write", {0x24}, 0},
        {"alone, 50 ms before", {0x24}, 50},
        {"a boot prompt", {'b', 'o', 'o', 't', '$', ' '}, 0},
    };
    for (const Case& c : cases) {
        devsim::DeviceConfig config;
        config.noise = c.noise;
        config.noiseGapMs = c.gapMs;
        devsim::DeviceResult got;
        const RunResult r = RunAgainst(config, "", "C.UTF-8", &got);
        EXPECT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
        // The address is checked besides the exit code, because a transfer that ended well does
        // not by itself show where the image was sent.
        EXPECT_EQ(got.address, 0x1000u) << c.name;
    }
}

// One failure of the device and how it must look from outside. adjust is a plain function pointer,
// so the lambdas in the table cannot capture anything.
struct ExitCase {
    const char* name;
    void (*adjust)(devsim::DeviceConfig&);
    const char* locale;
    int exitCode;
    const char* message; // expected on stderr (UTF-8)
};

// GoogleTest finds this by the type of its argument, so it has to stay in the same namespace as
// ExitCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class CliFailure : public ::testing::TestWithParam<ExitCase> {};

// The device starts from its default settings and the row changes only what makes it fail, so a
// new failure needs a new row and no new test body.
TEST_P(CliFailure, ExitsWithTheFailureStatus) {
    const ExitCase& c = GetParam();
    devsim::DeviceConfig config;
    c.adjust(config);
    const RunResult r = RunAgainst(config, "--events", c.locale);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // Searched for, not compared, because stderr also carries progress lines and the line that
    // gives the cause.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

// The locale of a row chooses the language of its message. The name of the row becomes part of the
// test's name, as in Outcomes/CliFailure.ExitsWithTheFailureStatus/Refused, so it must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, CliFailure,
    ::testing::Values(
        ExitCase{"Refused", [](devsim::DeviceConfig& c) { c.refuseStart = true; }, "C.UTF-8", 7,
                 "Upload file error, failed to update!"},
        ExitCase{
            "LinkErrorInRussian", [](devsim::DeviceConfig& c) { c.unknownAt = 3; }, "ru_RU.UTF-8",
            4, "Ошибка подключения, не удалось обновить! \nПожалуйста, переподключите устройство."},
        ExitCase{"TooLargeInSimplifiedChinese", [](devsim::DeviceConfig& c) { c.capacity = 7; },
                 "zh_CN.UTF-8", 10, "设备存储容量不足，无法接受本次升级。"},
        ExitCase{"CancelledInTraditionalChinese", [](devsim::DeviceConfig& c) { c.cancelAt = 2; },
                 "zh_TW.UTF-8", 7, "文件上傳出錯，升級失敗！"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

// ---- every failure says what happened, in one line after the localized text ----

struct CauseCase {
    // Becomes the last part of the test's name, so it has to be unique within the table and free
    // of spaces.
    const char* name;
    void (*adjust)(devsim::DeviceConfig&);
    size_t imageSize; // 0: the built-in image (1,358 blocks)
    int exitCode;
    const char* localized; // the text of the outcome
    // The complete last line of stderr without its newline, which the test adds before comparing.
    const char* why;       // the line after it
};

void PrintTo(const CauseCase& c, std::ostream* os) {
    *os << c.name;
}

class CliCause : public ::testing::TestWithParam<CauseCase> {};

// Holds a line break, so the search matches only if both lines come out together and in this
// order.
const char kLinkText[] = "USB connect error, failed to update!\nPlease reconnect it.";
const char kRefusedText[] = "Upload file error, failed to update!";
const char kTooSmallText[] =
    "This camera cannot take this update: the update is larger than the camera's memory.";

// Checks the shape of stderr from its end: the cause must be the very last line, and the localized
// text must begin somewhere before it.
TEST_P(CliCause, SaysWhatHappened) {
    const CauseCase& c = GetParam();
    devsim::DeviceConfig config;
    c.adjust(config);
    std::string extra = "--events";
    // The file is created for each row, but it is named on the command line only when the row asks
    // for a size; otherwise it stays empty and unused. It is a local of the test so that it still
    // exists while the CLI reads it.
    CTempFile image(c.imageSize ? MakeImage(c.imageSize) : std::vector<uint8_t>{});
    if (c.imageSize) extra += " --image " + image.Path();
    const RunResult r = RunAgainst(config, extra, "C.UTF-8");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const size_t text = r.err.find(c.localized);
    ASSERT_NE(text, std::string::npos) << r.err;
    const std::string why = std::string(c.why) + "\n";
    // Guards the subtraction below: with a stderr shorter than the expected line the unsigned
    // difference would wrap round, and substr would throw instead of failing with the output
    // shown.
    ASSERT_GE(r.err.size(), why.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - why.size()), why) << "the last line of:\n" << r.err;
    EXPECT_GT(r.err.size() - why.size(), text) << "after the localized text";
    // Programs read stdout, so the explanation must stay on stderr even though --events is on.
    EXPECT_EQ(r.out.find(c.why), std::string::npos) << "not among the events";
}

// Rows with image size 0 send the built-in image, hence "of 1358" in their texts: a built-in image
// with another number of blocks changes these lines. TooLarge needs no change to the device, since
// 4,500,000 bytes already exceed the default limit of 4,190,208.
INSTANTIATE_TEST_SUITE_P(
    Failures, CliCause,
    ::testing::Values(
        // The reply limit's real ten seconds, once through the program; the other ends that wait
        // it out are told on the camera's clock (CameraJob.AnEndAfterASilenceSaysWhatHappened).
        CauseCase{"NoReply", [](devsim::DeviceConfig& c) { c.silentAt = 17; }, 0, 4, kLinkText,
                  "no reply to block 17 of 1358 within 10 s"},
        CauseCase{"CrcMidTransfer", [](devsim::DeviceConfig& c) { c.crcAgainAt = 17; }, 0, 4,
                  kLinkText, "the camera answered block 17 of 1358 with 0x43 ('C')"},
        CauseCase{"UnknownByte",
                  [](devsim::DeviceConfig& c) {
                      // A byte with no printable form, so the message gives the number alone,
                      // whereas CrcMidTransfer expects 0x43 with its letter.
                      c.unknownAt = 7;
                      c.unknownByte = 0x01;
                  },
                  0, 4, kLinkText, "the camera answered block 7 of 1358 with 0x01"},
        CauseCase{"TenNaks",
                  [](devsim::DeviceConfig& c) {
                      // Far more refusals than the tool will sit through, so it is the tool's own
                      // limit of ten that ends the transfer and not the device giving in.
                      c.nakAt = 17;
                      c.nakTimes = 1000000;
                  },
                  0, 4, kLinkText, "the camera refused block 17 of 1358 ten times"},
        CauseCase{"HungUp", [](devsim::DeviceConfig& c) { c.hangupAt = 17; }, 0, 4, kLinkText,
                  "the camera hung up during block 17 of 1358"},
        CauseCase{"Cancelled", [](devsim::DeviceConfig& c) { c.cancelAt = 5; }, 0, 7, kRefusedText,
                  "the camera cancelled the update (CAN) in reply to block 5 of 1358"},
        CauseCase{"RefusedStart", [](devsim::DeviceConfig& c) { c.refuseStart = true; }, 0, 7,
                  kRefusedText, "the camera refused the start command (NAK)"},
        CauseCase{
            "EotCancelled", [](devsim::DeviceConfig& c) { c.eotReply = devsim::EotReply::Cancel; },
            0, 7, kRefusedText,
            "the camera cancelled the update (CAN) in reply to the end of the transfer (EOT)"},
        CauseCase{"EotNaked", [](devsim::DeviceConfig& c) { c.eotReply = devsim::EotReply::Nak; },
                  0, 4, kLinkText,
                  "the camera answered the end of the transfer (EOT) with 0x15 (NAK) and did not "
                  "confirm it"},
        // Not "Read file error": the camera is too small, the image is fine.
        CauseCase{"TooLarge", [](devsim::DeviceConfig&) {}, 4500000, 10, kTooSmallText,
                  "the camera takes at most 4,190,208 bytes (capacity code 1); the image has "
                  "4,500,000"},
        CauseCase{"UnknownCapacity", [](devsim::DeviceConfig& c) { c.capacity = 7; }, 0, 10,
                  kTooSmallText, "the camera reports capacity code 7, which takes no image"},
        CauseCase{"AbortWithBackspaces",
                  [](devsim::DeviceConfig& c) {
                      // Five CAN bytes (0x18) followed by five backspaces (0x08). The backspaces
                      // must not change the verdict: the wording is the same as for a plain
                      // cancel.
                      c.cancelAt = 3;
                      c.cancelBytes = {0x18, 0x18, 0x18, 0x18, 0x18, 0x08, 0x08, 0x08, 0x08, 0x08};
                  },
                  0, 7, kRefusedText,
                  "the camera cancelled the update (CAN) in reply to block 3 of 1358"},
        CauseCase{"HungUpDuringTheQuery", [](devsim::DeviceConfig& c) { c.hangupOnQuery = true; },
                  0, 4, kLinkText, "the camera hung up during the version query"},
        CauseCase{"DamagedVersionReply",
                  [](devsim::DeviceConfig& c) {
                      // Nine bytes, as long as the reply counted in the trace test below, but with
                      // contents that must be rejected. The tool has to report the damage and not
                      // carry on as if no version had been given.
                      c.versionReply = {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x62, 0x3F, 0x3F};
                  },
                  0, 4, kLinkText, "the camera's answer to the version query was damaged"},
        CauseCase{"LateVersionReply", [](devsim::DeviceConfig& c) { c.versionWithOpener = true; },
                  0, 4, kLinkText,
                  "the camera answered the version query too late: not sent to the old cameras' "
                  "address"},
        // Its status stays that of a camera too small; the words say what it is.
        CauseCase{"Echo",
                  [](devsim::DeviceConfig& c) { c.versionMode = devsim::VersionMode::Echo; }, 0, 10,
                  kTooSmallText, "the port echoes what is sent: not a camera"}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

// A plain TEST beside the parameterized ones: its full name starts with CliCause, theirs with
// Failures/CliCause, so a filter of CliCause.* runs this one alone.
TEST(CliCause, ASuccessAddsNoLine) {
    const RunResult r = RunAgainst({}, "", "C.UTF-8");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("camera"), std::string::npos) << r.err;
}

TEST(CliProgress, NeverFullBeforeTheLastBlockIsAcknowledged) {
    // Eight blocks, a step of 1: the refusal of the last block follows a bar short of full.
    CTempFile image(MakeImage(8 * 1024));
    devsim::DeviceConfig config;
    // Seven of eight blocks are acknowledged when the last one is cancelled: 7 / 8 is 87.5 %,
    // printed as 87%. Counting blocks when they are sent would already show 100% here.
    config.cancelAt = 8;
    const RunResult refused = RunAgainst(config, "--image " + image.Path(), "C.UTF-8");
    EXPECT_EQ(refused.exitCode, 7);
    EXPECT_EQ(refused.err.find("100%"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("progress 87%"), std::string::npos) << refused.err;
    // The same image on a willing device does reach 100%, so the missing figure above comes from
    // the refusal and not from the size of the image.
    const RunResult taken = RunAgainst({}, "--image " + image.Path(), "C.UTF-8");
    EXPECT_EQ(taken.exitCode, 0);
    EXPECT_NE(taken.err.find("progress 100%"), std::string::npos) << taken.err;
}

// ---- --trace ----

struct TraceLine {
    // Stays 0 for a "#" line, which carries no time.
    double ms;
    std::string what; // tx, rx, status, #
    // For tx and rx one two-digit hex byte per entry, for a status its two numbers, and for "#" a
    // single entry with the whole text.
    std::vector<std::string> fields;
};

// Keeps the order of the file, which the tests below rely on. A line such as "12.5 tx 24 56"
// becomes ms 12.5, what "tx" and fields {"24", "56"}.
std::vector<TraceLine> ReadTrace(const std::string& path) {
    std::vector<TraceLine> lines;
    std::istringstream text(ReadFile(path));
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream words(line);
        TraceLine t{};
        if (line.rfind("# ", 0) == 0) {
            t.what = "#";
            // Only the leading "# " is dropped and the rest is not split at spaces, so a test can
            // compare the sentence as a whole.
            t.fields.push_back(line.substr(2));
        } else {
            words >> t.ms >> t.what;
            std::string w;
            while (words >> w)
                t.fields.push_back(w);
        }
        lines.push_back(t);
    }
    return lines;
}

// Adds up bytes and not lines, so the result does not depend on how the traffic was cut into reads
// and writes. It means bytes for tx and rx only; the fields of a status are numbers.
size_t Bytes(const std::vector<TraceLine>& lines, const char* what) {
    size_t n = 0;
    for (const TraceLine& t : lines)
        if (t.what == what) n += t.fields.size();
    return n;
}

TEST(CliTrace, HoldsEveryByteBothWaysAndEachStatusInOrder) {
    CTempFile traceFile(std::vector<uint8_t>{'o', 'l', 'd'});
    // 20,490 bytes: twenty full blocks and 10 bytes over. The last block still goes out as a full
    // packet, which is why the count below uses 21 times 1029, that is 1024 bytes of data and 5
    // around them.
    const size_t size = 20 * 1024 + 10; // 21 blocks
    CTempFile image(MakeImage(size));
    devsim::DeviceResult got;
    const RunResult r = RunAgainst(
        {}, "--events --image " + image.Path() + " --trace " + traceFile.Path(), "C.UTF-8", &got);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<TraceLine> lines = ReadTrace(traceFile.Path());
    ASSERT_GT(lines.size(), 3u);
    EXPECT_EQ(lines[0].what, "#") << "the old file is replaced";
    // Host: query, start command, 21 packets, four EOTs; device: reply, 'C', 21 ACKs, EOT's ACK.
    EXPECT_EQ(Bytes(lines, "tx"), 6u + 15u + 21u * 1029u + 4u);
    // The trace is the tool's own account, so it is held against what the device received: 6 + 15
    // + 21,609 + 4 = 21,634 bytes on both sides.
    EXPECT_EQ(Bytes(lines, "tx"), got.received.size());
    EXPECT_EQ(Bytes(lines, "rx"), 9u + 1u + 21u + 1u);
    const TraceLine* first = nullptr;
    std::vector<std::string> statuses;
    double last = 0;
    for (const TraceLine& t : lines) {
        // These lines have no time and would read as 0, which would break the check that time does
        // not go back.
        if (t.what == "#") continue;
        EXPECT_GE(t.ms, last) << "time runs forward";
        last = t.ms;
        if (!first && t.what == "tx") first = &t;
        if (t.what == "status") statuses.push_back(t.fields[0] + " " + t.fields[1]);
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->fields, (std::vector<std::string>{"24", "56", "00", "56", "3F", "3F"}));
    // The same notifications as --events prints, in the same order.
    std::vector<std::string> events;
    std::istringstream out(r.out);
    std::string line;
    // Drops the seven characters of "status ", so that "status 3 100" becomes "3 100", the form in
    // which the trace's statuses were put together above.
    while (std::getline(out, line))
        if (line.rfind("status ", 0) == 0) events.push_back(line.substr(7));
    EXPECT_EQ(statuses, events);
    EXPECT_EQ(statuses.back(), "3 100");
}

TEST(CliTrace, AFailedUpdateEndsWithWhatHappened) {
    CTempFile traceFile(std::vector<uint8_t>{});
    devsim::DeviceConfig config;
    config.cancelAt = 3;
    const RunResult r = RunAgainst(config, "--trace " + traceFile.Path(), "C.UTF-8");
    EXPECT_EQ(r.exitCode, 7);
    const std::vector<TraceLine> lines = ReadTrace(traceFile.Path());
    ASSERT_FALSE(lines.empty());
    // After a cancel by the camera the cause is the last line: no note about telling the camera
    // follows it, unlike in the next test.
    EXPECT_EQ(lines.back().what, "#");
    EXPECT_EQ(lines.back().fields[0],
              "the camera cancelled the update (CAN) in reply to block 3 of 1358");
}

// A camera still taking the image when the tool gives up is told, and the trace says so.
TEST(CliTrace, RecordsTheAbortThatTellsTheCamera) {
    CTempFile traceFile(std::vector<uint8_t>{});
    devsim::DeviceConfig config;
    config.unknownAt = 3;
    config.unknownByte = 0x86;
    const RunResult r = RunAgainst(config, "--trace " + traceFile.Path(), "C.UTF-8");
    EXPECT_EQ(r.exitCode, 4);
    const std::vector<TraceLine> lines = ReadTrace(traceFile.Path());
    ASSERT_GE(lines.size(), 3u);
    // The byte that ended it, then the abort; nothing more goes out.
    auto it = std::find_if(lines.begin(), lines.end(), [](const TraceLine& t) {
        // The byte must stand alone on its rx line; a line that held it together with others would
        // not match.
        return t.what == "rx" && t.fields == std::vector<std::string>{"86"};
    });
    ASSERT_NE(it, lines.end());
    // Steps to the line right after the byte: the abort has to follow at once, with no status or
    // remark in between.
    ++it;
    ASSERT_NE(it, lines.end());
    EXPECT_EQ(it->what, "tx");
    EXPECT_EQ(it->fields, (std::vector<std::string>{"18", "18"}));
    // The count starts at the abort itself, so 1 means that it is the last thing sent.
    EXPECT_EQ(std::count_if(it, lines.end(), [](const TraceLine& t) { return t.what == "tx"; }), 1);
    // The cause comes second to last and the note about the abort last. The ASSERT_GE above makes
    // sure that index exists.
    EXPECT_EQ(lines[lines.size() - 2].fields[0], "the camera answered block 3 of 1358 with 0x86");
    EXPECT_EQ(lines.back().fields[0], "the camera was told that the transfer is over (CAN CAN)");
}

// The trace is opened before the image is judged, so a run that fails early still leaves its own
// record and not that of an earlier run.
TEST(CliTrace, AnOldTraceIsReplacedAlsoWhenTheImageIsRefused) {
    CTempFile traceFile(std::vector<uint8_t>{'o', 'l', 'd', '\n'});
    devsim::DeviceResult got;
    const RunResult r = RunAgainst({}, "--image /nonexistent/image.bin --trace " + traceFile.Path(),
                                   "C.UTF-8", &got);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    // The image is read before anything is sent, so a bad path leaves the camera untouched.
    EXPECT_TRUE(got.received.empty());
    const std::vector<TraceLine> lines = ReadTrace(traceFile.Path());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().what, "#") << "the old file is replaced";
    ASSERT_EQ(lines.back().what, "#");
    // Only the beginning is compared; the reason that follows it is left open.
    EXPECT_EQ(lines.back().fields[0].rfind("the image was refused: ", 0), 0u)
        << lines.back().fields[0];
}

// The path exists but cannot be written as a file. It counts as a usage error (64) and is noticed
// before the update starts, so no camera is updated without the trace that was asked for.
TEST(CliTrace, AFolderIsRefusedBeforeAnyByteGoesOut) {
    devsim::DeviceResult got;
    const RunResult r = RunAgainst({}, "--trace /tmp", "C.UTF-8", &got);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_NE(r.err.find("cannot write the trace /tmp: it is a folder"), std::string::npos)
        << r.err;
    EXPECT_TRUE(got.received.empty());
}

// The device is present and willing, so the missing file is the only thing that can fail. The
// status is 5, apart from the 4 of a lost connection and the 7 of a refusal by the camera.
TEST(Cli, AMissingImageFileIsAFileReadError) {
    const RunResult r = RunAgainst({}, "--image /nonexistent/image.bin", "C.UTF-8");
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("Read file error, failed to update!"), std::string::npos) << r.err;
}

} // namespace
