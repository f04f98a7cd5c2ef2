// kestrix-update as a user runs it: arguments, messages, events and exit codes, against the
// simulated device.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include "build_info.h"
#include "cli/options.h"
#include "engine_support.h"
#include "res/embedded_image.h"

namespace {

using namespace enginetest;

struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

RunResult RunCli(const std::string& args, const char* locale = "C.UTF-8") {
    const std::string out = "/tmp/kestrix-cli-out-" + std::to_string(getpid());
    const std::string err = out + ".err";
    const std::string cmd = std::string("LC_ALL=") + locale +
                            " " KESTRIX_BIN_DIR "/cli/kestrix-update " + args + " >" + out + " 2>" +
                            err + " </dev/null";
    const int status = std::system(cmd.c_str());
    RunResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

TEST(CliOptions, ParseAndRefuse) {
    struct Case {
        std::vector<std::string> args;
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
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(o.ports,
                  c.port.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.port});
        EXPECT_EQ(o.image, c.image);
        EXPECT_EQ(o.events, c.events);
    }
    EXPECT_EQ(cli::ComPortNumber("COM7"), 7);
    EXPECT_EQ(cli::ComPortNumber("com12:"), 12);
    EXPECT_EQ(cli::ComPortNumber("\\\\.\\COM3"), 3);
    EXPECT_EQ(cli::ComPortNumber("/dev/ttyS0"), 0);
    EXPECT_EQ(cli::ComPortNumber("COM"), 0);
    EXPECT_EQ(cli::ComPortNumber("COMX"), 0);
}

TEST(Cli, UsageErrorsExit64WithOneLine) {
    for (const char* args : {"--bogus", "--port", "--port --events", "--image --port /dev/x",
                             "--all --port /dev/x", "--watch --all", "--log x.txt", "--match"}) {
        const RunResult r = RunCli(args);
        EXPECT_EQ(r.exitCode, 64) << args;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(RunCli("--help").exitCode, 0);
}

TEST(Cli, VersionNamesTheToolAndTheBuiltInImage) {
    cli::Options o;
    std::string error;
    ASSERT_EQ(cli::ParseOptions({"--version"}, &o, &error), 1);
    EXPECT_TRUE(o.version);
    EXPECT_EQ(cli::ParseOptions({"--version=1"}, &o, &error), 0);

    // The database version as the embedded bytes hold it, not as the build was told.
    uint32_t db = 0;
    for (int i = 3; i >= 0; --i)
        db = db << 8 | EmbeddedImage()[8 + i];
    const RunResult r = RunCli("--version");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "kestrix-update " KESTRIX_TOOL_VERSION "\nbuilt-in image: database version " +
                         std::to_string(db) + ", " + std::to_string(EmbeddedImageSize()) +
                         " bytes\n");
    EXPECT_NE(std::string(cli::UsageText()).find("--version"), std::string::npos);
}

TEST(Cli, APortThatCannotBeOpenedIsNamed) {
    const RunResult r = RunCli("--port /dev/nonexistent-kestrix");
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_NE(r.err.find("/dev/nonexistent-kestrix"), std::string::npos) << r.err;
}

// Runs the CLI against a simulated device on a pseudo-terminal.
RunResult RunAgainst(devsim::DeviceConfig config, const std::string& extra, const char* locale,
                     devsim::DeviceResult* received = nullptr) {
    devsim::CSimDevice device(std::move(config));
    const std::string pty = device.OpenPty();
    EXPECT_FALSE(pty.empty());
    device.StartThread(20000);
    RunResult r = RunCli("--port " + pty + " " + extra, locale);
    device.Stop();
    device.Join();
    if (received) *received = device.Result();
    return r;
}

TEST(Cli, UpdatesTheDeviceWithTheBuiltInImage) {
    devsim::DeviceResult got;
    const RunResult r = RunAgainst({}, "--events", "C.UTF-8", &got);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(got.image ==
                std::vector<uint8_t>(EmbeddedImage(), EmbeddedImage() + EmbeddedImageSize()));
    // Events in order, the version line as the window shows it, the success text.
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> events;
    while (std::getline(lines, line))
        if (line.rfind("status ", 0) == 0) events.push_back(line);
    ASSERT_EQ(events.size(), 1u + 104u + 1u);
    EXPECT_EQ(events.front(), "status 9 517");
    EXPECT_EQ(events[1], "status 2 1");
    EXPECT_EQ(events[104], "status 2 104");
    EXPECT_EQ(events.back(), "status 3 100");
    EXPECT_NE(r.out.find("DEVICE VER:V2.05 | DB VER: 20\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Upload file finish, update successful!Please reboot.\n"),
              std::string::npos);
    EXPECT_NE(r.err.find("progress 100%"), std::string::npos)
        << "plain progress lines off a terminal";
}

struct ExitCase {
    const char* name;
    void (*adjust)(devsim::DeviceConfig&);
    const char* locale;
    int exitCode;
    const char* message; // expected on stderr (UTF-8)
};

void PrintTo(const ExitCase& c, std::ostream* os) {
    *os << c.name;
}

class CliFailure : public ::testing::TestWithParam<ExitCase> {};

TEST_P(CliFailure, ExitsWithTheFailureStatus) {
    const ExitCase& c = GetParam();
    devsim::DeviceConfig config;
    c.adjust(config);
    const RunResult r = RunAgainst(config, "--events", c.locale);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CliFailure,
    ::testing::Values(
        ExitCase{"Refused", [](devsim::DeviceConfig& c) { c.refuseStart = true; }, "C.UTF-8", 7,
                 "Upload file error, failed to update!"},
        ExitCase{
            "LinkErrorInRussian", [](devsim::DeviceConfig& c) { c.unknownAt = 3; }, "ru_RU.UTF-8",
            4, "Ошибка подключения, не удалось обновить! \nПожалуйста, переподключите устройство."},
        ExitCase{"TooLargeInSimplifiedChinese", [](devsim::DeviceConfig& c) { c.capacity = 7; },
                 "zh_CN.UTF-8", 10, "读取文件出错，升级失败！"},
        ExitCase{"CancelledInTraditionalChinese", [](devsim::DeviceConfig& c) { c.cancelAt = 2; },
                 "zh_TW.UTF-8", 7, "文件上傳出錯，升級失敗！"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

TEST(Cli, AMissingImageFileIsAFileReadError) {
    const RunResult r = RunAgainst({}, "--image /nonexistent/image.bin", "C.UTF-8");
    EXPECT_EQ(r.exitCode, 5);
    EXPECT_NE(r.err.find("Read file error, failed to update!"), std::string::npos) << r.err;
}

} // namespace
