// The one camera job that every kestrix-update run goes through, one camera or many: how each kind
// of end decides the outcome, its exit code and its cause, and that a stop counts only for the
// update it ended.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli_support.h"
#include "frontend/camera_job.h"
#include "platform/stop_signals.h"
#include "tools/devsim/sim_device.h"

namespace {

// What the job told its view, in order; progress is left out (a hundred of them).
class CRecordingView : public frontend::IJobView {
  public:
    std::vector<std::string> Calls() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_calls;
    }

  private:
    void Event(int code, unsigned) override {
        // Status 1 comes with the closing that follows the end.
        if (code != kStatusProgress && code != kStatusFailed) Add("event " + std::to_string(code));
    }
    void Version(unsigned value, uint32_t) override { Add("version " + std::to_string(value)); }
    void Progress(unsigned) override {}
    void Closing() override { Add("closing"); }
    void Ended(const frontend::CCameraJob&) override { Add("ended"); }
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
        settings = {&console, &stop, 0x0409, false, image, kImageSize};
    }
    static constexpr uint64_t kImageSize = 20 * 1024;
    CSignalMaskKept kept;
    platform::CStopSignals stop;
    platform::CConsole console;
    frontend::RunSettings settings{};
};

frontend::FoundCamera Named(const std::string& device) {
    frontend::FoundCamera camera;
    camera.device = device;
    return camera;
}

struct EndCase {
    const char* name;
    void (*adjust)(devsim::DeviceConfig&);
    bool plugged;                  // false: the port names nothing
    frontend::CCameraJob::End end; // how it ended
    int status;                    // the status that ended it, 0 none
    int exitCode;                  // of this camera alone
    const char* cause;             // in its cause line; "" no line
};

TEST(CameraJob, EachEndDecidesItsOutcomeExitCodeAndCause) {
    using Job = frontend::CCameraJob;
    const EndCase cases[] = {
        {"updated", [](devsim::DeviceConfig&) {}, true, Job::kEndStatus, 3, 0, ""},
        {"refused", [](devsim::DeviceConfig& c) { c.refuseStart = true; }, true, Job::kEndStatus, 7,
         7, "refused the start command"},
        {"hung up", [](devsim::DeviceConfig& c) { c.hangupAt = 4; }, true, Job::kEndStatus, 4, 4,
         "hung up during block 4"},
        {"EOT naked", [](devsim::DeviceConfig& c) { c.eotReply = devsim::EotReply::Nak; }, true,
         Job::kEndStatus, 4, 4, "end of the transfer (EOT) with 0x15 (NAK)"},
        {"no image fits", [](devsim::DeviceConfig& c) { c.capacity = 7; }, true, Job::kEndStatus,
         10, 10, "capacity code 7"},
        {"no such port", [](devsim::DeviceConfig&) {}, false, Job::kEndNotOpened, 0, 4, ""},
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
        Job job(Named(c.plugged ? camera->Pty() : dir.File("nothing")), setup.settings, view);
        EXPECT_EQ(frontend::RunJobs({&job}, setup.stop), 0);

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

        // One end, after everything the session said before it; only the closing may follow.
        std::vector<std::string> calls = view.Calls();
        while (!calls.empty() && calls.back() == "closing")
            calls.pop_back();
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

// A Ctrl-C with several cameras stops the updates that still run; a camera that had already failed,
// or whose port never opened, stays a failure with its own exit code and cause.
TEST(CameraJob, AStopCountsOnlyForTheUpdateItEnds) {
    clitest::CTempDir dir;
    RunSetup setup(dir.File("image.bin"));
    devsim::DeviceConfig refusing, slow;
    refusing.refuseStart = true;
    slow.slowAt = 3; // waits before it answers block 3, until the test ends it
    slow.slowMs = 60000;
    CCamera refusingCamera(refusing), slowCamera(slow);
    CRecordingView refusedView, slowView, missingView;
    frontend::CCameraJob refused(Named(refusingCamera.Pty()), setup.settings, refusedView);
    frontend::CCameraJob running(Named(slowCamera.Pty()), setup.settings, slowView);
    frontend::CCameraJob missing(Named(dir.File("nothing")), setup.settings, missingView);
    for (frontend::CCameraJob* job : {&refused, &running, &missing})
        job->Start();
    refused.Wait();
    ASSERT_TRUE(refused.Ended());
    ASSERT_TRUE(running.Running());
    for (frontend::CCameraJob* job : {&refused, &running, &missing})
        job->Stop();
    for (frontend::CCameraJob* job : {&refused, &running, &missing})
        job->Wait();

    EXPECT_TRUE(running.WasStopped());
    EXPECT_EQ(running.HowEnded(), frontend::CCameraJob::kEndStatus);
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
TEST(CameraJob, StoppedSeveralCountEarlierFailuresAsFailures) {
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
