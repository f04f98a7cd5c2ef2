// The station as a shop runs it: each camera updated as it comes and again when it comes back,
// Ctrl-C, a log that cannot be written, a second program on the port, strings and devices that
// are not a camera's, plugs the poll does not see, records for machines, and a live view that fits
// the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "cli/options.h"
#include "frontend/texts.h"
#include "serial/device_text.h"
#include "serial/port_holders.h"
#include "station/live_board.h"
#include "station/station_log.h"
#include "station_support.h"

namespace {

using namespace clitest;

// The stream is a temporary that is closed at the end of the statement, so the text is in the file
// when this returns. What the file held before is replaced.
void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A fake USB serial device in a sysfs tree, as the kernel shows it, whose node is made by the
// test (or not yet): for devices that are not devsim's cameras.
void MakeUsbTty(const std::string& root, const std::string& name, const std::string& vid,
                const std::string& pid, const std::string& serial, const std::string& devnum = "") {
    // For ttyACM7 this gives usb9/9-ttyACM7 for the USB device, 9-ttyACM7:1.0 below it for the
    // interface and tty/ttyACM7 below that. The id and string files belong to the USB device, two
    // levels above the tty folder.
    const std::string usb = root + "/devices/fake/usb9/9-" + name;
    const std::string tty = usb + "/9-" + name + ":1.0/tty/" + name;
    ASSERT_EQ(std::system(("mkdir -p '" + tty + "' '" + root + "/class/tty'").c_str()), 0);
    WriteText(usb + "/idVendor", vid + "\n");
    WriteText(usb + "/idProduct", pid + "\n");
    WriteText(usb + "/product", "Some Board\n");
    WriteText(usb + "/serial", serial + "\n");
    // Without a number the file is left out altogether. The test that swaps one plug for another
    // passes it, since there nothing else in the tree tells the two plugs apart.
    if (!devnum.empty()) WriteText(usb + "/devnum", devnum + "\n");
    // Read from the folder that holds the link, "../.." goes from tty/ttyACM7 up to the interface
    // folder, 9-ttyACM7:1.0.
    ASSERT_EQ(symlink("../..", (tty + "/device").c_str()), 0);
    // Comes last because a running station may be looking at the tree: once the name stands in
    // class/tty, the files behind it are complete.
    ASSERT_EQ(symlink(tty.c_str(), (root + "/class/tty/" + name).c_str()), 0);
}

// ---- the options ----

TEST(StationOptions, MatchListsAndTheCombinationsThatMakeNoSense) {
    // The accepted rows show that repeated --match values are joined with a comma. The refused
    // ones have a product id of five digits, a vendor id that is not hexadecimal, an empty entry
    // after a comma and a colon with no ids. For refused rows `match` is not compared.
    struct Case {
        std::vector<std::string> args;
        int ok;
        const char* match; // after parsing
    } cases[] = {
        {{"--all", "--match", "1209:0001,2341:0043"}, 1, "1209:0001,2341:0043"},
        {{"--all", "--match", "1209:0001", "--match", "Kestrix"}, 1, "1209:0001,Kestrix"},
        {{"--all", "--match", "1209:00001"}, 0, ""},
        {{"--all", "--match", "ZZZZ:0001"}, 0, ""},
        {{"--all", "--match", "1209:0001,"}, 0, ""},
        {{"--all", "--match", ":"}, 0, ""},
        {{"--list", "--port", "/dev/ttyACM0"}, 0, ""},
        {{"--watch", "--log-format", "json"}, 0, ""}, // no log to format
        {{"--watch", "--log", "x", "--log-format", "xml"}, 0, ""},
        {{"--watch", "--log", "x", "--log-format", "json"}, 1, ""},
    };
    for (const Case& c : cases) {
        // The options are new for each row, because --match adds to what is already there and
        // would carry over into the next case.
        cli::Options o;
        std::string error;
        std::string joined;
        for (const std::string& a : c.args)
            joined += a + " ";
        EXPECT_EQ(cli::ParseOptions(c.args, &o, &error), c.ok) << joined << error;
        if (c.ok)
            EXPECT_EQ(o.match, c.match) << joined;
        else
            EXPECT_FALSE(error.empty()) << joined;
    }
}

TEST(StationOptions, TheBuildsCameraIdsAreTheDefaultMatch) {
    struct Case {
        std::vector<std::string> args;
        const char* buildIds;
        int ok;
        const char* match;
    } cases[] = {
        {{"--all"}, "1209:0001", 1, "1209:0001"},
        {{"--watch"}, "1209:0001,1209:0002", 1, "1209:0001,1209:0002"},
        {{"--all", "--match", "2341:0043"}, "1209:0001", 1, "2341:0043"},
        {{"--all"}, "", 0, ""},
        {{"--watch"}, "", 0, ""},
        // One camera looked for needs no ids: a board that does not answer as a camera gets no
        // start command.
        {{}, "", 1, ""},
        {{}, "1209:0001", 1, "1209:0001"},
    };
    for (const Case& c : cases) {
        cli::Options o;
        std::string error;
        ASSERT_EQ(cli::ParseOptions(c.args, &o, &error), 1) << error;
        EXPECT_EQ(cli::ResolveMatch(&o, c.buildIds, &error), c.ok) << c.buildIds;
        if (c.ok) {
            EXPECT_EQ(o.match, c.match);
        } else {
            EXPECT_NE(error.find("needs --match"), std::string::npos) << error;
        }
    }
}

// ---- only cameras get bytes ----

TEST(StationDevices, ANonCameraOnTheHubHearsNothing) {
    StationRig rig(2);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    // An Arduino-like board that would answer like a camera if asked.
    devsim::CSimDevice board({});
    const std::string boardPty = board.OpenPty();
    ASSERT_FALSE(boardPty.empty());
    board.StartThread(500);
    MakeUsbTty(rig.File("sys"), "ttyACM7", "2341", "0043", "ARDUINO");
    ASSERT_EQ(symlink(boardPty.c_str(), rig.Node(7).c_str()), 0);

    auto bare = rig.Cli({"--all"});
    EXPECT_EQ(bare->Wait(), 64) << bare->Err();
    EXPECT_NE(bare->Err().find("--all needs --match"), std::string::npos) << bare->Err();

    auto all = rig.Cli({"--all", "--match", "1209:0001"});
    EXPECT_EQ(all->Wait(), 0) << all->Out() << all->Err();
    EXPECT_TRUE(rig.Received(0) == rig.Image());
    EXPECT_TRUE(rig.Received(1) == rig.Image());
    board.Stop();
    board.Join();
    EXPECT_TRUE(board.Result().received.empty()) << "the board got bytes meant for a camera";
    EXPECT_EQ(Count(all->Out(), rig.Node(7)), 0u) << all->Out();
}

// ---- a second reader on the port ----

// `cat` reading the device, as a user's terminal or a modem manager's probe would.
class CReader {
  public:
    // Returns once the reader has the device open, or after WaitUntil's limit. `device` must be
    // the path that /proc shows for the open file, a pseudo-terminal's own name and not a link to
    // it, because the two are compared as text.
    explicit CReader(const std::string& device) {
        m_pid = fork();
        if (m_pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            // What cat reads from the device would otherwise mix with the test's output.
            dup2(null, 1);
            execlp("cat", "cat", device.c_str(), static_cast<char*>(nullptr));
            // Reached only if cat could not be started. _exit leaves without running the exit
            // handlers and flushing the buffers this child copied from the test.
            _exit(127);
        }
        // Until cat itself (not the child before its exec, which still has our descriptors)
        // has the device open.
        WaitUntil([&] {
            // Until the exec, comm still holds the test program's name, so "cat" here shows that
            // the exec has happened.
            std::ifstream comm("/proc/" + std::to_string(m_pid) + "/comm");
            std::string name;
            if (!std::getline(comm, name) || name != "cat") return false;
            for (int fd = 0; fd < 16; ++fd) {
                // readlink writes no terminating zero. The cleared buffer and the length one short
                // of it make the target a proper string.
                char target[256] = {};
                const std::string link =
                    "/proc/" + std::to_string(m_pid) + "/fd/" + std::to_string(fd);
                if (readlink(link.c_str(), target, sizeof target - 1) > 0 && device == target)
                    return true;
            }
            return false;
        });
    }
    // After waitpid the process is gone from /proc and its descriptors are closed, so a search for
    // holders that follows does not find it.
    ~CReader() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    pid_t Pid() const { return m_pid; }

  private:
    pid_t m_pid;
};

TEST(StationPort, AProgramThatReadsThePortFirstIsNamedAndTheCameraHearsNothing) {
    CTempDir dir;
    const Bytes image = enginetest::MakeImage(8 * 1024, 33);
    WriteText(dir.File("image.bin"), std::string(image.begin(), image.end()));
    devsim::CSimDevice device({});
    const std::string pty = device.OpenPty();
    ASSERT_FALSE(pty.empty());
    device.StartThread(3000);
    {
        // Lives for this block only: at the closing brace cat is killed, and the search after the
        // block has to find no other holder.
        CReader reader(pty);
        CCliProcess cli({"--port", pty, "--image", dir.File("image.bin")}, dir.Path());
        EXPECT_EQ(cli.Wait(), 4);
        EXPECT_NE(cli.Err().find("busy: cat (pid " + std::to_string(reader.Pid()) +
                                 ") has the port open"),
                  std::string::npos)
            << cli.Err();
        portholders::Holder holder;
        // The same question the program asked, put to the function directly: 1 for a holder found,
        // with its pid filled in, and 0 for none.
        EXPECT_EQ(portholders::FindOtherHolder(pty, "/proc", &holder), 1);
        EXPECT_EQ(holder.pid, reader.Pid());
    }
    // The device's own far side (this process holds the master) is no second reader.
    portholders::Holder none;
    EXPECT_EQ(portholders::FindOtherHolder(pty, "/proc", &none), 0) << none.program;
    device.Stop();
    device.Join();
    // Not even the version query may go out, so the port has to be refused before the first byte,
    // not when the transfer begins.
    EXPECT_FALSE(device.Result().versionQueried) << "the version query went out";
    EXPECT_TRUE(device.Result().received.empty());
}

TEST(StationPort, TheStationNamesTheOtherReaderAtOnceAndLeavesTheCameraAlone) {
    StationRig rig(1);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    CReader reader(rig.Rack().PtyPath(0));
    auto cli = rig.Cli({"--watch", "--match", "1209:0001"});
    std::string seen;
    const auto t0 = std::chrono::steady_clock::now();
    while (seen.find("DEVSIM-0 cannot open the port") == std::string::npos) {
        const std::string line = cli->ReadLines(1);
        ASSERT_FALSE(line.empty()) << seen;
        seen += line;
    }
    // Not waited for as a node still being made: a busy port may be another station's.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_NE(seen.find("DEVSIM-0 cannot open the port: busy: cat (pid " +
                        std::to_string(reader.Pid()) + ") has the port open"),
              std::string::npos)
        << seen;
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130); // the camera's result is its line
    EXPECT_TRUE(rig.Received(0).empty());
}

TEST(StationPort, DevsimAsAProgramOfItsOwnIsTheCameraNotAReader) {
    CTempDir dir;
    const std::string received = dir.File("received.bin");
    // The simulator runs as its own process here, so the other end of the pseudo-terminal is held
    // by a program that is neither the test nor the command line. That holder must not be reported
    // as a second reader.
    FILE* devsim =
        popen((KESTRIX_BIN_DIR "/tools/devsim/devsim --output " + received).c_str(), "r");
    ASSERT_NE(devsim, nullptr);
    char line[256] = {};
    // Reading the first line also waits until devsim has made its pseudo-terminal, whose path the
    // line contains.
    ASSERT_NE(std::fgets(line, sizeof line, devsim), nullptr);
    std::string pty = line;
    // Keeps the line from "/dev/" on and then drops the newline, so a line ending in "/dev/pts/5"
    // leaves just that path.
    pty = pty.substr(pty.find("/dev/"));
    pty.erase(pty.find_last_not_of("\n") + 1);
    CCliProcess cli({"--port", pty}, dir.Path());
    EXPECT_EQ(cli.Wait(), 0) << cli.Err();
    // Waits for devsim to exit, so the received file is finished before its size is taken. No
    // --image was given, so it is the default image that has to arrive whole.
    pclose(devsim);
    EXPECT_EQ(ReadText(received).size(), 1389600u);
}

TEST(StationPort, SilenceOnTheVersionQueryIsNoOldCameraUnlessAllowed) {
    for (bool allowOld : {false, true}) {
        CTempDir dir;
        const Bytes image = enginetest::MakeImage(8 * 1024, 33);
        WriteText(dir.File("image.bin"), std::string(image.begin(), image.end()));
        devsim::DeviceConfig silent;
        silent.versionMode = devsim::VersionMode::Silent;
        // Two cameras on purpose: a single named port that stays silent follows another rule,
        // which the next test covers.
        devsim::CSimDevice a(silent), b(silent);
        const std::string ptyA = a.OpenPty(), ptyB = b.OpenPty();
        // The cameras wait for the start command as long as a loaded machine may take to send it
        // after the query's silence; once the command line has ended they are stopped.
        a.StartThread(30000);
        b.StartThread(30000);
        std::vector<std::string> args = {"--port", ptyA,      "--port",
                                         ptyB,     "--image", dir.File("image.bin")};
        if (allowOld) args.push_back("--allow-old");
        CCliProcess cli(args, dir.Path());
        EXPECT_EQ(cli.Wait(), allowOld ? 0 : 4) << cli.Out() << cli.Err();
        a.Stop();
        b.Stop();
        a.Join();
        b.Join();
        for (const devsim::CSimDevice* d : {&a, &b}) {
            // Without --allow-old the start command must not have been sent, so the transfer never
            // began. With it both cameras see the start, and the address they were given is
            // checked too.
            EXPECT_EQ(d->Result().startSeen, allowOld);
            if (allowOld) {
                EXPECT_EQ(d->Result().address, 0x1B0000u);
            }
        }
        // Each camera that was left alone gets the hint under its own result: 2 for the pair, and
        // 0 once --allow-old is given and both are updated.
        EXPECT_EQ(Count(cli.Out(), "no answer to the version query: not updated (an old camera? "
                                   "use --allow-old)"),
                  allowOld ? 0u : 2u) // a line each, under the camera's result
            << cli.Out();
    }
}

TEST(StationPort, OneNamedCameraThatIsSilentIsStillUpdatedAsTheWindowDoes) {
    CTempDir dir;
    const Bytes image = enginetest::MakeImage(8 * 1024, 33);
    WriteText(dir.File("image.bin"), std::string(image.begin(), image.end()));
    devsim::DeviceConfig silent;
    silent.versionMode = devsim::VersionMode::Silent;
    devsim::CSimDevice device(silent);
    const std::string pty = device.OpenPty();
    // The camera waits as long as a loaded machine may take to start the command line and
    // listen out its two seconds; it is stopped once the command line has ended.
    device.StartThread(30000);
    CCliProcess cli({"--port", pty, "--image", dir.File("image.bin")}, dir.Path());
    EXPECT_EQ(cli.Wait(), 0) << cli.Err();
    device.Stop();
    device.Join();
    EXPECT_EQ(device.Result().address, 0x1B0000u);
    EXPECT_TRUE(device.Result().image == image);
}

// ---- strings from a device ----

TEST(StationDevices, EscapesAndBrokenUtf8FromADeviceReachNeitherTerminalNorLog) {
    EXPECT_EQ(devicetext::Shown("DEV\x1b[2J\xff\xc3\xa9\xe2\x82"), "DEV?[2J?é??");
    EXPECT_EQ(devicetext::Shown("\xc0\xaf\xed\xa0\x80\xc2\x9b"),
              "??????"); // overlong, surrogate, C1
    EXPECT_EQ(devicetext::Shown("Камера 相机"), "Камера 相机");

    StationRig rig(1);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    // The camera's serial string, as a hostile device could set it.
    const std::string serialFile = rig.File("sys/devices/devsim/usb1/1-1/serial");
    ASSERT_FALSE(ReadText(serialFile).empty());
    WriteText(serialFile, "X\x1b[2J\x1b]0;owned\x07\xff\n");
    for (const char* format : {"text", "json"}) {
        const std::string log = rig.File(std::string("station-") + format + ".log");
        auto cli =
            rig.Cli({"--watch", "--match", "1209:0001", "--log", log, "--log-format", format});
        ASSERT_TRUE(WaitUntil([&] {
            return Count(ReadText(log), "X?[2J?]0;owned??") >= 1 &&
                   ReadText(log).find("finish") != std::string::npos;
        })) << ReadText(log);
        cli->Signal(SIGINT);
        cli->Wait();
        const std::string all = cli->Out() + cli->Err() + ReadText(log);
        EXPECT_EQ(all.find('\x1b'), std::string::npos) << format;
        EXPECT_EQ(all.find('\x07'), std::string::npos) << format;
        EXPECT_EQ(all.find('\xff'), std::string::npos) << format;
        EXPECT_NE(cli->Out().find("X?[2J?]0;owned??"), std::string::npos) << cli->Out();
    }
    auto list = rig.Cli({"--list"});
    EXPECT_EQ(list->Wait(), 0);
    EXPECT_NE(list->Out().find("serial X?[2J?]0;owned??"), std::string::npos) << list->Out();
}

// ---- the log ----

TEST(StationLog, ALogThatCannotBeWrittenStopsTheStationBeforeAnUnrecordedUpdate) {
    StationRig rig(2);
    // A log whose reader goes away: its writes fail from then on, like a full disk's.
    CLogPipe log(rig.File("log.fifo"));
    ASSERT_TRUE(log.IsOpen());
    const std::string& fifo = log.Path();
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", fifo});
    ASSERT_TRUE(
        WaitUntil([&] { return log.Read().find("waiting for cameras") != std::string::npos; }));
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_TRUE(WaitUntil([&] { return log.Read().find("finish") != std::string::npos; }))
        << log.Logged();
    log.Close();
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    // The station sees camera 1 within a second; one that went on without its log would update it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 74) << cli->Err();
    EXPECT_NE(cli->Err().find("cannot write the log " + fifo), std::string::npos) << cli->Err();
    EXPECT_TRUE(rig.Received(0) == rig.Image());
    EXPECT_TRUE(rig.Received(1).empty()) << "camera 1 was updated without its record";

    // A log that cannot even be opened says why; /dev/full takes no line at all.
    auto folder = rig.Cli({"--watch", "--match", "1209:0001", "--log", rig.Dir()});
    EXPECT_EQ(folder->Wait(), 74);
    EXPECT_NE(folder->Err().find("cannot open the log " + rig.Dir() + ": it is a folder"),
              std::string::npos)
        << folder->Err();
    auto full = rig.Cli({"--watch", "--match", "1209:0001", "--log", "/dev/full"});
    EXPECT_EQ(full->Wait(), 74);
    EXPECT_NE(full->Err().find("cannot write the log /dev/full"), std::string::npos) << full->Err();
}

TEST(StationLog, RecordsForMachinesAndLinesForPeople) {
    station::UpdateRecord r;
    r.unixTime = 1798000000;
    r.device = "/dev/ttyACM0";
    r.usbId = "1209:0001";
    r.serial = "A\"B\\";
    r.databaseVersion = 20;
    r.imageSize = 1389600;
    r.imageSha256 = "ab";
    r.resultCode = 4;
    r.result = "USB connect error";
    r.seconds = 2.5;
    r.cause = "the camera hung up during block 17 of 1358";
    r.startUnixMs = 1797999997500;
    r.endUnixMs = 1798000000007;
    r.station = "station-3";
    r.toolVersion = "1.0.0.2";
    EXPECT_EQ(station::RecordAsJson(r),
              "{\"time\":\"2026-12-23T04:26:40Z\",\"device\":\"/dev/ttyACM0\",\"usb_id\":"
              "\"1209:0001\",\"serial\":\"A\\\"B\\\\\",\"device_version\":null,"
              "\"image_database_version\":20,\"image_size\":1389600,\"image_sha256\":\"ab\","
              "\"result_code\":4,\"result\":\"USB connect error\",\"seconds\":2.500,"
              "\"cause\":\"the camera hung up during block 17 of 1358\","
              "\"start\":\"2026-12-23T04:26:37.500Z\",\"end\":\"2026-12-23T04:26:40.007Z\","
              "\"station\":\"station-3\",\"tool_version\":\"1.0.0.2\",\"usb_port\":null}");
    EXPECT_EQ(station::UtcMillisTimestamp(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(station::JsonString("\x01\n"), "\"\\u0001\\u000a\"");

    StationRig rig(2);
    const std::string text = rig.File("station.log"), json = rig.File("station.json");
    WriteText(text, "an old line without its end");
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    auto t = rig.Cli({"--watch", "--match", "1209:0001", "--log", text});
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(text), "finish") == 1; })) << ReadText(text);
    t->Signal(SIGINT);
    EXPECT_EQ(t->Wait(), 130);
    const std::string lines = ReadText(text);
    EXPECT_EQ(lines.compare(0, 29, "an old line without its end\n2"), 0) << lines;
    const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4} .*");
    std::istringstream in(lines.substr(28));
    for (std::string line; std::getline(in, line);)
        EXPECT_TRUE(std::regex_match(line, stamp)) << line;

    ASSERT_EQ(rig.Rack().Unplug(0), 1);
    auto j = rig.Cli({"--watch", "--match", "1209:0001", "--log", json, "--log-format", "json",
                      "--station-name", "station \"3\""});
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(json), "\"result\"") == 2; }))
        << ReadText(json);
    j->Signal(SIGINT);
    EXPECT_EQ(j->Wait(), 130);
    // The station's start and stop around its updates, told apart by "event".
    std::string all = ReadText(json);
    const std::regex event(
        "^\\{\"event\":\"station_(start|stop)\",\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:"
        "\\d\\d\\.\\d{3}Z\",\"station\":\"station "
        "\\\\\"3\\\\\"\",\"tool_version\":\"[^\"]+\",.*\\}\n");
    std::smatch first, last;
    const size_t lastLine = all.rfind('\n', all.size() - 2) + 1;
    ASSERT_TRUE(
        std::regex_search(all.cbegin(), all.cbegin() + long(all.find('\n') + 1), first, event))
        << all;
    EXPECT_EQ(first[1], "start");
    ASSERT_TRUE(std::regex_search(all.cbegin() + long(lastLine), all.cend(), last, event)) << all;
    EXPECT_EQ(last[1], "stop");
    EXPECT_NE(all.find("\"why\":\"interrupted\",\"updates\":2}"), std::string::npos) << all;
    // One JSON object a line, one line an update, as many as the summary counts.
    const std::string records = all.substr(all.find('\n') + 1, lastLine - all.find('\n') - 1);
    const std::regex object(
        "^\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\"device\":\"[^\"]+\","
        "\"usb_id\":\"1209:0001\",\"serial\":\"DEVSIM-\\d\",\"device_version\":\"2.05\","
        "\"image_database_version\":33,\"image_size\":40960,\"image_sha256\":\"[0-9a-f]{64}\","
        "\"result_code\":0,\"result\":\"Upload file finish[^\"]+\",\"seconds\":[0-9.]+,"
        "\"cause\":null,\"start\":\"[-0-9T:]+\\.\\d{3}Z\",\"end\":\"[-0-9T:]+\\.\\d{3}Z\","
        "\"station\":\"station "
        "\\\\\"3\\\\\"\",\"tool_version\":\"[^\"]+\",\"usb_port\":\"1-\\d\"\\}$");
    std::istringstream jin(records);
    size_t count = 0;
    for (std::string line; std::getline(jin, line); ++count)
        EXPECT_TRUE(std::regex_match(line, object)) << line;
    EXPECT_EQ(count, 2u) << records;
    EXPECT_NE(j->Out().find("2 updated, 0 failed, 0 stopped"), std::string::npos) << j->Out();
    // The digest as the system's own tool gives it.
    FILE* sum = popen(("sha256sum '" + rig.File("image.bin") + "'").c_str(), "r");
    ASSERT_NE(sum, nullptr);
    char digest[65] = {};
    ASSERT_EQ(std::fread(digest, 1, 64, sum), 64u);
    pclose(sum);
    EXPECT_EQ(Count(records, digest), 2u) << digest;
}

TEST(StationSummary, CountsSerialsAndNoEmptyTable) {
    StationRig rig(2);
    auto idle = rig.Cli({"--watch", "--match", "1209:0001"});
    ASSERT_EQ(idle->ReadLines(1).find("waiting for cameras") != std::string::npos, true);
    idle->Signal(SIGINT);
    EXPECT_EQ(idle->Wait(), 130);
    EXPECT_EQ(idle->Out().find("device"), std::string::npos) << idle->Out();
    EXPECT_NE(idle->Out().find("station: interrupted after 0 update(s)"), std::string::npos);

    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    auto all = rig.Cli({"--all", "--match", "1209:0001"});
    EXPECT_EQ(all->Wait(), 0);
    EXPECT_NE(all->Out().find("serial"), std::string::npos) << all->Out();
    EXPECT_NE(all->Out().find("DEVSIM-0"), std::string::npos) << all->Out();
    EXPECT_NE(all->Out().find("DEVSIM-1"), std::string::npos) << all->Out();
    EXPECT_NE(all->Out().find("2 updated, 0 failed, 0 stopped"), std::string::npos) << all->Out();

    // The station's own words follow the language.
    auto ru = rig.Cli({"--all", "--match", "1209:0001"}, "ru_RU.UTF-8");
    EXPECT_EQ(ru->Wait(), 0);
    EXPECT_NE(ru->Out().find("серийный номер"), std::string::npos) << ru->Out();
    EXPECT_NE(ru->Out().find("обновлено: 2, ошибок: 0, остановлено: 0"), std::string::npos);
    auto zh = rig.Cli({}, "zh_CN.UTF-8");
    EXPECT_EQ(zh->Wait(), 64);
    EXPECT_NE(zh->Err().find("找到 2 台设备"), std::string::npos) << zh->Err();
}

// ---- plugs the poll does not see ----

TEST(StationPlugs, ACameraBackWithinAPollIsUpdatedAgain) {
    StationRig rig(1);
    const std::string log = rig.File("station.log");
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", log});
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "finish") == 1; })) << ReadText(log);
    // udev giving the node its group and mode is no new plug.
    ASSERT_EQ(lchown(rig.Node(0).c_str(), getuid(), getgid()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Count(ReadText(log), "plugged in: updating"), 1u) << ReadText(log);
    // Out and back in far less than the station's poll.
    ASSERT_EQ(rig.Rack().Unplug(0), 1);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadText(log), "finish") == 2; }, 8000))
        << ReadText(log);
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_NE(cli->Out().find("2 updated, 0 failed, 0 stopped"), std::string::npos) << cli->Out();
    EXPECT_EQ(Count(ReadText(log), "plugged in: updating"), 2u) << ReadText(log);
}

// A camera outside the rack, serving one update: the test makes its sysfs entry and its node.
class CLoneCamera {
  public:
    explicit CLoneCamera(const std::string& output)
        : m_device(WithOutput(output)), m_pty(m_device.OpenPty()) {
        m_device.StartThread(3000);
    }
    const std::string& Pty() const { return m_pty; }
    void Join() { m_device.Join(); }

  private:
    // Static because it runs in the initializer list, before the members exist.
    static devsim::DeviceConfig WithOutput(const std::string& output) {
        devsim::DeviceConfig config;
        config.outputPath = output;
        return config;
    }
    // Must stay above m_pty: members are set up in the order they are declared, and m_pty gets its
    // value from a call on this device.
    devsim::CSimDevice m_device;
    const std::string m_pty;
};

TEST(StationPlugs, ANodeThatComesLateIsWaitedFor) {
    StationRig rig(0);
    CLoneCamera camera(rig.File("late.bin"));
    MakeUsbTty(rig.File("sys"), "ttyACM3", "1209", "0001", "LATE");
    auto cli = rig.Cli({"--watch", "--match", "1209:0001"});
    ASSERT_NE(cli->ReadLines(2).find("LATE plugged in"), std::string::npos);
    // udev makes the node a moment after the kernel announced the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(symlink(camera.Pty().c_str(), rig.Node(3).c_str()), 0);
    std::string seen;
    while (seen.find("LATE ") == std::string::npos || seen.find("finish") == std::string::npos) {
        const std::string line = cli->ReadLines(1);
        ASSERT_FALSE(line.empty()) << seen;
        seen += line;
    }
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130) << seen << cli->Out();
    EXPECT_NE(cli->Out().find("1 updated, 0 failed, 0 stopped"), std::string::npos) << cli->Out();
    camera.Join();
    EXPECT_TRUE(ReadText(rig.File("late.bin")) == ReadText(rig.File("image.bin")));
}

TEST(StationPlugs, APortThatOpensOnTheNextPlugGivesThatPlugOneUpdate) {
    StationRig rig(0);
    CLoneCamera camera(rig.File("next.bin"));
    const std::string sys = rig.File("sys");
    MakeUsbTty(sys, "ttyACM3", "1209", "0001", "NEXT", "5");
    const std::string log = rig.File("station.log");
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", log});
    ASSERT_NE(cli->ReadLines(2).find("NEXT plugged in"), std::string::npos);
    // Before its node came, it was pulled out and plugged in again within the poll; the new
    // plug's node comes at once, so the open that was waiting for the node reaches the new plug.
    ASSERT_EQ(std::system(("rm -r '" + sys + "/class/tty/ttyACM3' '" + sys +
                           "/devices/fake/usb9/9-ttyACM3'")
                              .c_str()),
              0);
    MakeUsbTty(sys, "ttyACM3", "1209", "0001", "NEXT", "6");
    ASSERT_EQ(symlink(camera.Pty().c_str(), rig.Node(3).c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "update successful") >= 1; }))
        << ReadText(log);
    // Two more looks: the plug is not taken for another one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_NE(cli->Out().find("1 updated, 1 failed, 0 stopped"), std::string::npos) << cli->Out();
    camera.Join();
    const std::string text = ReadText(log);
    // The first plug's record says what became of it; the second plug has one update.
    EXPECT_EQ(Count(text, "NEXT plugged in again before its update began"), 1u) << text;
    EXPECT_EQ(Count(text, "NEXT Upload file finish"), 1u) << text;
    EXPECT_EQ(Count(text, " s)"), 2u) << text;
    EXPECT_TRUE(ReadText(rig.File("next.bin")) == ReadText(rig.File("image.bin")));
}

// ---- the live view ----

TEST(StationView, FitsTheTerminal) {
    std::vector<station::BoardLine> lines;
    for (int k = 0; k < 32; ++k)
        lines.push_back({"/dev/ttyACM" + std::to_string(k), k % 5 == 0});
    const auto compact = station::FitView(lines, "32 cameras", {80, 24});
    ASSERT_EQ(compact.size(), 8u);
    EXPECT_EQ(compact[0], "32 cameras");
    EXPECT_EQ(compact[1], "/dev/ttyACM0");
    EXPECT_EQ(compact[7], "/dev/ttyACM30");
    EXPECT_EQ(station::FitView(lines, "", {80, 33}).size(), 32u);
    EXPECT_LE(
        station::FitView(std::vector<station::BoardLine>(40, {"x", true}), "", {80, 24}).size(),
        23u);
    EXPECT_EQ(station::DisplayWidth("升级中 ab"), 9);
    EXPECT_EQ(station::CutToWidth("升级中 ab", 5), "升级");
    EXPECT_EQ(station::CutToWidth("обновление", 4), "обно");
}

// The CLI with a pseudo-terminal of `columns` x `rows` as its standard error.
std::string RunOnTerminal(StationRig& rig, const std::vector<std::string>& args, int columns,
                          int rows) {
    int master = -1;
    winsize size{};
    size.ws_col = static_cast<unsigned short>(columns);
    size.ws_row = static_cast<unsigned short>(rows);
    Env env = rig.Trees();
    env.emplace_back("LC_ALL", "C.UTF-8");
    const CCliExec exec(args, env);
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1); // only the view on the terminal
        exec.Exec();
    }
    std::string seen;
    char buffer[4096];
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0)
        seen.append(buffer, size_t(n));
    close(master);
    waitpid(pid, nullptr, 0);
    return seen;
}

TEST(StationView, ManyCamerasOnASmallTerminalNeverScrollNorWrap) {
    // Each camera holds its second packet for 2 s, so that all are on the board together for
    // several redraws however slowly the machine starts them.
    StationRig rig(12, true, 20 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 2;
        device.slowMs = 2000;
    });
    for (int k = 0; k < 12; ++k)
        ASSERT_EQ(rig.Rack().Plug(k), 1);
    const std::string seen = RunOnTerminal(
        rig, {"--all", "--match", "1209:0001", "--image", rig.File("image.bin")}, 40, 10);
    ASSERT_NE(seen.find("12 cameras: "), std::string::npos) << seen;
    // Every line drawn fits in 39 columns, and the cursor never goes up past the view.
    size_t at = 0, linesDrawn = 0;
    while ((at = seen.find("\x1b[K", at)) != std::string::npos) {
        const size_t begin = seen.rfind('\r', at);
        ASSERT_NE(begin, std::string::npos);
        std::string line = seen.substr(begin + 1, at - begin - 1);
        // The terminal's own CR LF for each newline, and the control sequences, take no columns.
        line = std::regex_replace(line, std::regex("\x1b\\[[0-9]*[A-Za-z]|\n"), "");
        EXPECT_LE(station::DisplayWidth(line), 39) << testing::PrintToString(line);
        ++linesDrawn;
        at += 3;
    }
    EXPECT_GT(linesDrawn, 9u);
    const std::regex up("\x1b\\[([0-9]+)A");
    for (auto it = std::sregex_iterator(seen.begin(), seen.end(), up); it != std::sregex_iterator();
         ++it)
        EXPECT_LE(std::stoi((*it)[1]), 9) << "moved up past the view";
    for (int k = 0; k < 12; ++k)
        EXPECT_TRUE(rig.Received(k) == rig.Image()) << k;
}

TEST(StationView, TheStationShowsLiveLinesNotScrollingProgress) {
    StationRig rig(2, true, 100 * 1024);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    int master = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    Env env = rig.Trees();
    env.emplace_back("LC_ALL", "C.UTF-8");
    const CCliExec exec({"--watch", "--match", "1209:0001", "--image", rig.File("image.bin")}, env);
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) exec.Exec();
    std::string seen;
    char buffer[4096];
    while (Count(seen, "finish") < 2) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        ASSERT_GT(n, 0) << seen;
        seen.append(buffer, size_t(n));
    }
    kill(pid, SIGINT);
    ssize_t n;
    while ((n = read(master, buffer, sizeof buffer)) > 0)
        seen.append(buffer, size_t(n));
    close(master);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(seen.find("progress "), std::string::npos) << seen;
    EXPECT_NE(seen.find("updating"), std::string::npos) << seen;
    EXPECT_NE(seen.find("KiB/s"), std::string::npos) << seen;
}

// ---- plugs and stops ----

TEST(StationPlugs, UpdatesEachCameraAsItComesAndAgainWhenItComesBack) {
    StationRig rig(3, true, 60 * 1024); // about 0.7 s a camera on the paced wire
    const std::string log = rig.File("station.log");
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", log});
    const auto waitFor = [&](const std::string& what, size_t times) {
        for (int i = 0; i < 300 && Count(ReadText(log), what) < times; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Count(ReadText(log), what) >= times;
    };
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    ASSERT_TRUE(waitFor(rig.Node(1) + " DEVSIM-1 plugged in", 1)) << ReadText(log);
    // Camera 1 is pulled out during its update.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(rig.Rack().Unplug(1), 1);
    ASSERT_EQ(rig.Rack().Plug(2), 1);
    ASSERT_TRUE(waitFor("update successful", 2)) << ReadText(log);
    ASSERT_TRUE(waitFor("USB connect error", 1)) << ReadText(log);
    // Still plugged in: cameras 0 and 2 are not updated again. Camera 1 comes back: it is.
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    ASSERT_TRUE(waitFor("update successful", 3)) << ReadText(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    cli->Signal(SIGINT);
    // How the station ended; the cameras' results are in the log and the summary.
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_NE(cli->Out().find("3 updated, 1 failed, 0 stopped"), std::string::npos) << cli->Out();
    const std::string text = ReadText(log);
    EXPECT_EQ(Count(text, "plugged in: updating"), 4u) << text;
    EXPECT_EQ(Count(text, rig.Node(0) + " DEVSIM-0 Upload file finish"), 1u) << text;
    EXPECT_EQ(Count(text, rig.Node(2) + " DEVSIM-2 Upload file finish"), 1u) << text;
    EXPECT_EQ(Count(text, rig.Node(1) + " DEVSIM-1 Upload file finish"), 1u) << text;
    EXPECT_EQ(Count(text, rig.Node(1) + " DEVSIM-1 USB connect error"), 1u) << text;
    EXPECT_NE(text.find("station: interrupted after 4 update(s)"), std::string::npos) << text;
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(rig.Received(k) == rig.Image()) << "camera " << k;
    // Every result line starts with its time stamp.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[13] == ':') << line;
    EXPECT_NE(cli->Out().find("database"), std::string::npos) << "the session's summary";
}

TEST(StationStop, CtrlCCancelsARunningUpdateCleanly) {
    StationRig rig(1, true, 400 * 1024); // long enough to be interrupted
    auto cli = rig.Cli({"--watch", "--match", "1209:0001"});
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    std::string seen;
    while (seen.find("plugged in: updating") == std::string::npos) {
        const std::string line = cli->ReadLines(1);
        ASSERT_FALSE(line.empty());
        seen += line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_NE(cli->Out().find(rig.Node(0) + " DEVSIM-0 stopped"), std::string::npos) << cli->Out();
    EXPECT_LT(rig.Received(0).size(), rig.Image().size());
}

} // namespace
