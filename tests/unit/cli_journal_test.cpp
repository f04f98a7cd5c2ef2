// The station's records in the systemd journal: which priority and fields an update gets, when
// standard error counts as the journal's stream, and, with a journal socket of the test's own in
// place of journald's, what the station sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "station/journal.h"
#include "station_support.h"

namespace {

using namespace clitest;

std::string Field(const station::JournalEntry& entry, const std::string& name) {
    for (const station::JournalField& f : entry.fields)
        if (f.name == name) return f.value;
    return "(none)";
}

TEST(Journal, EachOutcomeHasItsPriorityAndTheFieldsToAskFor) {
    struct Case {
        int resultCode;
        const char* cause;
        int priority;
        const char* result;
    } cases[] = {
        {0, "", station::kJournalNotice, "updated"},
        {4, "the camera hung up during block 17 of 1358", station::kJournalError, "failed"},
        {10, "the camera reports capacity code 0, which takes no image", station::kJournalError,
         "failed"},
        {143, "", station::kJournalWarning, "stopped"},
    };
    for (const Case& c : cases) {
        station::UpdateRecord r;
        r.device = "/dev/ttyACM3";
        r.usbId = "1209:0001";
        r.usbPort = "1-1.4.2";
        r.serial = "K123";
        r.deviceVersion = "2.05";
        r.imageSha256 = std::string(64, 'a');
        r.resultCode = c.resultCode;
        r.cause = c.cause;
        r.station = "station-3";
        const station::JournalEntry e = station::RecordEntry(r, "the line");
        EXPECT_EQ(e.priority, c.priority) << c.resultCode;
        EXPECT_EQ(e.message, "the line");
        EXPECT_EQ(Field(e, "KESTRIX_RESULT"), c.result);
        EXPECT_EQ(Field(e, "KESTRIX_RESULT_CODE"), std::to_string(c.resultCode));
        EXPECT_EQ(Field(e, "KESTRIX_CAUSE"), *c.cause ? c.cause : "(none)") << "no empty field";
        EXPECT_EQ(Field(e, "KESTRIX_SERIAL"), "K123");
        EXPECT_EQ(Field(e, "KESTRIX_DEVICE_VERSION"), "2.05");
        EXPECT_EQ(Field(e, "KESTRIX_PORT_PATH"), "1-1.4.2");
        EXPECT_EQ(Field(e, "KESTRIX_IMAGE_SHA256"), r.imageSha256);
        EXPECT_EQ(Field(e, "KESTRIX_STATION"), "station-3");
    }
}

TEST(Journal, StandardErrorIsTheJournalsStreamOnlyWhenItsDeviceAndInodeAreNamed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fds[1], &st), 0);
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    EXPECT_EQ(station::IsJournalStream(mine.c_str(), fds[1]), 1);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    for (const char* text : {other.c_str(), "", "12", "12:", ":34", "x:y", "1:2:3"})
        EXPECT_EQ(station::IsJournalStream(text, fds[1]), 0) << text;
    EXPECT_EQ(station::IsJournalStream(nullptr, fds[1]), 0);
    // The stream of the service is not that of a program it started with other output.
    const int null = open("/dev/null", O_WRONLY);
    EXPECT_EQ(station::IsJournalStream(mine.c_str(), null), 0);
    close(null);
    close(fds[0]);
    close(fds[1]);
}

// The station with its standard error as the journal's stream (JOURNAL_STREAM naming it). With
// `socketDir`, the child runs in a mount namespace of its own in which that folder is
// /run/systemd/journal: its journal client then talks to the test's socket there.
class CJournalStation {
  public:
    CJournalStation(const std::vector<std::string>& args, Env env, const std::string& socketDir) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        struct stat st {};
        fstat(err[1], &st);
        env.emplace_back("JOURNAL_STREAM",
                         std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
        env.emplace_back("LC_ALL", "C.UTF-8");
        const CCliExec exec(args, env);
        const char* dir = socketDir.c_str();
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (*dir) {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                    mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0 ||
                    mount(dir, "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0)
                    _exit(125);
            }
            exec.Exec();
        }
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    ~CJournalStation() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }
    int Stop(int sig) {
        kill(m_pid, sig);
        m_outText = Slurp(m_out);
        m_errText = Slurp(m_err);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& Out() const { return m_outText; }
    const std::string& Err() const { return m_errText; }

  private:
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    std::string m_outText, m_errText;
};

// A journal socket that keeps what it is sent: one entry a datagram, "NAME=value" lines.
class CFakeJournal {
  public:
    explicit CFakeJournal(const std::string& dir) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir + "/socket";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CFakeJournal() { close(m_fd); }
    bool Bound() const { return m_bound; }
    // The entries so far, each as its fields.
    const std::vector<std::map<std::string, std::string>>& Entries() {
        char buffer[65536];
        ssize_t n;
        while ((n = recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
            std::map<std::string, std::string> entry;
            const std::string text(buffer, size_t(n));
            size_t at = 0;
            while (at < text.size()) {
                const size_t end = text.find('\n', at);
                const std::string line = text.substr(at, end - at);
                const size_t eq = line.find('=');
                if (eq != std::string::npos) entry[line.substr(0, eq)] = line.substr(eq + 1);
                if (end == std::string::npos) break;
                at = end + 1;
            }
            m_entries.push_back(entry);
        }
        return m_entries;
    }

  private:
    int m_fd = -1;
    bool m_bound = false;
    std::vector<std::map<std::string, std::string>> m_entries;
};

TEST(Journal, WithNoJournalToTakeThemTheLinesArePrintedAsEver) {
    // JOURNAL_STREAM names standard error, but no journald listens (a container, or this test's
    // machine): nothing is lost.
    if (access("/run/systemd/journal/socket", F_OK) == 0)
        GTEST_SKIP() << "a journal runs here: the next test asks it";
    StationRig rig(1);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    CJournalStation station({"--watch", "--match", "1209:0001", "--image", rig.File("image.bin")},
                            rig.Trees(), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(station.Stop(SIGTERM), 143);
    EXPECT_NE(station.Out().find("DEVSIM-0 Upload file finish"), std::string::npos)
        << station.Out() << station.Err();
}

// Whether this process may make a mount namespace with a tmpfs of its own (root, and a container
// that lets it).
bool CanMountPrivately() {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(unshare(CLONE_NEWNS) == 0 &&
                      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0
                  ? 0
                  : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Journal, UnderSystemdEachRecordIsAnEntryWithItsPriorityAndFields) {
    if (!CanMountPrivately())
        GTEST_SKIP() << "a journal socket of the test's own needs a mount namespace (root)";
    StationRig rig(2, false, 40 * 1024, [](devsim::DeviceConfig& device) { device.hangupAt = 3; });
    const std::string dir = rig.File("journal");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    CFakeJournal journal(dir);
    ASSERT_TRUE(journal.Bound());
    Env env = rig.Trees();
    env.emplace_back("KESTRIX_LOCK_DIR", rig.Dir());
    CJournalStation station({"--watch", "--match", "1209:0001", "--image", rig.File("image.bin"),
                             "--station-name", "station-3"},
                            env, dir);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    const auto failed = [&] {
        for (const auto& e : journal.Entries())
            if (e.count("KESTRIX_RESULT") && e.at("KESTRIX_RESULT") == "failed") return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(failed)) << journal.Entries().size();
    EXPECT_EQ(station.Stop(SIGTERM), 143) << station.Err();
    std::map<std::string, std::string> update, start, stop, plugged;
    for (const auto& e : journal.Entries()) {
        const std::string event = e.count("KESTRIX_EVENT") ? e.at("KESTRIX_EVENT") : "";
        if (event == "update") update = e;
        if (event == "plugged_in") plugged = e;
        if (event == "station_start") start = e;
        if (event == "station_stop") stop = e;
    }
    EXPECT_EQ(update["PRIORITY"], "3");
    EXPECT_EQ(update["KESTRIX_SERIAL"], "DEVSIM-0");
    EXPECT_EQ(update["KESTRIX_RESULT_CODE"], "4");
    EXPECT_EQ(update["KESTRIX_CAUSE"], "the camera hung up during block 3 of 40");
    EXPECT_EQ(update["KESTRIX_PORT_PATH"], "1-1");
    EXPECT_EQ(update["KESTRIX_DEVICE_VERSION"], "2.05");
    EXPECT_EQ(update["KESTRIX_IMAGE_SHA256"].size(), 64u);
    EXPECT_EQ(update["KESTRIX_STATION"], "station-3");
    EXPECT_NE(update["MESSAGE"].find("DEVSIM-0 USB connect error"), std::string::npos);
    EXPECT_EQ(plugged["PRIORITY"], "6");
    EXPECT_EQ(plugged["KESTRIX_SERIAL"], "DEVSIM-0");
    EXPECT_EQ(plugged["KESTRIX_USB_ID"], "1209:0001");
    EXPECT_EQ(start["PRIORITY"], "6");
    EXPECT_EQ(stop["PRIORITY"], "6");
    // The journal has them: no second copy as plain lines on the stream.
    EXPECT_EQ(station.Out().find("DEVSIM-0 USB connect error ("), std::string::npos)
        << station.Out();
    EXPECT_EQ(station.Err().find("progress"), std::string::npos) << station.Err();
}

// ---- the service manager (Type=notify) ----

// A notification socket as systemd gives a service: what the service says, message by message.
class CFakeManager {
  public:
    explicit CFakeManager(const std::string& path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CFakeManager() { close(m_fd); }
    bool Bound() const { return m_bound; }
    const std::vector<std::string>& Messages() {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(m_fd, buffer, sizeof buffer, 0)) > 0)
            m_messages.emplace_back(buffer, size_t(n));
        return m_messages;
    }
    size_t CountOf(const std::string& what) {
        size_t n = 0;
        for (const std::string& m : Messages())
            n += m.find(what) != std::string::npos ? 1 : 0;
        return n;
    }

  private:
    int m_fd = -1;
    bool m_bound = false;
    std::vector<std::string> m_messages;
};

TEST(ServiceManager, ReadyAfterTheFirstLookThenStatusWatchdogAndStopping) {
    StationRig rig(2, false, 40 * 1024, [](devsim::DeviceConfig& device) {
        device.slowAt = 2;
        device.slowMs = 1500;
    });
    ASSERT_EQ(rig.Rack().Plug(0), 1); // there before the station starts
    const std::string path = rig.File("notify");
    CFakeManager manager(path);
    ASSERT_TRUE(manager.Bound());
    Env env = rig.Trees();
    env.emplace_back("NOTIFY_SOCKET", path);
    env.emplace_back("WATCHDOG_USEC", "2000000");
    auto cli =
        std::make_unique<CCliProcess>(std::vector<std::string>{"--watch", "--match", "1209:0001",
                                                               "--image", rig.File("image.bin")},
                                      rig.Dir(), "C.UTF-8", -1, env);
    ASSERT_TRUE(WaitUntil([&] { return manager.CountOf("READY=1") == 1; })) << cli->Err();
    // Ready once the first look is done: the camera that was there is already running.
    const std::string ready = manager.Messages().front();
    EXPECT_NE(ready.find("READY=1\nSTATUS=1 camera(s) running; since the start: 0 updated, 0 "
                         "failed"),
              std::string::npos)
        << ready;
    ASSERT_TRUE(WaitUntil([&] {
        return manager.CountOf(
                   "STATUS=0 camera(s) running; since the start: 1 updated, 0 failed") == 1;
    }));
    // The watchdog is pinged from the waiting loop while nothing happens.
    const size_t before = manager.CountOf("WATCHDOG=1");
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_GE(manager.CountOf("WATCHDOG=1") - before, 3u);
    cli->Signal(SIGTERM);
    EXPECT_EQ(cli->Wait(), 143);
    EXPECT_EQ(manager.CountOf("STOPPING=1"), 1u);
    EXPECT_EQ(manager.CountOf("READY=1"), 1u);
}

TEST(ServiceManager, OutsideAServiceNothingIsSent) {
    StationRig rig(1);
    const std::string path = rig.File("notify");
    CFakeManager manager(path);
    ASSERT_TRUE(manager.Bound());
    Env env = rig.Trees();
    env.emplace_back("WATCHDOG_USEC", "2000000"); // but no NOTIFY_SOCKET
    auto cli =
        std::make_unique<CCliProcess>(std::vector<std::string>{"--watch", "--match", "1209:0001",
                                                               "--image", rig.File("image.bin")},
                                      rig.Dir(), "C.UTF-8", -1, env);
    ASSERT_NE(cli->ReadLines(1).find("waiting for cameras"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_TRUE(manager.Messages().empty());
}

} // namespace
