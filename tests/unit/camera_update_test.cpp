// The update core that every door runs a camera through: how each kind
// of end decides the outcome, its exit code and its cause, and that a stop counts only for the
// update it ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_support.h"
#include "engine_support.h"
#include "frontend/camera_update.h"
#include "platform/stop_signals.h"
#include "station/run.h"
#include "tools/devsim/sim_device.h"

namespace frontend {
struct CameraUpdateTestAccess {
    static CFLASH& Flash(CCameraUpdate& update) { return *update.m_flash; }
};
} // namespace frontend

namespace {

// What the job told its view, in order; progress is left out (a hundred of them).
class CRecordingView : public frontend::IUpdateView {
  public:
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }

  private:
    void OnStatus(int code, unsigned) override {
        // Status 1 follows a failed transfer's status at the end.
        if (code != kStatusProgress && code != kStatusFailed) Add("event " + std::to_string(code));
    }
    void OnVersion(const flash::VersionEvent& event) override {
        Add("version " + std::to_string(event.version));
    }
    void OnEnded(const frontend::CCameraUpdate& update) override {
        Add("ended");
        // No port stays open while a door shows the end: another program can open it now.
        // (Our open is exclusive: while it holds the port, another open fails with EBUSY; a
        // camera that hung up may have taken its node with it.)
        const int fd = open(update.Camera().device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        const bool held = fd < 0 && errno == EBUSY;
        if (fd >= 0) close(fd);
        if (update.HowEnded() == frontend::CCameraUpdate::End::Session)
            Add(held ? "port still held at the end" : "port free at the end");
    }
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_calls.push_back(call);
    }

    mutable std::mutex m_lock;
    std::vector<std::string> m_calls;
};

// A simulated camera on its own pseudo-terminal, serving one update on a thread.
class CCamera {
  public:
    explicit CCamera(devsim::DeviceConfig config) : m_device(std::move(config)) {
        m_pty = m_device.OpenPty();
        m_device.StartThread(20000);
    }
    ~CCamera() {
        m_device.Stop();
        m_device.Join();
    }
    const std::string& Pty() const { return m_pty; }
    const devsim::CSimDevice& Device() const { return m_device; }

  private:
    devsim::CSimDevice m_device;
    std::string m_pty;
};

// The stop signals block what they take in this thread for good: the test's own mask comes back.
class CSignalMaskKept {
  public:
    CSignalMaskKept() {
        pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
        m_pipe = signal(SIGPIPE, SIG_DFL);
        signal(SIGPIPE, m_pipe);
    }
    ~CSignalMaskKept() {
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        signal(SIGPIPE, m_pipe);
    }

  private:
    sigset_t m_mask;
    void (*m_pipe)(int);
};

// The settings of a run of several cameras over `image`, whose console and stop signals the test
// keeps.
struct RunSetup {
    explicit RunSetup(const std::string& image) {
        std::ofstream(image, std::ios::binary) << std::string(kImageSize, '\x5A');
        settings.console = &console;
        settings.stop = &stop;
        settings.imageSize = kImageSize;
        settings.update.image = image;
        settings.update.workerEnded = [this] { stop.Wake(); };
    }
    static constexpr uint64_t kImageSize = 20 * 1024;
    CSignalMaskKept kept;
    platform::CStopSignals stop;
    platform::CConsole console;
    station::RunSettings settings;
};

frontend::FoundCamera Named(const std::string& device) {
    frontend::FoundCamera camera;
    camera.device = device;
    return camera;
}

struct EndCase {
    const char* name;
    void (*adjust)(devsim::DeviceConfig&);
    bool plugged;                     // false: the port names nothing
    frontend::CCameraUpdate::End end; // how it ended
    int status;                       // the status that ended it, 0 none
    int exitCode;                     // of this camera alone
    const char* cause;                // in its cause line; "" no line
};

TEST(CameraUpdate, EachEndDecidesItsOutcomeExitCodeAndCause) {
    using Job = frontend::CCameraUpdate;
    constexpr Job::End kSession = Job::End::Session;
    const EndCase cases[] = {
        {"updated", [](devsim::DeviceConfig&) {}, true, kSession, 3, 0, ""},
        {"refused", [](devsim::DeviceConfig& c) { c.refuseStart = true; }, true, kSession, 7, 7,
         "refused the start command"},
        {"hung up", [](devsim::DeviceConfig& c) { c.hangupAt = 4; }, true, kSession, 4, 4,
         "hung up during block 4"},
        {"EOT naked", [](devsim::DeviceConfig& c) { c.eotReply = devsim::EotReply::Nak; }, true,
         kSession, 4, 4, "end of the transfer (EOT) with 0x15 (NAK)"},
        {"no image fits", [](devsim::DeviceConfig& c) { c.capacity = 7; }, true, kSession, 10, 10,
         "capacity code 7"},
        {"no such port", [](devsim::DeviceConfig&) {}, false, Job::End::NotOpened, 0, 4, ""},
    };
    clitest::CTempDir dir;
    RunSetup setup(dir.File("image.bin"));
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::DeviceConfig config;
        c.adjust(config);
        std::unique_ptr<CCamera> camera;
        if (c.plugged) camera = std::make_unique<CCamera>(config);
        CRecordingView view;
        Job job(Named(c.plugged ? camera->Pty() : dir.File("nothing")), setup.settings.update,
                view);
        EXPECT_EQ(station::RunJobs({&job}, setup.stop), 0);

        EXPECT_EQ(job.HowEnded(), c.end);
        EXPECT_EQ(job.Status(), c.status);
        EXPECT_EQ(job.ExitCode(), c.exitCode);
        EXPECT_EQ(job.Updated(), c.status == kStatusDone);
        EXPECT_FALSE(job.WasStopped());
        if (*c.cause)
            EXPECT_NE(job.Cause().find(c.cause), std::string::npos) << job.Cause();
        else
            EXPECT_EQ(job.Cause(), "");
        EXPECT_EQ(job.OpenError(), c.plugged ? "" : "no such file");

        // One end, after everything the session said before it, with the port let go of.
        std::vector<std::string> calls = view.Calls();
        if (c.plugged) {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), "port free at the end");
            calls.pop_back();
        }
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "ended");
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ended"), 1);
        // The version the view was shown is the one the job keeps for the summary table.
        const bool shown = std::count(calls.begin(), calls.end(), "version 517") == 1;
        EXPECT_EQ(job.HasVersion(), shown);
        if (shown) {
            EXPECT_EQ(job.Version(), 0x0205u);
        }
        EXPECT_EQ(shown, c.plugged && c.status != kStatusTooLarge);
    }
}

// The ends that wait out the reply limit, on the camera's clock (engine_support.h): what the
// command line prints of them comes from here.
TEST(CameraUpdate, AnEndAfterASilenceSaysWhatHappened) {
    struct Case {
        const char* name;
        int silentAt;
        const char* cause;
    } cases[] = {
        {"no reply", 3, "no reply to block 3 of 20 within 10 s"},
        {"neither the last block nor EOT confirmed", 20,
         "the camera confirmed neither the last block nor the end of the transfer"},
    };
    clitest::CTempDir dir;
    RunSetup setup(dir.File("image.bin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::DeviceConfig config;
        config.silentAt = c.silentAt;
        CCamera camera(config);
        CRecordingView view;
        frontend::CCameraUpdate job(Named(camera.Pty()), setup.settings.update, view);
        enginetest::CDeviceClock clock(camera.Device());
        FlashTestAccess::SetWaits(frontend::CameraUpdateTestAccess::Flash(job), &clock);
        frontend::CameraUpdateTestAccess::Flash(job).SetPortTap(&clock);
        EXPECT_EQ(station::RunJobs({&job}, setup.stop), 0);
        EXPECT_EQ(job.Status(), kStatusLinkError);
        EXPECT_EQ(job.ExitCode(), 4);
        EXPECT_EQ(job.Cause(), c.cause);
    }
}

// A Ctrl-C with several cameras stops the updates that still run; a camera that had already failed,
// or whose port never opened, stays a failure with its own exit code and cause.
TEST(CameraUpdate, AStopCountsOnlyForTheUpdateItEnds) {
    clitest::CTempDir dir;
    RunSetup setup(dir.File("image.bin"));
    devsim::DeviceConfig refusing, slow;
    refusing.refuseStart = true;
    slow.slowAt = 3; // waits before it answers block 3, until the test ends it
    slow.slowMs = 60000;
    CCamera refusingCamera(refusing), slowCamera(slow);
    CRecordingView refusedView, slowView, missingView;
    frontend::CCameraUpdate refused(Named(refusingCamera.Pty()), setup.settings.update,
                                    refusedView);
    frontend::CCameraUpdate running(Named(slowCamera.Pty()), setup.settings.update, slowView);
    frontend::CCameraUpdate missing(Named(dir.File("nothing")), setup.settings.update, missingView);
    for (frontend::CCameraUpdate* job : {&refused, &running, &missing})
        job->Start();
    refused.Wait();
    ASSERT_TRUE(refused.Ended());
    ASSERT_TRUE(running.Running());
    for (frontend::CCameraUpdate* job : {&refused, &running, &missing})
        job->Stop();
    for (frontend::CCameraUpdate* job : {&refused, &running, &missing})
        job->Wait();

    EXPECT_TRUE(running.WasStopped());
    EXPECT_EQ(running.HowEnded(), frontend::CCameraUpdate::End::Session);
    EXPECT_FALSE(running.Updated());
    EXPECT_EQ(running.Cause(), "") << "a stop by the user needs no cause line";

    EXPECT_FALSE(refused.WasStopped());
    EXPECT_EQ(refused.ExitCode(), 7);
    EXPECT_NE(refused.Cause().find("refused the start command"), std::string::npos);

    EXPECT_FALSE(missing.WasStopped());
    EXPECT_EQ(missing.ExitCode(), 4);
    for (const CRecordingView* view : {&refusedView, &slowView, &missingView}) {
        const std::vector<std::string> calls = view->Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ended"), 1);
    }
}

// The same through the program: the summary of several cameras stopped by Ctrl-C counts the camera
// that had failed before as failed, and the one whose port did not open too.
TEST(CameraUpdate, StoppedSeveralCountEarlierFailuresAsFailures) {
    devsim::DeviceConfig refusing, slow;
    refusing.refuseStart = true;
    slow.slowAt = 3;
    slow.slowMs = 60000;
    CCamera refusingCamera(refusing), slowCamera(slow);
    clitest::CTempDir dir;
    clitest::CCliProcess cli(
        {"--port", refusingCamera.Pty(), "--port", slowCamera.Pty(), "--port", dir.File("nothing")},
        dir.Path());
    // Its result line comes once the refusal is in; the slow camera is still on block 3.
    std::string out;
    while (out.find("refused the start command") == std::string::npos) {
        const std::string line = cli.ReadLines(1);
        ASSERT_FALSE(line.empty()) << out;
        out += line;
    }
    cli.Signal(SIGINT);
    EXPECT_EQ(cli.Wait(), 130) << cli.Err();
    out += cli.Out();
    EXPECT_NE(out.find("\n0 updated, 2 failed, 1 stopped\n"), std::string::npos) << out;
    EXPECT_NE(out.find(slowCamera.Pty() + " stopped\n"), std::string::npos) << out;
    EXPECT_NE(cli.Err().find("the updates were stopped"), std::string::npos) << cli.Err();
}

} // namespace
