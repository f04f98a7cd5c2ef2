// The station run as a service on a machine that nobody watches: its log rotated under it, its
// exit status read by a supervisor, and the faults that such a machine meets beside the day.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "bench_support.h"

namespace {

using namespace clitest;

bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// ---- the log rotated under the station ----

TEST(StationLogRotation, ARenamedOrRemovedLogIsReopenedAtItsPathAtTheNextRecord) {
    Bench bench(2);
    const std::string log = bench.File("station.log");
    auto cli = bench.Cli({"--watch", "--match", "1209:0001", "--log", log});
    ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log), "waiting for cameras") == 1; }));
    // logrotate's `create`: the log is renamed, a new one takes its name later or never.
    ASSERT_EQ(std::rename(log.c_str(), bench.File("station.log.1").c_str()), 0);
    ASSERT_EQ(bench.Rack().Plug(0), 1);
    ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log), "DEVSIM-0 Upload file finish") == 1; }))
        << ReadText(log) << "\n--- the renamed log:\n"
        << ReadText(bench.File("station.log.1"));
    // Renamed and deleted at once: the next record makes the log anew.
    ASSERT_EQ(std::rename(log.c_str(), bench.File("station.log.2").c_str()), 0);
    ASSERT_EQ(unlink(bench.File("station.log.2").c_str()), 0);
    ASSERT_EQ(bench.Rack().Plug(1), 1);
    ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log), "DEVSIM-1 Upload file finish") == 1; }))
        << ReadText(log);
    cli->Signal(SIGINT);
    cli->Wait();
    const std::string first = ReadText(bench.File("station.log.1"));
    EXPECT_EQ(Count(first, "DEVSIM-0"), 0u) << "a record went to the renamed file:\n" << first;
    const std::string last = ReadText(log);
    EXPECT_EQ(Count(last, "DEVSIM-0"), 0u) << last;
    EXPECT_EQ(Count(last, "DEVSIM-1 plugged in"), 1u) << last;
    EXPECT_EQ(Count(last, "station: interrupted after 2 update(s)"), 1u) << last;
}

TEST(StationLogRotation, AHangUpReopensTheLogAndStopsNoUpdate) {
    // The camera holds its third packet for 4 s: the hang-up comes in the middle of its update.
    Bench bench(1, false, 40 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 3;
        device.slowMs = 4000;
    });
    const std::string log = bench.File("station.log");
    auto cli = bench.Cli({"--watch", "--match", "1209:0001", "--log", log});
    ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log), "waiting for cameras") == 1; }));
    ASSERT_EQ(bench.Rack().Plug(0), 1);
    ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log), "DEVSIM-0 plugged in") == 1; }));
    ASSERT_EQ(std::rename(log.c_str(), bench.File("station.log.1").c_str()), 0);
    // logrotate's postrotate: the log is there again at once, before any record asks for it.
    cli->Signal(SIGHUP);
    EXPECT_TRUE(WaitFor([&] { return Exists(log); }, 3000)) << "the hang-up did not reopen the log";
    ASSERT_TRUE(WaitFor([&] { return Count(ReadText(log), "DEVSIM-0 Upload file finish") == 1; }))
        << ReadText(log) << cli->Err();
    // A second hang-up with nothing renamed changes nothing either.
    cli->Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cli->Signal(SIGTERM);
    EXPECT_EQ(cli->Wait(), 143) << cli->Err();
    EXPECT_TRUE(bench.Received(0) == bench.Image()) << "the update was cut short";
    EXPECT_EQ(Count(ReadText(log), "station: terminated after 1 update(s)"), 1u) << ReadText(log);
    EXPECT_EQ(Count(ReadText(bench.File("station.log.1")), "finish"), 0u);
}

} // namespace
