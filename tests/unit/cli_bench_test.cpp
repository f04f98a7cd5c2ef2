// The command line on a service bench: cameras found in (a fake) sysfs, several updated at once,
// and the plug-and-update station, against simulated cameras on pseudo-terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench_support.h"

namespace {

using namespace clitest;

// ---- finding cameras ----

TEST(BenchFind, NoneOneOrSeveralCameras) {
    struct Case {
        int plugged;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } cases[] = {
        {0, {}, 4, "no camera found; connect it, or name the port with --port"},
        {1, {}, 0, "Camera found on "},
        {3, {}, 64, "3 cameras found; name one with --port, or update them all with --all"},
        {3, {"--match", "nothing-like-it"}, 4, "no camera matches --match nothing-like-it (3 "},
    };
    for (const Case& c : cases) {
        // Each case gets its own bench with no camera plugged in and nothing received yet, so it
        // cannot see what an earlier case sent. The loop below fills the first `plugged` of the
        // three slots.
        Bench bench(3);
        for (int k = 0; k < c.plugged; ++k)
            ASSERT_EQ(bench.Rack().Plug(k), 1);
        auto cli = bench.Cli(c.args);
        EXPECT_EQ(cli->Wait(), c.exitCode) << cli->Err();
        EXPECT_NE((cli->Out() + cli->Err()).find(c.message), std::string::npos)
            << cli->Out() << cli->Err();
        for (int k = 0; k < c.plugged; ++k) {
            const bool updated = c.exitCode == 0;
            EXPECT_EQ(bench.Received(k) == bench.Image(), updated) << "camera " << k;
            if (!updated) {
                // An image cut short would differ from the whole one too, so the comparison above
                // is not enough: not one byte may have arrived.
                EXPECT_TRUE(bench.Received(k).empty()) << "a camera not chosen heard from us";
            }
        }
    }
}

TEST(BenchFind, ListAndMatchSendNothing) {
    Bench bench(3);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(bench.Rack().Plug(k), 1);
    auto list = bench.Cli({"--list"}, "C.UTF-8", false);
    EXPECT_EQ(list->Wait(), 0);
    EXPECT_EQ(Count(list->Out(), "\n"), 3u) << list->Out();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NE(list->Out().find(bench.Node(k)), std::string::npos) << list->Out();
        EXPECT_NE(list->Out().find("DEVSIM-" + std::to_string(k)), std::string::npos);
    }
    EXPECT_NE(list->Out().find(devsim::kSimVendorId), std::string::npos);

    for (const char* match : {"1209:0001", "dash camera", "KESTRIX"}) {
        auto matched = bench.Cli({"--list", "--match", match}, "C.UTF-8", false);
        EXPECT_EQ(matched->Wait(), 0);
        EXPECT_EQ(Count(matched->Out(), "\n"), 3u) << match;
    }
    // The id differs in its product half alone. A list that matches nothing is no error: exit code
    // 0 and no output, where an update that matches nothing ends with 4.
    auto none = bench.Cli({"--list", "--match", "1209:0002"}, "C.UTF-8", false);
    EXPECT_EQ(none->Wait(), 0);
    EXPECT_TRUE(none->Out().empty());
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(bench.Received(k).empty()) << "listing sent bytes to camera " << k;
}

// ---- several cameras at once ----

TEST(BenchSeveral, AllAtOnceOneUnpluggedMidTransferDisturbsNoOther) {
    // Paced like a real wire, so that the three transfers overlap and one can be pulled out.
    Bench bench(3, true, 200 * 1024);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(bench.Rack().Plug(k), 1);
    auto cli = bench.Cli({"--all", "--match", "1209:0001", "--events"});
    // Camera 1 is pulled out once it has taken a few packets.
    const std::string device1 = bench.Node(1);
    std::string seen;
    // Holds the test until camera 1 has reported five status 2 events, so the unplug falls inside
    // its transfer. An empty line means the output has ended, and the assert then keeps the loop
    // from going round for good.
    while (Count(seen, device1 + " status 2 ") < 5) {
        const std::string line = cli->ReadLines(1);
        ASSERT_FALSE(line.empty()) << seen;
        seen += line;
    }
    ASSERT_EQ(bench.Rack().Unplug(1), 1);
    EXPECT_EQ(cli->Wait(), 4) << "the status of the first camera that failed";
    const std::string out = seen + cli->Out();
    EXPECT_TRUE(bench.Received(0) == bench.Image());
    EXPECT_TRUE(bench.Received(2) == bench.Image());
    // Events carry their device; each camera ends with its own outcome.
    EXPECT_EQ(Count(out, bench.Node(0) + " status 3 100\n"), 1u) << out;
    EXPECT_EQ(Count(out, bench.Node(2) + " status 3 100\n"), 1u);
    EXPECT_EQ(Count(out, bench.Node(1) + " status 4 0\n"), 1u);
    // No value follows the 3 here, so a finish would be found whatever number came with it.
    EXPECT_EQ(Count(out, bench.Node(1) + " status 3"), 0u);
    // What happened to it, in a line of its own.
    EXPECT_EQ(Count(out, bench.Node(1) + " the camera hung up during block "), 1u) << out;
    // The summary: one row per camera with its versions, result and time.
    const size_t header = out.rfind("\ndevice ");
    // Has to hold before the substr below, which throws when it starts at npos. The search runs
    // from the end, so the table is found behind the event lines.
    ASSERT_NE(header, std::string::npos) << out;
    const std::string summary = out.substr(header);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Count(summary, bench.Node(k) + " "), 1u) << summary;
    // Camera 1 counts as well: its version was read before the transfer it was pulled out of.
    EXPECT_EQ(Count(summary, "V2.05"), 3u) << summary;
    EXPECT_EQ(Count(summary, "Upload file finish, update successful!Please reboot."), 2u);
    EXPECT_EQ(Count(summary, "USB connect error, failed to update!"), 1u);
}

TEST(BenchSeveral, RepeatedPortsInTheirOrderWithPlainPrefixedLines) {
    Bench bench(2);
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(bench.Rack().Plug(k), 1);
    // The bench's device folder exists and this node does not. The port that fails sets the exit
    // code to 4, yet the cameras named before and after it must still be updated.
    const std::string missing = bench.File("dev/ttyACM9");
    auto cli = bench.Cli({"--port", bench.Node(1), "--port", missing, "--port", bench.Node(0)});
    EXPECT_EQ(cli->Wait(), 4);
    EXPECT_TRUE(bench.Received(0) == bench.Image());
    EXPECT_TRUE(bench.Received(1) == bench.Image());
    // Off a terminal: plain lines, each prefixed with its device.
    EXPECT_NE(cli->Err().find(bench.Node(1) + " progress 100%"), std::string::npos) << cli->Err();
    // V2.05 is the simulated camera's version 0x0205, high byte and low byte; 33 is the number the
    // bench gave MakeImage.
    EXPECT_NE(cli->Out().find(bench.Node(0) + " DEVICE VER:V2.05 | DB VER: 33"), std::string::npos)
        << cli->Out();
    EXPECT_NE(cli->Out().find(missing + " cannot open the port: no such file"), std::string::npos)
        << cli->Out();
}

// ---- the station ----

TEST(BenchStation, UpdatesEachCameraAsItComesAndAgainWhenItComesBack) {
    Bench bench(3, true, 60 * 1024); // about 0.7 s a camera on the paced wire
    const std::string log = bench.File("station.log");
    auto cli = bench.Cli({"--watch", "--match", "1209:0001", "--log", log});
    const auto waitFor = [&](const std::string& what, size_t times) {
        for (int i = 0; i < 300 && Count(ReadText(log), what) < times; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return Count(ReadText(log), what) >= times;
    };
    ASSERT_EQ(bench.Rack().Plug(0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_EQ(bench.Rack().Plug(1), 1);
    ASSERT_TRUE(waitFor(bench.Node(1) + " DEVSIM-1 plugged in", 1)) << ReadText(log);
    // Camera 1 is pulled out during its update.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(bench.Rack().Unplug(1), 1);
    ASSERT_EQ(bench.Rack().Plug(2), 1);
    ASSERT_TRUE(waitFor("update successful", 2)) << ReadText(log);
    ASSERT_TRUE(waitFor("USB connect error", 1)) << ReadText(log);
    // Still plugged in: cameras 0 and 2 are not updated again. Camera 1 comes back: it is.
    ASSERT_EQ(bench.Rack().Plug(1), 1);
    ASSERT_TRUE(waitFor("update successful", 3)) << ReadText(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    cli->Signal(SIGINT);
    // How the station ended; the cameras' results are in the log and the summary.
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_NE(cli->Out().find("3 updated, 1 failed, 0 stopped"), std::string::npos) << cli->Out();
    const std::string text = ReadText(log);
    EXPECT_EQ(Count(text, "plugged in: updating"), 4u) << text;
    EXPECT_EQ(Count(text, bench.Node(0) + " DEVSIM-0 Upload file finish"), 1u) << text;
    EXPECT_EQ(Count(text, bench.Node(2) + " DEVSIM-2 Upload file finish"), 1u) << text;
    EXPECT_EQ(Count(text, bench.Node(1) + " DEVSIM-1 Upload file finish"), 1u) << text;
    EXPECT_EQ(Count(text, bench.Node(1) + " DEVSIM-1 USB connect error"), 1u) << text;
    EXPECT_NE(text.find("station: interrupted after 4 update(s)"), std::string::npos) << text;
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(bench.Received(k) == bench.Image()) << "camera " << k;
    // Every result line starts with its time stamp.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_TRUE(line.size() > 20 && line[4] == '-' && line[13] == ':') << line;
    EXPECT_NE(cli->Out().find("database"), std::string::npos) << "the session's summary";
}

TEST(BenchStation, CtrlCCancelsARunningUpdateCleanly) {
    Bench bench(1, true, 400 * 1024); // long enough to be interrupted
    auto cli = bench.Cli({"--watch", "--match", "1209:0001"});
    ASSERT_EQ(bench.Rack().Plug(0), 1);
    std::string seen;
    while (seen.find("plugged in: updating") == std::string::npos) {
        const std::string line = cli->ReadLines(1);
        ASSERT_FALSE(line.empty());
        seen += line;
    }
    // At the pace given in the test above, 60 KiB in about 0.7 s, 400 KiB take over 4 s, so a
    // signal after 1 s lands in the middle of the transfer.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    cli->Signal(SIGINT);
    // 130 is 128 plus SIGINT's number 2. It stands for a session without a failure; in the test
    // above a camera had failed, and that failure's 4 was returned instead.
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_NE(cli->Out().find(bench.Node(0) + " DEVSIM-0 stopped"), std::string::npos)
        << cli->Out();
    EXPECT_LT(bench.Received(0).size(), bench.Image().size());
}

} // namespace
