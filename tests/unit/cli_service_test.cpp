// The station run as a service on a machine that nobody watches: its log rotated under it, its
// exit status read by a supervisor, and the faults that such a machine meets beside the day.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fstream>

#include "station_support.h"

namespace {

using namespace clitest;

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The lock file of the port at `pty` ("/dev/pts/7" -> "LCK..pts_7") in `dir`.
std::string LockFile(const std::string& dir, const std::string& pty) {
    std::string name = pty.substr(5);
    for (char& c : name)
        if (c == '/') c = '_';
    return dir + "/LCK.." + name;
}

// A lock file as another program of the convention writes it.
void WriteLock(const std::string& path, long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    WriteText(path, text);
}

// The station's command line on this rig, with the lock files in `lockDir`.
std::unique_ptr<CCliProcess> Station(StationRig& rig, const std::string& lockDir,
                                     std::vector<std::string> args) {
    args.push_back("--image");
    args.push_back(rig.File("image.bin"));
    Env env = rig.Trees();
    env.emplace_back("KESTRIX_LOCK_DIR", lockDir);
    return std::make_unique<CCliProcess>(args, rig.Dir(), "C.UTF-8", -1, env);
}

// ---- the log rotated under the station ----

TEST(StationLogRotation, ARenamedOrRemovedLogIsReopenedAtItsPathAtTheNextRecord) {
    StationRig rig(2);
    const std::string log = rig.File("station.log");
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", log});
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "waiting for cameras") == 1; }));
    // logrotate's `create`: the log is renamed, a new one takes its name later or never.
    ASSERT_EQ(std::rename(log.c_str(), rig.File("station.log.1").c_str()), 0);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "DEVSIM-0 Upload file finish") == 1; }))
        << ReadText(log) << "\n--- the renamed log:\n"
        << ReadText(rig.File("station.log.1"));
    // Renamed and deleted at once: the next record makes the log anew.
    ASSERT_EQ(std::rename(log.c_str(), rig.File("station.log.2").c_str()), 0);
    ASSERT_EQ(unlink(rig.File("station.log.2").c_str()), 0);
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "DEVSIM-1 Upload file finish") == 1; }))
        << ReadText(log);
    cli->Signal(SIGINT);
    cli->Wait();
    const std::string first = ReadText(rig.File("station.log.1"));
    EXPECT_EQ(Count(first, "DEVSIM-0"), 0u) << "a record went to the renamed file:\n" << first;
    const std::string last = ReadText(log);
    EXPECT_EQ(Count(last, "DEVSIM-0"), 0u) << last;
    EXPECT_EQ(Count(last, "DEVSIM-1 plugged in"), 1u) << last;
    EXPECT_EQ(Count(last, "station: interrupted after 2 update(s)"), 1u) << last;
}

TEST(StationLogRotation, AHangUpReopensTheLogAndStopsNoUpdate) {
    // The camera holds its third packet for 4 s: the hang-up comes in the middle of its update.
    StationRig rig(1, false, 40 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 3;
        device.slowMs = 4000;
    });
    const std::string log = rig.File("station.log");
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", log});
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "waiting for cameras") == 1; }));
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "DEVSIM-0 plugged in") == 1; }));
    ASSERT_EQ(std::rename(log.c_str(), rig.File("station.log.1").c_str()), 0);
    // logrotate's postrotate: the log is there again at once, before any record asks for it.
    cli->Signal(SIGHUP);
    EXPECT_TRUE(WaitUntil([&] { return Exists(log); }, 3000))
        << "the hang-up did not reopen the log";
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "DEVSIM-0 Upload file finish") == 1; }))
        << ReadText(log) << cli->Err();
    // A second hang-up with nothing renamed changes nothing either.
    cli->Signal(SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cli->Signal(SIGTERM);
    EXPECT_EQ(cli->Wait(), 143) << cli->Err();
    EXPECT_TRUE(rig.Received(0) == rig.Image()) << "the update was cut short";
    EXPECT_EQ(Count(ReadText(log), "station: terminated after 1 update(s)"), 1u) << ReadText(log);
    EXPECT_EQ(Count(ReadText(rig.File("station.log.1")), "finish"), 0u);
}

// ---- the faults beside the day ----

TEST(StationFaults, ACameraThatArrivesOnceTheLogFailedIsNotTakenButListed) {
    // Camera 0 holds its third packet for 3 s: the log fails while it is updated.
    StationRig rig(2, false, 40 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 3;
        device.slowMs = 3000;
    });
    // A log whose reader goes away: its writes fail from then on, as a full disk's do.
    CLogPipe log(rig.File("log.fifo"));
    ASSERT_TRUE(log.IsOpen());
    const std::string& fifo = log.Path();
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", fifo});
    ASSERT_TRUE(
        WaitUntil([&] { return log.Read().find("waiting for cameras") != std::string::npos; }));
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_TRUE(
        WaitUntil([&] { return log.Read().find("DEVSIM-0 plugged in") != std::string::npos; }));
    log.Close();
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    // The station ends by itself once camera 0 is done: no new camera, no signal.
    EXPECT_EQ(cli->Wait(), 74) << cli->Err();
    const std::string out = cli->Out(), err = cli->Err();
    EXPECT_NE(out.find("DEVSIM-1 not taken: the log cannot be written"), std::string::npos) << out;
    EXPECT_EQ(out.find("DEVSIM-1 plugged in"), std::string::npos) << "announced but never updated";
    EXPECT_TRUE(rig.Received(1).empty());
    EXPECT_TRUE(rig.Received(0) == rig.Image());
    // Camera 0's record could not be kept: the terminal says so, with its result.
    EXPECT_NE(err.find("cannot write the log " + fifo), std::string::npos) << err;
    EXPECT_NE(out.find("DEVSIM-0 Upload file finish"), std::string::npos) << out;
    EXPECT_NE(err.find("not recorded, the log cannot be written: " + rig.Node(0) +
                       " DEVSIM-0 Upload file finish"),
              std::string::npos)
        << err;
    // Both are in the summary.
    EXPECT_NE(out.find("1 updated, 1 failed, 0 stopped"), std::string::npos) << out;
    const size_t table = out.rfind("\ndevice");
    ASSERT_NE(table, std::string::npos) << out;
    EXPECT_NE(out.find("DEVSIM-1", table), std::string::npos) << out;
}

TEST(StationFaults, TwoStationsOnOneHubShareItByThePortsLock) {
    StationRig rig(1, false, 40 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 2;
        device.slowMs = 2000;
    });
    const std::string locks = rig.File("lock");
    ASSERT_EQ(mkdir(locks.c_str(), 0755), 0);
    auto a = Station(rig, locks, {"--watch", "--match", "1209:0001"});
    auto b = Station(rig, locks, {"--watch", "--match", "1209:0001"});
    ASSERT_NE(a->ReadLines(1).find("waiting for cameras"), std::string::npos);
    ASSERT_NE(b->ReadLines(1).find("waiting for cameras"), std::string::npos);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    std::string seenA, seenB;
    // Each says one line about the camera after its plug: one updates it, the other skips it.
    seenA = a->ReadLines(2);
    seenB = b->ReadLines(2);
    const bool aUpdates = seenA.find("skipped") == std::string::npos;
    std::string& skipped = aUpdates ? seenB : seenA;
    EXPECT_NE(skipped.find("DEVSIM-0 skipped: the port is locked by kestrix-update (pid "),
              std::string::npos)
        << skipped;
    auto& updater = aUpdates ? a : b;
    std::string more;
    for (int lines = 0; lines < 8 && more.find("DEVSIM-0 Upload file finish") == std::string::npos;
         ++lines) {
        const std::string line = updater->ReadLines(1);
        ASSERT_FALSE(line.empty()) << more;
        more += line;
    }
    EXPECT_NE(more.find("DEVSIM-0 Upload file finish"), std::string::npos) << more;
    a->Signal(SIGINT);
    b->Signal(SIGINT);
    EXPECT_EQ(a->Wait(), 130);
    EXPECT_EQ(b->Wait(), 130);
    auto& other = aUpdates ? b : a;
    EXPECT_EQ(other->Out().find("failed"), std::string::npos) << "skipped is no failure\n"
                                                              << other->Out();
    EXPECT_NE(updater->Out().find("1 updated, 0 failed, 0 stopped"), std::string::npos);
    EXPECT_TRUE(rig.Received(0) == rig.Image());
    EXPECT_FALSE(Exists(LockFile(locks, rig.Rack().PtyPath(0)))) << "the lock was left behind";
}

TEST(StationFaults, OnePortsLockIsTakenHeldAndLetGo) {
    CTempDir dir;
    const Bytes image = enginetest::MakeImage(40 * 1024, 33);
    WriteText(dir.File("image.bin"), std::string(image.begin(), image.end()));
    const Env env = {{"KESTRIX_LOCK_DIR", dir.Path()}};
    const auto run = [&](devsim::CSimDevice& device, const std::string& pty) {
        device.StartThread(3000);
        auto cli = std::make_unique<CCliProcess>(
            std::vector<std::string>{"--port", pty, "--image", dir.File("image.bin")}, dir.Path(),
            "C.UTF-8", -1, env);
        return cli;
    };
    {
        // A lock whose process has gone is stale: taken over, then let go.
        devsim::CSimDevice device({});
        const std::string pty = device.OpenPty();
        const pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        WriteLock(LockFile(dir.Path(), pty), gone);
        auto cli = run(device, pty);
        EXPECT_EQ(cli->Wait(), 0) << cli->Err();
        device.Join();
        EXPECT_TRUE(device.Result().image == image);
        EXPECT_FALSE(Exists(LockFile(dir.Path(), pty)));
    }
    {
        // A living holder: named, and the camera hears nothing.
        devsim::CSimDevice device({});
        const std::string pty = device.OpenPty();
        WriteLock(LockFile(dir.Path(), pty), getpid());
        auto cli = run(device, pty);
        EXPECT_EQ(cli->Wait(), 4);
        EXPECT_NE(
            cli->Err().find("locked by kestrix_unit_te (pid " + std::to_string(getpid()) + ")"),
            std::string::npos)
            << cli->Err();
        device.Stop();
        device.Join();
        EXPECT_TRUE(device.Result().received.empty());
        EXPECT_TRUE(Exists(LockFile(dir.Path(), pty))) << "another's lock was removed";
    }
    // By default under /run/lock, held while the update runs (where the system has that folder).
    if (access("/run/lock", W_OK) == 0) {
        devsim::DeviceConfig slow;
        slow.slowAt = 2;
        slow.slowMs = 1500;
        devsim::CSimDevice device(slow);
        const std::string pty = device.OpenPty();
        device.StartThread(5000);
        CCliProcess cli({"--port", pty, "--image", dir.File("image.bin")}, dir.Path(), "C.UTF-8",
                        -1, {{"KESTRIX_LOCK_DIR", ""}});
        const std::string lock = LockFile("/run/lock", pty);
        EXPECT_TRUE(WaitUntil([&] { return Exists(lock); }, 5000));
        std::ifstream in(lock);
        std::string pid;
        std::getline(in, pid);
        EXPECT_EQ(pid.size(), 10u) << pid;
        EXPECT_EQ(cli.Wait(), 0) << cli.Err();
        EXPECT_FALSE(Exists(lock));
        device.Stop();
        device.Join();
    }
}

TEST(StationFaults, ACameraFoundBySearchThatDoesNotAnswerGetsNoStartCommand) {
    for (bool allowOld : {false, true}) {
        StationRig rig(1, false, 40 * 1024, [](devsim::DeviceConfig& device) {
            device.versionMode = devsim::VersionMode::Silent;
        });
        ASSERT_EQ(rig.Rack().Plug(0), 1);
        std::vector<std::string> args = {"--match", "1209:0001"};
        if (allowOld) args.push_back("--allow-old");
        auto cli = rig.Cli(args);
        EXPECT_EQ(cli->Wait(), allowOld ? 0 : 4) << cli->Out() << cli->Err();
        if (allowOld) {
            EXPECT_TRUE(rig.Received(0) == rig.Image());
        } else {
            EXPECT_TRUE(rig.Received(0).empty());
            EXPECT_NE(cli->Err().find("no answer to the version query: not updated (an old "
                                      "camera? use --allow-old)"),
                      std::string::npos)
                << cli->Err();
        }
    }
}

TEST(StationFaults, PermissionDeniedOnThePortNamesTheFix) {
    devsim::CSimDevice device({});
    const std::string pty = device.OpenPty();
    device.StartThread(3000);
    CTempDir dir;
    chmod(dir.Path().c_str(), 0777);
    // Not ours to open: as root, the command line runs as nobody; else the node is closed to us.
    const bool root = geteuid() == 0;
    if (!root) {
        ASSERT_EQ(chmod(pty.c_str(), 0), 0);
    }
    // A copy of the program that nobody may run, wherever the build lies.
    const std::string program = dir.File("kestrix-update");
    std::filesystem::copy_file(kCli, program);
    chmod(program.c_str(), 0755);
    const std::string port = "--port", tmpdir = "TMPDIR=" + dir.Path(), locale = "LC_ALL=C.UTF-8",
                      locks = "KESTRIX_LOCK_DIR=" + dir.Path();
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(port.c_str()),
                          const_cast<char*>(pty.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(tmpdir.c_str()), const_cast<char*>(locale.c_str()),
                          const_cast<char*>(locks.c_str()), nullptr};
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        if (root && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execve(program.c_str(), argv, envp);
        _exit(127);
    }
    close(err[1]);
    const std::string text = Slurp(err[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 4) << text;
    EXPECT_NE(text.find("permission denied (the port belongs to the dialout group: sudo usermod "
                        "-aG dialout "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("udev rule"), std::string::npos) << text;
    device.Stop();
    device.Join();
}

// The command line on a pseudo-terminal of `columns` x `rows` as its standard error, read in the
// background while the test plugs cameras.
class CTerminalRun {
  public:
    // Standard output goes to the file `out`.
    CTerminalRun(const std::vector<std::string>& args, const Env& env, int columns, int rows,
                 const std::string& out) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(columns);
        size.ws_row = static_cast<unsigned short>(rows);
        const CCliExec exec(args, env);
        m_pid = forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid == 0) {
            const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(file, 1); // only the view on the terminal
            exec.Exec();
        }
        m_reader = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(m_master, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n <= 0) continue;
                std::lock_guard<std::mutex> hold(m_lock);
                m_seen.append(buffer, size_t(n));
            }
        });
    }
    ~CTerminalRun() { Stop(SIGKILL); }
    std::string Seen() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_seen;
    }
    void Stop(int sig) {
        if (m_pid <= 0) return;
        kill(m_pid, sig);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        m_reader.join();
        close(m_master);
    }

  private:
    pid_t m_pid = -1;
    int m_master = -1;
    std::thread m_reader;
    std::mutex m_lock;
    std::string m_seen;
};

TEST(StationFaults, TheBoardsCountLineHasTheTotalsSinceTheStart) {
    // Each camera holds its second packet for 1.5 s, so that the board shows them running.
    StationRig rig(4, false, 20 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 2;
        device.slowMs = 1500;
    });
    Env env = rig.Trees();
    env.emplace_back("LC_ALL", "C.UTF-8");
    const std::string lines = rig.File("lines.txt");
    // Two cameras on a terminal of two rows: the compact view with its count line.
    CTerminalRun run({"--watch", "--match", "1209:0001", "--image", rig.File("image.bin")}, env,
                     100, 2, lines);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(lines), "update successful") == 2; }))
        << ReadText(lines);
    // Gone from the board once done; the totals keep them.
    ASSERT_EQ(rig.Rack().Plug(2), 1);
    ASSERT_EQ(rig.Rack().Plug(3), 1);
    const std::string counts =
        "2 cameras: 2 running, 0 updated, 0 failed; since the start: 2 updated, 0 failed";
    EXPECT_TRUE(WaitUntil([&] { return Count(run.Seen(), counts) > 0; })) << run.Seen();
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(lines), "update successful") == 4; }))
        << ReadText(lines);
    run.Stop(SIGINT);
}

// ---- records that say why ----

TEST(StationRecords, AnUpdateTheStationStopsIsRecordedWithTheSignalThatStoppedIt) {
    // The camera holds its third packet for 4 s: SIGTERM comes in the middle of its update.
    StationRig rig(1, false, 40 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 3;
        device.slowMs = 4000;
    });
    const std::string json = rig.File("station.jsonl");
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", json, "--log-format", "json"});
    ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(json), "station_start") == 1; }));
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli->Signal(SIGTERM);
    EXPECT_EQ(cli->Wait(), 143) << cli->Err();
    const std::string records = ReadText(json);
    EXPECT_EQ(Count(records, "\"result_code\":143,\"result\":\"stopped\""), 1u) << records;
}

TEST(StationRecords, AFailedUpdateSaysWhyInBothLogsAndATooSmallCameraItsVersion) {
    {
        // Capacity code 0 takes no image: the camera ends the handshake without a version status.
        StationRig rig(1, false, 40 * 1024, [](devsim::DeviceConfig& device) {
            device.capacity = 0;
            device.minor = 7;
        });
        const std::string json = rig.File("station.jsonl");
        auto cli =
            rig.Cli({"--watch", "--match", "1209:0001", "--log", json, "--log-format", "json"});
        ASSERT_EQ(rig.Rack().Plug(0), 1);
        ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(json), "\"result_code\":10") == 1; }))
            << ReadText(json);
        cli->Signal(SIGTERM);
        EXPECT_EQ(cli->Wait(), 143);
        const std::string records = ReadText(json);
        EXPECT_NE(records.find("\"device_version\":\"2.07\""), std::string::npos) << records;
        EXPECT_NE(records.find("\"cause\":\"the camera reports capacity code 0, which takes no "
                               "image\""),
                  std::string::npos)
            << records;
        EXPECT_NE(records.find("\"why\":\"terminated\""), std::string::npos) << records;
        // The summary has the version too.
        EXPECT_NE(cli->Out().find("V2.07"), std::string::npos) << cli->Out();
    }
    {
        StationRig rig(1, false, 40 * 1024,
                       [](devsim::DeviceConfig& device) { device.hangupAt = 3; });
        const std::string log = rig.File("station.log");
        auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", log});
        ASSERT_EQ(rig.Rack().Plug(0), 1);
        ASSERT_TRUE(WaitUntil([&] { return Count(ReadText(log), "USB connect error") == 1; }))
            << ReadText(log);
        cli->Signal(SIGINT);
        EXPECT_EQ(cli->Wait(), 130);
        EXPECT_NE(ReadText(log).find("DEVSIM-0 USB connect error"), std::string::npos);
        EXPECT_NE(ReadText(log).find(" s): the camera hung up during block 3 of 40"),
                  std::string::npos)
            << ReadText(log);
    }
}

TEST(StationRecords, ALogThatFailedSaysSoOnceItTakesLinesAgain) {
    // Each camera holds its third packet for 4 s; camera 1 comes 1.5 s after camera 0.
    StationRig rig(2, false, 40 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 3;
        device.slowMs = 4000;
    });
    CLogPipe log(rig.File("log.fifo"));
    ASSERT_TRUE(log.IsOpen());
    const std::string& fifo = log.Path();
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--log", fifo, "--log-format", "json"});
    ASSERT_TRUE(WaitUntil([&] { return log.Read().find("station_start") != std::string::npos; }));
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(rig.Rack().Plug(1), 1);
    // Camera 0's record fails while camera 1 is still being updated; then the log has a reader
    // again, as a disk has space again.
    log.Close();
    std::string seen, line;
    // Until the station's record line of camera 0, whatever its result.
    while (line.find("DEVSIM-0") == std::string::npos || line.find(" s)") == std::string::npos) {
        line = cli->ReadLines(1);
        ASSERT_FALSE(line.empty()) << seen;
        seen += line;
    }
    ASSERT_NE(line.find("DEVSIM-0 Upload file finish"), std::string::npos) << seen;
    ASSERT_TRUE(log.Open());
    EXPECT_EQ(cli->Wait(), 74) << cli->Err();
    log.Read();
    log.Close();
    EXPECT_NE(cli->Err().find("not recorded, the log cannot be written: " + rig.Node(0)),
              std::string::npos)
        << cli->Err();
    EXPECT_NE(cli->Err().find("not recorded, the log cannot be written: " + rig.Node(1)),
              std::string::npos)
        << cli->Err();
    EXPECT_NE(log.Logged().find("{\"event\":\"log_failed\""), std::string::npos) << log.Logged();
    EXPECT_NE(log.Logged().find("\"error\":\"cannot write the log " + fifo), std::string::npos)
        << log.Logged();
    EXPECT_NE(log.Logged().find("\"why\":\"the log failed\",\"updates\":2}"), std::string::npos)
        << log.Logged();
    EXPECT_TRUE(rig.Received(1) == rig.Image());
}

} // namespace
