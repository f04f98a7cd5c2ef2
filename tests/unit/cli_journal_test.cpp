// The station's records in the systemd journal: which priority and fields an update gets, when
// standard error counts as the journal's stream, and, with a journal socket of the test's own in
// place of journald's, what the station sends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "station/journal.h"
#include "station/station_state.h"
#include "station_support.h"

namespace {

using namespace clitest;

// Linear search by name that gives the value of the first match. "(none)" stands for a field the
// entry does not carry, so a test can tell a field left out from one sent with an empty value.
std::string Field(const station::JournalEntry& entry, const std::string& name) {
    for (const station::JournalField& f : entry.fields)
        if (f.name == name) return f.value;
    return "(none)";
}

TEST(Journal, EachOutcomeHasItsPriorityAndTheFieldsToAskFor) {
    struct Case {
        // Three outcomes come from the code: 0 is updated, 143 is stopped (128 + 15, the usual
        // exit code for SIGTERM), and 4 and 10 are both failed at the same priority, whatever the
        // cause says.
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
        // 64 characters is the length of a SHA-256 in hexadecimal: 32 bytes at two digits a byte.
        r.imageSha256 = std::string(64, 'a');
        r.resultCode = c.resultCode;
        r.cause = c.cause;
        r.station = "station-3";
        const station::JournalEntry e = station::RecordEntry(r, "the line");
        EXPECT_EQ(e.priority, c.priority) << c.resultCode;
        EXPECT_EQ(e.message, "the line");
        EXPECT_EQ(Field(e, "KESTRIX_RESULT"), c.result);
        EXPECT_EQ(Field(e, "KESTRIX_RESULT_CODE"), std::to_string(c.resultCode));
        // An empty cause must leave the field out altogether, so for codes 0 and 143 the lookup
        // has to come back as "(none)" and not as "".
        EXPECT_EQ(Field(e, "KESTRIX_CAUSE"), *c.cause ? c.cause : "(none)") << "no empty field";
        EXPECT_EQ(Field(e, "KESTRIX_SERIAL"), "K123");
        EXPECT_EQ(Field(e, "KESTRIX_DEVICE_VERSION"), "2.05");
        EXPECT_EQ(Field(e, "KESTRIX_PORT_PATH"), "1-1.4.2");
        EXPECT_EQ(Field(e, "KESTRIX_IMAGE_SHA256"), r.imageSha256);
        EXPECT_EQ(Field(e, "KESTRIX_STATION"), "station-3");
    }
}

// A pipe plays the journal's stream. fstat gives its device and inode, and "device:inode" in
// decimal is the form systemd uses in JOURNAL_STREAM.
TEST(Journal, StandardErrorIsTheJournalsStreamOnlyWhenItsDeviceAndInodeAreNamed) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fds[1], &st), 0);
    const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    EXPECT_EQ(station::IsJournalStream(mine.c_str(), fds[1]), 1);
    // Same device with the inode one higher: a match on the device number alone must not be
    // enough.
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    // Besides the wrong inode, these are texts that are not two whole numbers with one colon
    // between them: empty, no colon, a part missing on either side, letters, and a third part. The
    // answer has to be 0, as for a stream that is not the journal's.
    for (const char* text : {other.c_str(), "", "12", "12:", ":34", "x:y", "1:2:3"})
        EXPECT_EQ(station::IsJournalStream(text, fds[1]), 0) << text;
    // A null text is what getenv gives when the variable is not set.
    EXPECT_EQ(station::IsJournalStream(nullptr, fds[1]), 0);
    // The stream of the service is not that of a program it started with other output.
    const int null = open("/dev/null", O_WRONLY);
    // The text still names the pipe, but the descriptor is now /dev/null. The variable is
    // inherited by child processes, so the descriptor itself has to be compared as well.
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
    // Makes the pipes, names the error pipe in JOURNAL_STREAM, then forks. Arguments and
    // environment are put together before the fork, so the child has just its descriptors and
    // mounts to set up before it runs the program. An empty `socketDir` leaves out the mounts.
    CJournalStation(const std::vector<std::string>& args, Env env, const std::string& socketDir) {
        int out[2], err[2];
        // O_CLOEXEC keeps the four pipe descriptors out of the program. The copies dup2 makes as 1
        // and 2 do not inherit the flag, so those two stay open across the exec.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        struct stat st {};
        // The write end is measured here and becomes descriptor 2 in the child. dup2 keeps the
        // same open pipe, so device and inode still agree with what the variable says.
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
                // The order matters. The new namespace comes first, then its mounts are made
                // private so that nothing done here spreads back to the machine, then an empty
                // tmpfs hides the real /run, and last the test's folder is bound to the journal's
                // place. `dir` is looked up after /run is covered, so it must lie outside /run. If
                // a step fails, the child ends with 125 through _exit, which runs none of the exit
                // handlers copied from the test.
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
                    mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0 ||
                    mount(dir, "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0)
                    _exit(125);
            }
            exec.Exec();
        }
        // The parent has to let go of its write ends: a pipe reports its end to the reader once no
        // writer is left, so Stop would otherwise wait forever for the end of the output.
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
    }
    // For a test that left early on a failed ASSERT: a station still running is killed and reaped.
    // After Stop the pid is -1 and just the read ends are left to close.
    ~CJournalStation() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_out);
        close(m_err);
    }
    // Sends the signal, reads both pipes to their end and then reaps the child. Reading comes
    // before waitpid because a child blocked on a full pipe could not exit. The result is the exit
    // code, or -1 if a signal killed the process, so an expected 143 means that the station
    // handled SIGTERM and exited by itself.
    int Stop(int sig) {
        kill(m_pid, sig);
        m_outText = Slurp(m_out);
        m_errText = Slurp(m_err);
        int status = 0;
        waitpid(m_pid, &status, 0);
        // The pid is reaped and the system may give it to another process, so the destructor must
        // not signal it.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Empty until Stop has read the pipes; a test cannot follow the output while the station runs.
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
        // Datagrams keep one entry apart from the next, and SOCK_NONBLOCK lets Entries() take what
        // is queued and come back instead of waiting for more.
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir + "/socket";
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // Binding creates the socket's node in the folder, so this must happen before the station
        // starts, or its first entries would find no one there. Tests check Bound() first.
        m_bound = bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CFakeJournal() { close(m_fd); }
    bool Bound() const { return m_bound; }
    // The entries so far, each as its fields.
    const std::vector<std::map<std::string, std::string>>& Entries() {
        char buffer[65536];
        ssize_t n;
        // Takes the queued datagrams until recv fails with EAGAIN, and adds them to those of
        // earlier calls. Calling it again therefore gives the full list so far, which is what lets
        // the tests poll it. Entries sent just before the station ended are still in the queue and
        // are read too.
        while ((n = recv(m_fd, buffer, sizeof buffer, 0)) > 0) {
            std::map<std::string, std::string> entry;
            const std::string text(buffer, size_t(n));
            size_t at = 0;
            // Splits the datagram at newlines and each line at its first '=':
            // "PRIORITY=3\nMESSAGE=a=b" gives PRIORITY "3" and MESSAGE "a=b". Without a closing
            // newline `end` is npos, substr then takes the rest, and the loop stops. A line with
            // no '=' is passed over, and of a repeated name the last value stays.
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
    // A fixed wait for the camera to be found and updated, since the output can be read only
    // through Stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(station.Stop(SIGTERM), 143);
    EXPECT_NE(station.Out().find("DEVSIM-0 Upload file finish"), std::string::npos)
        << station.Out() << station.Err();
}

// Whether this process may make a mount namespace with a tmpfs of its own (root, and a container
// that lets it).
bool CanMountPrivately() {
    // Tries the first mount steps of CJournalStation in a child, so that the namespace and its
    // tmpfs vanish with it and the test's own view of /run is untouched. Tests ask this first and
    // skip, where the station's child would otherwise end with 125.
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
    // 40 * 1024 bytes go out as 40 blocks of 1024, and the camera hangs up at block 3: that is
    // where "block 3 of 40" and result code 4 below come from.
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
    // Each poll drains the socket again, so the wait ends soon after the failed update's entry
    // arrives.
    const auto failed = [&] {
        for (const auto& e : journal.Entries())
            if (e.count("KESTRIX_RESULT") && e.at("KESTRIX_RESULT") == "failed") return true;
        return false;
    };
    ASSERT_TRUE(WaitUntil(failed)) << journal.Entries().size();
    // The station is stopped before the entries are sorted out, so that its station_stop entry is
    // among them.
    EXPECT_EQ(station.Stop(SIGTERM), 143) << station.Err();
    // One entry is kept for each kind of event, the last if there were several. operator[] gives
    // "" for a name that is not there, so an entry that did not arrive shows up as a failed
    // comparison below and not as an exception.
    std::map<std::string, std::string> update, start, stop, plugged;
    for (const auto& e : journal.Entries()) {
        const std::string event = e.count("KESTRIX_EVENT") ? e.at("KESTRIX_EVENT") : "";
        if (event == "update") update = e;
        if (event == "plugged_in") plugged = e;
        if (event == "station_start") start = e;
        if (event == "station_stop") stop = e;
    }
    // Syslog levels as the journal stores them: 3 is an error and 6 is information; the test below
    // expects 4, a warning.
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

// The entries of the station's event `event` (and of its camera `serial`) so far.
size_t EntriesOf(CFakeJournal& journal, const std::string& event, const std::string& serial = "") {
    // Goes over the whole list afresh, so the count is the total since the socket was bound. An
    // empty `serial` counts the event for whichever camera, or none.
    size_t n = 0;
    for (const auto& e : journal.Entries())
        n += e.count("KESTRIX_EVENT") && e.at("KESTRIX_EVENT") == event &&
                     (serial.empty() ||
                      (e.count("KESTRIX_SERIAL") && e.at("KESTRIX_SERIAL") == serial))
                 ? 1
                 : 0;
    return n;
}

TEST(Journal, WhereItHasTheRecordsALogThatCannotBeWrittenGetsThemLaterInOrderOnceEach) {
    if (!CanMountPrivately())
        GTEST_SKIP() << "a journal socket of the test's own needs a mount namespace (root)";
    StationRig rig(3);
    const std::string dir = rig.File("journal");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    CFakeJournal journal(dir);
    ASSERT_TRUE(journal.Bound());
    // A log whose reader goes away: its writes fail, as a full disk's do, until it comes back.
    CLogPipe log(rig.File("log.fifo"));
    ASSERT_TRUE(log.IsOpen());
    Env env = rig.Trees();
    env.emplace_back("KESTRIX_LOCK_DIR", rig.Dir());
    CJournalStation station({"--watch", "--match", "1209:0001", "--image", rig.File("image.bin"),
                             "--log", log.Path(), "--log-format", "json"},
                            env, dir);
    // The station must have written its start to the log before the reader goes away, so that what
    // fails afterwards is a log that had worked.
    ASSERT_TRUE(WaitUntil([&] { return Count(log.Read(), "station_start") == 1; }));
    log.Close();
    // One camera after the other, each waited for in the journal, which fixes the order in which
    // the log must later receive the two records it missed.
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(rig.Rack().Plug(k), 1);
        const std::string serial = "DEVSIM-" + std::to_string(k);
        ASSERT_TRUE(WaitUntil([&] { return EntriesOf(journal, "update", serial) == 1; })) << k;
        EXPECT_TRUE(rig.Received(k) == rig.Image()) << "updated while the log cannot be written";
    }
    // Two records were missed, yet the warning came once: it marks the change to a log that is
    // behind, not each failed write.
    EXPECT_EQ(EntriesOf(journal, "log_behind"), 1u);
    // Room again: what the log missed comes, in order, then what comes next.
    ASSERT_TRUE(log.Open());
    ASSERT_TRUE(WaitUntil([&] { return Count(log.Read(), "DEVSIM-1") == 1; }, 10000))
        << log.Logged();
    ASSERT_EQ(rig.Rack().Plug(2), 1);
    ASSERT_TRUE(WaitUntil([&] { return Count(log.Read(), "DEVSIM-2") == 1; })) << log.Logged();
    EXPECT_EQ(station.Stop(SIGTERM), 143) << "no end for want of a log" << station.Err();
    const std::string& text = log.Read();
    const size_t behind = text.find("\"event\":\"log_behind\"");
    const size_t first = text.find("\"serial\":\"DEVSIM-0\"");
    const size_t second = text.find("\"serial\":\"DEVSIM-1\"");
    const size_t third = text.find("\"serial\":\"DEVSIM-2\"");
    // A text not found gives npos, the largest value, so a missing last record would pass this
    // comparison. The counts below catch that, as they demand one of each serial.
    EXPECT_TRUE(behind < first && first < second && second < third) << text;
    for (const char* serial : {"DEVSIM-0", "DEVSIM-1", "DEVSIM-2"})
        EXPECT_EQ(Count(text, serial), 1u) << serial << "\n" << text;
    EXPECT_EQ(Count(text, "station_stop"), 1u) << text;
    EXPECT_EQ(EntriesOf(journal, "log_caught_up"), 1u);
    std::map<std::string, std::string> warning;
    for (const auto& e : journal.Entries())
        if (e.count("KESTRIX_EVENT") && e.at("KESTRIX_EVENT") == "log_behind") warning = e;
    EXPECT_EQ(warning["PRIORITY"], "4");
    EXPECT_NE(warning["MESSAGE"].find("the station goes on"), std::string::npos)
        << warning["MESSAGE"];
}

// ---- the service manager (Type=notify) ----

// A notification socket as systemd gives a service: what the service says, message by message.
class CFakeManager {
  public:
    // Must be bound before the station starts, like the journal's socket. It does not block
    // either, so Messages() returns at once when nothing is queued.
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
    // Counts the messages that contain `what`, not the times it occurs. A message is a whole
    // datagram and may hold several lines: "READY=1\nSTATUS=..." counts once for READY=1 and once
    // for its status.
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
    // The 1.5 s pause at block 2 keeps the update going while the station reports itself ready, so
    // the first status can say that one camera is running.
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
    // In microseconds: the manager expects a sign of life at least every 2 s.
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
    // With no camera running, three pings or more must come within these 3 s, so the gaps stay
    // well inside the 2 s limit. Pings sent during the update are taken off through `before`.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_GE(manager.CountOf("WATCHDOG=1") - before, 3u);
    cli->Signal(SIGTERM);
    EXPECT_EQ(cli->Wait(), 143);
    EXPECT_EQ(manager.CountOf("STOPPING=1"), 1u);
    EXPECT_EQ(manager.CountOf("READY=1"), 1u);
}

// Standard output read up to the line that holds `what` (at most `lines` lines); what was read.
std::string ReadUntil(CCliProcess& cli, const std::string& what, int lines = 40) {
    // Reads line by line and stops at `what`, at an empty read or at the line limit. The text
    // comes back in each case, so the caller has to look for `what` in it. Lines read here are
    // used up: a later Out() gives just what followed.
    std::string seen;
    while (lines-- > 0 && seen.find(what) == std::string::npos) {
        const std::string line = cli.ReadLines(1);
        if (line.empty()) break;
        seen += line;
    }
    return seen;
}

TEST(ServiceManager, ARestartLeavesTheUpdatedCameraAloneUntilItsNextPlugAndKeepsTheCounts) {
    StationRig rig(1);
    const std::string path = rig.File("notify");
    CFakeManager manager(path);
    ASSERT_TRUE(manager.Bound());
    Env env = rig.Trees();
    env.emplace_back("NOTIFY_SOCKET", path);
    // Both runs share the state file and the notification socket, so what the second knows of the
    // first comes from the file, and the manager's counts span the two.
    const auto start = [&] {
        return std::make_unique<CCliProcess>(
            std::vector<std::string>{"--watch", "--match", "1209:0001", "--image",
                                     rig.File("image.bin"), "--state", rig.File("station.state")},
            rig.Dir(), "C.UTF-8", -1, env);
    };
    auto first = start();
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    const std::string updated = "DEVSIM-0 Upload file finish";
    ASSERT_NE(ReadUntil(*first, updated).find(updated), std::string::npos);
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(), 143) << first->Err();
    // The same day text that the station puts after "since", made here from today's date because
    // its counts began in this test.
    const std::string day = station::DayOf(std::time(nullptr));
    const std::string counts =
        "today: 1 updated, 0 failed; this week: 1 updated, 0 failed; since " + day +
        ": 1 updated, 0 failed";
    EXPECT_EQ(manager.CountOf("STATUS=0 camera(s) running; " + counts), 1u);
    // The camera is still plugged in: the next station says so once, and leaves it alone.
    auto second = start();
    const std::string left = "DEVSIM-0 already updated before the station's restart";
    ASSERT_NE(ReadUntil(*second, left).find(left), std::string::npos);
    // The second READY=1 is the second run's; the first run sent the other.
    ASSERT_TRUE(WaitUntil([&] { return manager.CountOf("READY=1") == 2; }));
    EXPECT_NE(manager.Messages().back().find(counts), std::string::npos) << "the counts go on";
    // Time for a wrong second update to begin. Its "plugged in: updating" line would be read into
    // `seen` below and make the count there 2 instead of 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Plugged in again, it is a new plug.
    ASSERT_EQ(rig.Rack().Unplug(0), 1);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    const std::string seen = ReadUntil(*second, updated);
    EXPECT_EQ(Count(seen, "DEVSIM-0 plugged in: updating"), 1u) << seen;
    EXPECT_NE(seen.find(updated), std::string::npos) << seen;
    second->Signal(SIGTERM);
    EXPECT_EQ(second->Wait(), 143) << second->Err();
    // The one notice was already taken by ReadUntil above, so none may be left in the remaining
    // output.
    EXPECT_EQ(Count(second->Out(), left), 0u) << "said once";
    // One update from the first run, kept in the state file, and one from the new plug.
    EXPECT_GE(manager.CountOf("since " + day + ": 2 updated, 0 failed"), 1u);
}

TEST(ServiceManager, ADamagedStateIsSetAsideAndTheStationGoesOn) {
    StationRig rig(1);
    const std::string state = rig.File("station.state");
    // The length is given because the text holds a NUL: 7 + 1 + 7 + 1 = 16 bytes. Without it the
    // string would end after "kestrix".
    const std::string garbage("kestrix\0station\xff", 16);
    std::ofstream(state, std::ios::binary) << garbage;
    auto cli = rig.Cli({"--watch", "--match", "1209:0001", "--state", state});
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    const std::string updated = "DEVSIM-0 Upload file finish";
    ASSERT_NE(ReadUntil(*cli, updated).find(updated), std::string::npos);
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_NE(cli->Err().find("the station's state " + state + " is not one: set aside as " +
                              state + ".damaged, and made anew"),
              std::string::npos)
        << cli->Err();
    // The old bytes must survive unchanged under the new name, while the file in the old place is
    // a fresh state that already counts this run's update and its one plug.
    EXPECT_EQ(ReadText(state + ".damaged"), garbage);
    station::StationState read;
    int damaged = -1;
    EXPECT_EQ(station::StateFromText(ReadText(state), &read, &damaged), 1);
    EXPECT_EQ(read.all.updated, 1);
    EXPECT_EQ(read.plugs.size(), 1u);
}

TEST(ServiceManager, ARefusedPortNamesTheUnitNotTheUsersGroups) {
    if (geteuid() != 0) GTEST_SKIP() << "the station runs as nobody, whom the port refuses (root)";
    StationRig rig(1);
    CFakeManager manager(rig.File("notify"));
    ASSERT_TRUE(manager.Bound());
    // Sending to a Unix socket needs write permission on its node, and the station will run as
    // another user than the one who bound it.
    ASSERT_EQ(chmod(rig.File("notify").c_str(), 0777), 0) << "nobody sends to it";
    Env env = rig.Trees();
    env.emplace_back("NOTIFY_SOCKET", rig.File("notify"));
    env.emplace_back("KESTRIX_LOCK_DIR", rig.Dir());
    env.emplace_back("LC_ALL", "C.UTF-8");
    // Built before the fork, as in CJournalStation. The camera is plugged in before the chmod
    // below, so that its entries in the trees become readable too.
    const CCliExec exec({"--watch", "--match", "1209:0001", "--image", rig.File("image.bin")}, env);
    ASSERT_EQ(rig.Rack().Plug(0), 1);
    // The trees and the image are anyone's to read; the camera's pseudo-terminal is root's.
    ASSERT_EQ(std::system(("chmod -R a+rX " + rig.Dir()).c_str()), 0);
    const std::string out = rig.File("out.txt"), err = rig.File("err.txt");
    // Opened while still root: the child writes through descriptors it inherits and needs no
    // rights of its own on the files.
    const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, 1);
        dup2(errFd, 2);
        // Groups go first and the user last, because after setuid the process no longer has the
        // right to change its groups. Dropping the extra groups matters here, as one of them might
        // open the port. 65534 is the usual id of nobody.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(126);
        exec.Exec();
    }
    close(outFd);
    close(errFd);
    // Not yet ours to open is waited for (udev may still be at the node) before it counts.
    const std::string refused = "DEVSIM-0 cannot be opened: permission denied: the port's group "
                                "and mode keep the station's user out (SupplementaryGroups= of "
                                "its unit, the port's udev rule)";
    // The longer limit leaves room for the station's own wait before it counts the port as
    // refused.
    EXPECT_TRUE(WaitUntil([&] { return Count(ReadText(err), refused) == 1; }, 15000))
        << ReadText(err) << ReadText(out);
    EXPECT_TRUE(WaitUntil([&] {
        return manager.CountOf("the last 1 camera(s) could not be opened: permission denied (see "
                               "the journal)") > 0;
    }));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_NE(ReadText(out).find("DEVSIM-0 cannot open the port: permission denied: the port's"),
              std::string::npos)
        << ReadText(out);
    EXPECT_EQ(Count(ReadText(out) + ReadText(err), "usermod"), 0u)
        << "no advice for a person at a terminal";
}

TEST(ServiceManager, OutsideAServiceNothingIsSent) {
    StationRig rig(1);
    const std::string path = rig.File("notify");
    CFakeManager manager(path);
    ASSERT_TRUE(manager.Bound());
    Env env = rig.Trees();
    // A watchdog time alone gives the station no address to send to; it must run and end as it
    // would at a terminal.
    env.emplace_back("WATCHDOG_USEC", "2000000"); // but no NOTIFY_SOCKET
    auto cli =
        std::make_unique<CCliProcess>(std::vector<std::string>{"--watch", "--match", "1209:0001",
                                                               "--image", rig.File("image.bin")},
                                      rig.Dir(), "C.UTF-8", -1, env);
    ASSERT_NE(cli->ReadLines(1).find("waiting for cameras"), std::string::npos);
    // Long enough for a ping to fall due under a 2 s watchdog, so silence here says something.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    cli->Signal(SIGINT);
    EXPECT_EQ(cli->Wait(), 130);
    EXPECT_TRUE(manager.Messages().empty());
}

} // namespace
