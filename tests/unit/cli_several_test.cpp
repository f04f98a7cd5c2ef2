// The command line with several cameras: cameras found in (a fake) sysfs, and several updated at
// once, against simulated cameras on pseudo-terminals.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "station_support.h"

namespace {

using namespace clitest;

// ---- finding cameras ----

TEST(CameraSearch, NoneOneOrSeveralCameras) {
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
        StationRig rig(3);
        for (int k = 0; k < c.plugged; ++k)
            ASSERT_EQ(rig.Rack().Plug(k), 1);
        auto cli = rig.Cli(c.args);
        EXPECT_EQ(cli->Wait(), c.exitCode) << cli->Err();
        EXPECT_NE((cli->Out() + cli->Err()).find(c.message), std::string::npos)
            << cli->Out() << cli->Err();
        for (int k = 0; k < c.plugged; ++k) {
            const bool updated = c.exitCode == 0;
            EXPECT_EQ(rig.Received(k) == rig.Image(), updated) << "camera " << k;
            if (!updated) {
                EXPECT_TRUE(rig.Received(k).empty()) << "a camera not chosen heard from us";
            }
        }
    }
}

TEST(CameraSearch, ListAndMatchSendNothing) {
    StationRig rig(3);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(rig.Rack().Plug(k), 1);
    auto list = rig.Cli({"--list"}, "C.UTF-8", false);
    EXPECT_EQ(list->Wait(), 0);
    EXPECT_EQ(Count(list->Out(), "\n"), 3u) << list->Out();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NE(list->Out().find(rig.Node(k)), std::string::npos) << list->Out();
        EXPECT_NE(list->Out().find("DEVSIM-" + std::to_string(k)), std::string::npos);
    }
    EXPECT_NE(list->Out().find(devsim::kSimVendorId), std::string::npos);

    for (const char* match : {"1209:0001", "dash camera", "KESTRIX"}) {
        auto matched = rig.Cli({"--list", "--match", match}, "C.UTF-8", false);
        EXPECT_EQ(matched->Wait(), 0);
        EXPECT_EQ(Count(matched->Out(), "\n"), 3u) << match;
    }
    auto none = rig.Cli({"--list", "--match", "1209:0002"}, "C.UTF-8", false);
    EXPECT_EQ(none->Wait(), 0);
    EXPECT_TRUE(none->Out().empty());
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(rig.Received(k).empty()) << "listing sent bytes to camera " << k;
}

// ---- several cameras at once ----

TEST(SeveralCameras, AllAtOnceOneUnpluggedMidTransferDisturbsNoOther) {
    // Paced like a real wire, so that the three transfers overlap and one can be pulled out.
    StationRig rig(3, true, 200 * 1024);
    for (int k = 0; k < 3; ++k)
        ASSERT_EQ(rig.Rack().Plug(k), 1);
    auto cli = rig.Cli({"--all", "--match", "1209:0001", "--events"});
    // Camera 1 is pulled out once it has taken a few packets.
    const std::string device1 = rig.Node(1);
    std::string seen;
    while (Count(seen, device1 + " status 2 ") < 5) {
        const std::string line = cli->ReadLines(1);
        ASSERT_FALSE(line.empty()) << seen;
        seen += line;
    }
    ASSERT_EQ(rig.Rack().Unplug(1), 1);
    EXPECT_EQ(cli->Wait(), 4) << "the status of the first camera that failed";
    const std::string out = seen + cli->Out();
    EXPECT_TRUE(rig.Received(0) == rig.Image());
    EXPECT_TRUE(rig.Received(2) == rig.Image());
    // Events carry their device; each camera ends with its own outcome.
    EXPECT_EQ(Count(out, rig.Node(0) + " status 3 100\n"), 1u) << out;
    EXPECT_EQ(Count(out, rig.Node(2) + " status 3 100\n"), 1u);
    EXPECT_EQ(Count(out, rig.Node(1) + " status 4 0\n"), 1u);
    EXPECT_EQ(Count(out, rig.Node(1) + " status 3"), 0u);
    // What happened to it, in a line of its own.
    EXPECT_EQ(Count(out, rig.Node(1) + " the camera hung up during block "), 1u) << out;
    // The summary: one row per camera with its versions, result and time.
    const size_t header = out.rfind("\ndevice ");
    ASSERT_NE(header, std::string::npos) << out;
    const std::string summary = out.substr(header);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(Count(summary, rig.Node(k) + " "), 1u) << summary;
    EXPECT_EQ(Count(summary, "V2.05"), 3u) << summary;
    EXPECT_EQ(Count(summary, "Upload file finish, update successful!Please reboot."), 2u);
    EXPECT_EQ(Count(summary, "USB connect error, failed to update!"), 1u);
}

TEST(SeveralCameras, RepeatedPortsInTheirOrderWithPlainPrefixedLines) {
    StationRig rig(2);
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(rig.Rack().Plug(k), 1);
    const std::string missing = rig.File("dev/ttyACM9");
    auto cli = rig.Cli({"--port", rig.Node(1), "--port", missing, "--port", rig.Node(0)});
    EXPECT_EQ(cli->Wait(), 4);
    EXPECT_TRUE(rig.Received(0) == rig.Image());
    EXPECT_TRUE(rig.Received(1) == rig.Image());
    // Off a terminal: plain lines, each prefixed with its device.
    EXPECT_NE(cli->Err().find(rig.Node(1) + " progress 100%"), std::string::npos) << cli->Err();
    EXPECT_NE(cli->Out().find(rig.Node(0) + " DEVICE VER:V2.05 | DB VER: 33"), std::string::npos)
        << cli->Out();
    EXPECT_NE(cli->Out().find(missing + " cannot open the port: no such file"), std::string::npos)
        << cli->Out();
}

} // namespace
