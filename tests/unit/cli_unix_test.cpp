// kestrix-update as a Unix tool: images that are not regular files, signals, a closed pipe, the
// port's error messages, options that swallow options, and texts in the terminal's character set.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli_support.h"
#include "engine_support.h"
#include "res/embedded_image.h"

namespace {

using namespace enginetest;
using namespace clitest;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Elapsed time comes from the steady clock, so a change of the system's date during a test cannot
// bend the limits it is compared with.
double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Kills a command line that is still running after `seconds`: a test of something that must not
// hang fails instead of hanging itself.
class CWatchdog {
  public:
    CWatchdog(CCliProcess& cli, int seconds)
        : m_thread([this, &cli, seconds] {
              std::unique_lock<std::mutex> hold(m_lock);
              if (!m_done.wait_for(hold, std::chrono::seconds(seconds), [this] { return m_over; }))
                  cli.Signal(SIGKILL);
          }) {}
    ~CWatchdog() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_over = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_over = false;
    std::thread m_thread;
};

// ---- images that are not regular files ----

struct ImageCase {
    // It also becomes the test's name suffix, so it has to be unique in the table and made of
    // letters and digits.
    const char* name;
    // Makes the image in `dir` and returns its path; stdin for the CLI through *stdinFd.
    std::string (*make)(const CTempDir& dir, int* stdinFd);
    int exitCode;
    // Left empty in the cases that exit with 0, where the test compares the received image
    // instead.
    const char* reason; // on stderr for a refusal
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

std::string WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// Writes all of `bytes` (or as much as the reader takes) and closes `fd`.
void WriteAllAndClose(int fd, const Bytes& bytes) {
    // One write may take just part of the data, as a pipe's buffer is limited, so the loop carries
    // on from `done` until the rest is out or a write fails.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    // Closing is what gives the reader its end of file; without it a reader would wait for more
    // after the last byte.
    close(fd);
}

// A pipe whose far end writes `bytes` from a thread of its own and closes.
int PipeOf(const Bytes& bytes) {
    int p[2];
    // O_CLOEXEC keeps the write end out of the CLI process. If the child inherited it, its own
    // copy would hold the pipe open and it would not see the end of its input.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    // The thread lets an image larger than the pipe's buffer be written while the CLI reads. It is
    // detached, so it owns a copy of the bytes rather than a reference to the caller's.
    std::thread([fd = p[1], bytes] { WriteAllAndClose(fd, bytes); }).detach();
    return p[0];
}

class CliImage : public ::testing::TestWithParam<ImageCase> {};

// The device runs on its own thread while the CLI runs as a separate process against its
// pseudo-terminal. A refusal is checked from both sides: the message on stderr, and a device that
// received no byte, not even a version query.
TEST_P(CliImage, IsWholeBeforeAnyByteGoesToTheCamera) {
    const ImageCase& c = GetParam();
    CTempDir dir;
    devsim::CSimDevice device({});
    const std::string pty = device.OpenPty();
    ASSERT_FALSE(pty.empty());
    device.StartThread(30000);
    int stdinFd = -1;
    // A case that feeds standard input sets stdinFd here; the others leave it at -1. The image is
    // made before the clock starts, so its preparation is not timed.
    const std::string image = c.make(dir, &stdinFd);
    const Clock::time_point t0 = Clock::now();
    int code;
    std::string err;
    {
        CCliProcess cli({"--port", pty, "--image", image}, dir.Path(), "C.UTF-8", stdinFd);
        // The test gives up its own read end, so that it does not keep the pipe's reading side
        // open once the CLI has gone.
        if (stdinFd >= 0) close(stdinFd);
        code = cli.Wait();
        err = cli.Err();
    }
    // A bound for the inputs that would not end by themselves: a FIFO nobody writes to and an
    // endless device must be given up, not waited for.
    EXPECT_LT(SecondsSince(t0), 40.0);
    EXPECT_EQ(code, c.exitCode) << err;
    // After a refusal nothing on the line would end the session, so the device is told to stop.
    // Its result is read after Join, when its thread no longer changes it.
    device.Stop();
    device.Join();
    if (c.exitCode == 0) {
        EXPECT_TRUE(device.Result().image ==
                    Bytes(EmbeddedImage(), EmbeddedImage() + EmbeddedImageSize()));
    } else {
        EXPECT_NE(err.find(image), std::string::npos) << "the message names the file: " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_TRUE(device.Result().received.empty()) << "the camera heard from a refused update";
    }
    // Whatever happened, the CLI's temporary copies are gone.
    for (const std::string& name : dir.Entries())
        EXPECT_EQ(name.rfind("kestrix-image-", 0), std::string::npos) << name << " left behind";
}

// At namespace scope because the table's lambdas use it: they must capture nothing to convert to
// the plain function pointer `make`.
const Bytes kImage(EmbeddedImage(), EmbeddedImage() + EmbeddedImageSize());

INSTANTIATE_TEST_SUITE_P(
    Kinds, CliImage,
    ::testing::Values(
        ImageCase{"Missing", [](const CTempDir& d, int*) { return d.File("none.bin"); }, 5,
                  "no such file"},
        ImageCase{"Empty", [](const CTempDir& d, int*) { return WriteFile(d.File("e.bin"), {}); },
                  5, "it is empty"},
        ImageCase{
            "ShorterThanItsHeader",
            [](const CTempDir& d, int*) { return WriteFile(d.File("s.bin"), Bytes(11, 0x41)); }, 5,
            "too short"},
        ImageCase{"AFolder",
                  [](const CTempDir& d, int*) {
                      mkdir(d.File("folder").c_str(), 0700);
                      return d.File("folder");
                  },
                  5, "folder"},
        ImageCase{"EndlessDevice", [](const CTempDir&, int*) { return std::string("/dev/zero"); },
                  5, "larger than any camera takes"},
        ImageCase{"FifoWithoutWriter",
                  [](const CTempDir& d, int*) {
                      // With no writer, a plain blocking open for reading would wait here for
                      // ever, so this case passes only if the CLI limits its wait.
                      mkfifo(d.File("fifo").c_str(), 0600);
                      return d.File("fifo");
                  },
                  5, "nothing came from it"},
        ImageCase{"EmptyPipe",
                  [](const CTempDir&, int* in) {
                      *in = PipeOf({});
                      // The path leads to whatever descriptor 0 is in the CLI, which is the pipe's
                      // read end handed over through stdinFd.
                      return std::string("/dev/stdin");
                  },
                  5, "it is empty"},
        ImageCase{"ImageFromAPipe",
                  [](const CTempDir&, int* in) {
                      *in = PipeOf(kImage);
                      return std::string("/dev/stdin");
                  },
                  0, ""},
        ImageCase{"ImageFromAFifo",
                  [](const CTempDir& d, int*) {
                      const std::string fifo = d.File("fifo");
                      // The FIFO is made before the CLI starts and before the thread runs, since
                      // the writer's open has no O_CREAT and would fail on a missing path.
                      mkfifo(fifo.c_str(), 0600);
                      // The writer comes a moment after the CLI has started waiting.
                      std::thread([fifo, image = kImage] {
                          std::this_thread::sleep_for(std::chrono::milliseconds(500));
                          // Opening a FIFO for writing blocks until a reader has it open, so the
                          // image is not written before the CLI is there to take it.
                          const int fd = open(fifo.c_str(), O_WRONLY);
                          if (fd >= 0) WriteAllAndClose(fd, image);
                      }).detach();
                      return fifo;
                  },
                  0, ""}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

TEST(CliImageSize, AFileWhoseSizeTheSystemMakesUpIsReadAsAStream) {
    // /proc files say they are empty; what they hold is sent, not a zero-length image.
    devsim::CSimDevice device({});
    const std::string pty = device.OpenPty();
    device.StartThread(30000);
    CTempDir dir;
    // "self" is the process that opens the file, here the CLI, so the test cannot know the text in
    // advance. It checks instead that the announced size is more than a few bytes and that as many
    // bytes arrived.
    CCliProcess cli({"--port", pty, "--image", "/proc/self/status"}, dir.Path());
    EXPECT_EQ(cli.Wait(), 0) << cli.Err();
    device.Join();
    EXPECT_GT(device.Result().size, 12u);
    EXPECT_EQ(device.Result().image.size(), device.Result().size);
}

// ---- signals and a closed pipe ----

struct SignalCase {
    const char* name;
    int sig;
    // 128 plus the signal's number, as a shell reports it: SIGINT is 2 and gives 130, SIGTERM is
    // 15 and gives 143, SIGHUP is 1 and gives 129.
    int exitCode;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

class CliSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CliSignal, StopsTheUpdateCleanlyAndTellsTheCamera) {
    const SignalCase& c = GetParam();
    devsim::DeviceConfig paced; // a real wire's pace: the update lasts long enough
    paced.paced = true;
    devsim::CSimDevice device(paced);
    const std::string pty = device.OpenPty();
    device.StartThread(30000);
    CTempDir dir;
    CCliProcess cli({"--port", pty, "--events"}, dir.Path());
    // Well into the transfer: the version line, then some progress.
    const std::string got = cli.ReadLines(12);
    ASSERT_NE(got.find("status 2 10"), std::string::npos) << got;
    const Clock::time_point t0 = Clock::now();
    cli.Signal(c.sig);
    EXPECT_EQ(cli.Wait(), c.exitCode);
    EXPECT_LT(SecondsSince(t0), 2.0) << "the update's wait ended at once";
    EXPECT_NE(cli.Err().find("the update was stopped; the camera may need to be reconnected"),
              std::string::npos)
        << cli.Err();
    // Ending the wait on the port must not be reported as if the connection had failed.
    EXPECT_EQ(cli.Err().find("USB connect error"), std::string::npos) << "a stop is no link error";
    device.Join();
    EXPECT_TRUE(device.Result().hostAborted) << "the camera was not told";
    // No --image was given and the test puts nothing into the folder itself, so it has to be
    // completely empty.
    EXPECT_TRUE(dir.Entries().empty()) << "the temporary copy of the image was left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, CliSignal,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130},
                                           SignalCase{"Terminate", SIGTERM, 143},
                                           SignalCase{"HangUp", SIGHUP, 129}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

TEST(CliPipe, AReaderThatGoesDoesNotStopTheUpdate) {
    // As `kestrix-update --events | head -n 3`.
    devsim::CSimDevice device({});
    const std::string pty = device.OpenPty();
    device.StartThread(30000);
    CTempDir dir;
    CCliProcess cli({"--port", pty, "--events"}, dir.Path());
    // Exact text, so this also fixes the order of the first lines: status, version, then progress.
    EXPECT_EQ(cli.ReadLines(3), "status 9 517\nDEVICE VER:V2.05 | DB VER: 20\nstatus 2 1\n");
    // From here on the CLI's writes to standard output meet a closed pipe. By default that raises
    // SIGPIPE and kills the writer, yet the update has to finish with exit code 0.
    cli.CloseOut();
    EXPECT_EQ(cli.Wait(), 0) << cli.Err();
    device.Join();
    // Without --image the CLI sends the image built into it, which is what kImage holds.
    EXPECT_TRUE(device.Result().image == kImage);
}

// ---- the trace: a file of its own, never in the update's way ----

// The image, cut short before it is read, would go out as nothing; the port would carry the
// trace's text to the camera.
TEST(CliTraceFile, IsRefusedWhenItIsTheImageOrThePort) {
    struct Case {
        const char* name;
        std::string (*trace)(const CTempDir& dir, const std::string& image, const std::string& pty);
    } cases[] = {
        {"the image",
         [](const CTempDir&, const std::string& image, const std::string&) { return image; }},
        {"a symbolic link to the image",
         [](const CTempDir& dir, const std::string& image, const std::string&) {
             const std::string link = dir.File("trace-link");
             return symlink(image.c_str(), link.c_str()) == 0 ? link : std::string();
         }},
        {"a hard link to the image",
         [](const CTempDir& dir, const std::string& image, const std::string&) {
             const std::string link = dir.File("trace-hard");
             return ::link(image.c_str(), link.c_str()) == 0 ? link : std::string();
         }},
        {"the port",
         [](const CTempDir&, const std::string&, const std::string& pty) { return pty; }},
        {"a symbolic link to the port",
         [](const CTempDir& dir, const std::string&, const std::string& pty) {
             const std::string link = dir.File("port-link");
             return symlink(pty.c_str(), link.c_str()) == 0 ? link : std::string();
         }},
    };
    const Bytes bytes = MakeImage(3 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        const std::string image = WriteFile(dir.File("image.bin"), bytes);
        devsim::CSimDevice device({});
        const std::string pty = device.OpenPty();
        device.StartThread(30000);
        const std::string trace = c.trace(dir, image, pty);
        ASSERT_FALSE(trace.empty());
        CCliProcess cli({"--port", pty, "--image", image, "--trace", trace}, dir.Path());
        int code;
        {
            CWatchdog watchdog(cli, 30);
            code = cli.Wait();
        }
        EXPECT_EQ(code, 64) << cli.Err();
        EXPECT_NE(cli.Err().find("the trace needs a file of its own"), std::string::npos)
            << cli.Err();
        EXPECT_TRUE(ReadFile(image) == std::string(bytes.begin(), bytes.end()))
            << "the image was touched";
        device.Stop();
        device.Join();
        EXPECT_TRUE(device.Result().received.empty()) << "the camera heard from a refused update";
    }
}

// A FIFO opens only once a program reads it: the command line does not wait there.
TEST(CliTraceFile, AFifoThatNobodyReadsIsRefusedAtOnce) {
    CTempDir dir;
    const std::string fifo = dir.File("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    devsim::CSimDevice device({});
    const std::string pty = device.OpenPty();
    device.StartThread(30000);
    CCliProcess cli({"--port", pty, "--trace", fifo}, dir.Path());
    int code;
    {
        CWatchdog watchdog(cli, 20);
        code = cli.Wait();
    }
    EXPECT_EQ(code, 64) << cli.Err();
    EXPECT_NE(cli.Err().find("cannot write the trace " + fifo + ": no program reads it"),
              std::string::npos)
        << cli.Err();
    device.Stop();
    device.Join();
    EXPECT_TRUE(device.Result().received.empty());
}

// A FIFO whose reader stops reading (a pager left alone, `--trace /dev/stdout | less`): the update
// goes on, what does not fit is left out with a line in the trace and one on the terminal.
TEST(CliTraceFile, AReaderThatStopsLeavesOutLinesNotTheUpdate) {
    CTempDir dir;
    const std::string fifo = dir.File("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    devsim::CSimDevice device({});
    const std::string pty = device.OpenPty();
    device.StartThread(30000);
    CCliProcess cli({"--port", pty, "--events", "--trace", fifo}, dir.Path());
    std::string read;
    int code;
    {
        CWatchdog watchdog(cli, 60);
        // The reader takes nothing until well past the middle of the update, then everything.
        std::string out;
        while (out.find("status 2 70\n") == std::string::npos) {
            const std::string line = cli.ReadLines(1);
            if (line.empty()) break;
            out += line;
        }
        EXPECT_NE(out.find("status 2 70\n"), std::string::npos) << "the update stopped: " << out;
        fcntl(reader, F_SETFL, 0);
        std::thread drain([&read, reader] { read = Slurp(reader); });
        code = cli.Wait();
        drain.join();
    }
    close(reader);
    EXPECT_EQ(code, 0) << cli.Err();
    device.Join();
    EXPECT_TRUE(device.Result().image == kImage);
    EXPECT_EQ(read.rfind("# kestrix-update trace", 0), 0u) << read.substr(0, 200);
    EXPECT_NE(read.find(" left out here: the trace's reader did not keep up\n"), std::string::npos);
    EXPECT_NE(read.find(" status 3 100\n"), std::string::npos) << "the end is in the trace";
    EXPECT_NE(cli.Err().find("the trace " + fifo + " is incomplete: "), std::string::npos)
        << cli.Err();
    EXPECT_NE(cli.Err().find(" left out: its reader did not keep up"), std::string::npos)
        << cli.Err();
}

// However the trace behaves, a stop ends the update at once and tells the camera.
class CliTraceStop : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CliTraceStop, ATraceNobodyReadsDoesNotHoldUpTheStop) {
    const SignalCase& c = GetParam();
    CTempDir dir;
    const std::string fifo = dir.File("trace");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // and never reads
    ASSERT_GE(reader, 0);
    devsim::DeviceConfig paced; // a real wire's pace: the update lasts long enough
    paced.paced = true;
    devsim::CSimDevice device(paced);
    const std::string pty = device.OpenPty();
    device.StartThread(30000);
    CCliProcess cli({"--port", pty, "--events", "--trace", fifo}, dir.Path());
    double took = 0;
    int code;
    {
        CWatchdog watchdog(cli, 20);
        // The transfer has begun; a second later the FIFO, 64 KiB, has long been full.
        const std::string got = cli.ReadLines(3);
        EXPECT_NE(got.find("status 2 1\n"), std::string::npos) << got;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const Clock::time_point t0 = Clock::now();
        cli.Signal(c.sig);
        code = cli.Wait();
        took = SecondsSince(t0);
    }
    close(reader);
    EXPECT_EQ(code, c.exitCode) << cli.Err();
    EXPECT_LT(took, 2.0) << "the stop waited for the trace";
    device.Join();
    EXPECT_TRUE(device.Result().hostAborted) << "the camera was not told";
}

INSTANTIATE_TEST_SUITE_P(Signals, CliTraceStop,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT, 130},
                                           SignalCase{"Terminate", SIGTERM, 143}),
                         [](const ::testing::TestParamInfo<SignalCase>& info) {
                             return info.param.name;
                         });

// ---- the calendar clock stepped while an update runs ----

// A station runs for months under NTP, and a person may set the clock: the calendar moves by an
// hour under a running update. The preloaded clock (tests/support/calendar_step.c) is stepped
// through its file while the camera answers its first reply.
struct CalendarCase {
    const char* name;
    int64_t stepSeconds;
    void (*adjust)(devsim::DeviceConfig&);
    int exitCode;
    const char* cause; // the last line of a failure
};

void PrintTo(const CalendarCase& c, std::ostream* os) {
    *os << c.name;
}

class CliCalendar : public ::testing::TestWithParam<CalendarCase> {};

TEST_P(CliCalendar, LeavesTheLimitsAsTheyAre) {
    const CalendarCase& c = GetParam();
    devsim::DeviceConfig config;
    c.adjust(config);
    devsim::CSimDevice device(config);
    const std::string pty = device.OpenPty();
    device.StartThread(60000);
    CTempDir dir;
    const std::string calendar = WriteFile(dir.File("calendar"), Bytes(sizeof(int64_t), 0));
    const std::string image = WriteFile(dir.File("image.bin"), MakeImage(2 * 1024));
    const char* asan = std::getenv("ASAN_OPTIONS");
    CCliProcess cli(
        {"--port", pty, "--events", "--image", image}, dir.Path(), "C.UTF-8", -1,
        {{"LD_PRELOAD", KESTRIX_CALENDAR_STEP_LIB},
         {"KESTRIX_TEST_CALENDAR", calendar},
         // The step comes ahead of the sanitizer's runtime in the library order.
         {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    // The version line: the transfer's first wait begins.
    ASSERT_EQ(cli.ReadLines(1).rfind("status 9 ", 0), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int fd = open(calendar.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, &c.stepSeconds, sizeof c.stepSeconds, 0), ssize_t(sizeof c.stepSeconds));
    close(fd);
    // A wait counted on the calendar would last an hour: it is cut short here.
    int code;
    {
        CWatchdog watchdog(cli, 30);
        code = cli.Wait();
    }
    EXPECT_EQ(code, c.exitCode) << cli.Err();
    if (c.cause) {
        const std::string last = std::string(c.cause) + "\n";
        EXPECT_GE(cli.Err().size(), last.size());
        EXPECT_EQ(cli.Err().substr(cli.Err().size() - std::min(last.size(), cli.Err().size())),
                  last)
            << cli.Err();
    }
    device.Stop();
    device.Join();
    if (c.exitCode == 0) {
        EXPECT_TRUE(device.Result().image == MakeImage(2 * 1024));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CliCalendar,
    ::testing::Values(
        // Every reply takes a second: the step comes during one of them.
        CalendarCase{"AnHourForwardWhileTheCameraAnswersInASecond", 3600,
                     [](devsim::DeviceConfig& d) { d.replyDelayMs = 1000; }, 0, nullptr},
        // The one real wait of the reply limit here: the camera says nothing after block 1.
        CalendarCase{"AnHourBackWithASilentCamera", -3600,
                     [](devsim::DeviceConfig& d) { d.silentAt = 1; }, 4,
                     "no reply to block 1 of 2 within 10 s"}),
    [](const ::testing::TestParamInfo<CalendarCase>& info) { return info.param.name; });

// ---- closed standard descriptors ----

// Started with standard input, output or error closed (a service manager, `>&- 2>&-`), the port
// would open as one of them and the version line and the progress would go to the camera.
TEST(CliClosedDescriptors, OnlyProtocolBytesReachTheCamera) {
    struct Case {
        const char* name;
        std::vector<int> closed;
    } cases[] = {
        {"0, 1 and 2", {0, 1, 2}},
        {"1 and 2", {1, 2}},
    };
    const Bytes image = MakeImage(40 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTempDir dir;
        const std::string path = WriteFile(dir.File("image.bin"), image);
        devsim::CSimDevice device({});
        const std::string pty = device.OpenPty();
        device.StartThread(30000);
        const CCliExec exec({"--port", pty, "--image", path}, {{"TMPDIR", dir.Path()}});
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int fd : c.closed)
                close(fd);
            exec.Exec();
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        device.Join();
        const devsim::DeviceResult& r = device.Result();
        EXPECT_EQ(r.badPackets, 0);
        EXPECT_TRUE(r.image == image);
        // The query, the start command, 40 packets, four EOTs: nothing else.
        EXPECT_EQ(r.received.size(), 6u + 15u + 40u * 1029u + 4u);
    }
}

// ---- the port's messages ----

TEST(CliPort, SaysWhyThePortDoesNotOpen) {
    CTempDir dir;
    // A regular file can be opened, so this refusal has to come from finding that it is no
    // terminal.
    const std::string plain = WriteFile(dir.File("plain"), {1, 2, 3});
    devsim::CSimDevice device({});
    const std::string held = device.OpenPty();
    CSerialPort holder; // another program has the camera open
    // The holder lives to the end of the test, so the port is still taken when the third case
    // runs. The device's thread is not started, because no case gets as far as talking to it.
    ASSERT_EQ(holder.OpenDevice(held.c_str(), 115200), 1);
    struct Case {
        std::string port;
        const char* reason;
    } cases[] = {
        {"/dev/nonexistent-kestrix", "no such file"},
        {plain, "not a terminal"},
        {held, "busy"},
    };
    for (const Case& c : cases) {
        CCliProcess cli({"--port", c.port}, dir.Path());
        EXPECT_EQ(cli.Wait(), 4) << c.port;
        EXPECT_NE(cli.Err().find("cannot open port " + c.port + ": " + c.reason), std::string::npos)
            << cli.Err();
    }
}

// ---- texts in the terminal's character set ----

std::string Convert(const std::string& utf8, const char* codeset) {
    iconv_t cd = iconv_open(codeset, "UTF-8");
    // An unknown character set gives an empty string, which the caller must reject: a search for
    // "" succeeds in whatever text it is given.
    if (cd == reinterpret_cast<iconv_t>(-1)) return "";
    std::string in = utf8;
    // Four output bytes per input byte is ample for the character sets in the table.
    std::string out(utf8.size() * 4, '\0');
    char* src = &in[0];
    char* dst = &out[0];
    size_t srcLeft = in.size(), dstLeft = out.size();
    // iconv moves both pointers and counts both remainders down. For three common Chinese
    // characters, 9 bytes in UTF-8, `out` has 36 bytes; GB18030 uses 6, dstLeft ends at 30, and
    // the resize cuts the string to 6.
    iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    out.resize(out.size() - dstLeft);
    return out;
}

TEST(CliCharset, TextsAreWrittenInTheLocalesCharacterSet) {
    struct Case {
        const char* locale;
        const char* codeset;
        const char* text; // the refusal text, UTF-8
    } cases[] = {
        {"zh_CN.GB18030", "GB18030", "文件上传出错，升级失败！"},
        {"zh_TW.Big5", "BIG5", "文件上傳出錯，升級失敗！"},
        {"ru_RU.KOI8-R", "KOI8-R", "Ошибка загрузки файла, не удалось обновить."},
        {"zh_CN.UTF-8", "UTF-8", "文件上传出错，升级失败！"},
    };
    for (const Case& c : cases) {
        devsim::DeviceConfig refusing;
        // A refused start is an easy way to a translated text: the CLI must exit with 7 and print
        // the refusal in the locale's language.
        refusing.refuseStart = true;
        devsim::CSimDevice device(refusing);
        const std::string pty = device.OpenPty();
        device.StartThread(30000);
        CTempDir dir;
        CCliProcess cli({"--port", pty}, dir.Path(), c.locale);
        EXPECT_EQ(cli.Wait(), 7) << c.locale;
        device.Join();
        const std::string expected = Convert(c.text, c.codeset);
        ASSERT_FALSE(expected.empty()) << c.codeset;
        EXPECT_NE(cli.Err().find(expected), std::string::npos) << c.locale << ": " << cli.Err();
        // For the UTF-8 locale the converted text equals the original, so this opposite check
        // would contradict the one above.
        if (std::strcmp(c.codeset, "UTF-8") != 0) {
            EXPECT_EQ(cli.Err().find(c.text), std::string::npos) << "UTF-8 bytes for " << c.locale;
        }
    }
}

} // namespace
