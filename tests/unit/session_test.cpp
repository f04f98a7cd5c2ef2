// The session as a closed object: several at once, its worker, cancelling, and the paths next to
// the usual ones (the last packet's reply, a device that stops reading, files past the limits).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine_support.h"

namespace {

using namespace enginetest;
using devsim::DeviceConfig;
using devsim::Opener;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double SecondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

TEST(Sessions, TwoSessionsUpdateTwoDevicesAtOnceEachWithItsOwnImage) {
    // Different sizes, so that each log's progress and each device's copy tell them apart.
    const Bytes imageA = MakeImage(300 * 1024 + 17, 41);
    // The odd bytes add a short last block to each image: 300 full blocks and one of 17 bytes make
    // 301, and 150 full blocks and one of 3 bytes make 151. Comparing the images therefore also
    // checks that padding is not kept.
    const Bytes imageB = MakeImage(150 * 1024 + 3, 42);
    DeviceConfig paced; // a real wire's pace, so that the two transfers overlap in time
    paced.paced = true;
    CLinkedSession a(paced, imageA);
    CLinkedSession b(paced, imageB);
    // Both links are connected before either worker starts, so connecting the second does not eat
    // into the time in which the transfers overlap.
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(b.Connect());
    ASSERT_EQ(a.Flash().StartUpdateThread(), 1);
    ASSERT_EQ(b.Flash().StartUpdateThread(), 1);
    EXPECT_TRUE(a.Flash().IsRunning() && b.Flash().IsRunning()) << "both run at the same time";
    ASSERT_EQ(a.Flash().Wait(120000), 1);
    ASSERT_EQ(b.Flash().Wait(120000), 1);
    // The workers have ended, but the devices run on their own. Each is finished before its
    // received image is read.
    a.FinishDevice();
    b.FinishDevice();
    EXPECT_TRUE(a.Received().image == imageA);
    EXPECT_TRUE(b.Received().image == imageB);
    EXPECT_EQ(a.Log().statuses.back(), (Status{kStatusDone, 100}));
    EXPECT_EQ(b.Log().statuses.back(), (Status{kStatusDone, 100}));
    // 301 blocks, step 3; 151 blocks, step 1: each log has only its own session's notifications.
    EXPECT_EQ(a.Log().Values(kStatusProgress).size(), 100u);
    // With step 1 the count is one below the 151 blocks. A notification that reached the other
    // session's sink would raise one count and lower the other.
    EXPECT_EQ(b.Log().Values(kStatusProgress).size(), 150u);
}

TEST(Sessions, ASecondStartWhileTheWorkerRunsStartsNothing) {
    // A silent device keeps the handshake listening for two seconds.
    DeviceConfig silent;
    // Silence is no failure here: after the handshake gives up listening, the update goes on and
    // the device gets the whole image. The two seconds just make sure that the worker is still
    // running when the refused calls are made.
    silent.versionMode = devsim::VersionMode::Silent;
    const Bytes image = MakeImage(4 * 1024);
    CLinkedSession link(silent, image);
    ASSERT_TRUE(link.Connect());
    ASSERT_EQ(link.Flash().StartUpdateThread(), 1);
    EXPECT_EQ(link.Flash().StartUpdateThread(), 0);
    EXPECT_EQ(link.Flash().SetTransferParams(protocol::TransferParams{}), 0)
        << "the parameters of a running transfer stay";
    ASSERT_EQ(link.Flash().Wait(60000), 1);
    link.FinishDevice();
    EXPECT_TRUE(link.Received().image == image);
    const std::vector<int> codes = link.Log().Codes();
    // A second worker would have added its own kStatusDone, so the count checks the refusal by its
    // effect as well as by the return value of 0.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kStatusDone), 1) << "one update only";
}

TEST(Sessions, ASilentHandshakeListensAtLeastTwoSeconds) {
    DeviceConfig silent;
    silent.versionMode = devsim::VersionMode::Silent;
    CLinkedSession link(silent, MakeImage(100));
    link.UseSystemClock(); // the listening's real two seconds
    ASSERT_TRUE(link.Connect());
    const Clock::time_point t0 = Clock::now();
    ASSERT_EQ(FlashTestAccess::QueryDevice(link.Flash()), 1);
    EXPECT_GE(SecondsSince(t0), 2.0) << "200 pauses of 10 ms";
    EXPECT_EQ(FlashTestAccess::StartAddress(link.Flash()), protocol::kOldStartAddress);
}

TEST(Sessions, RetriesMakeTheirPauses) {
    // A closed port takes no write; a file at its end gives no block.
    CFLASH flash;
    const uint8_t frame[6] = {0x24, 0x56, 0x00, 0x56, 0x3F, 0x3F};
    Clock::time_point t0 = Clock::now();
    // No link was opened, so each try fails and the pauses between tries make up the time. Just a
    // lower bound is checked, because a sleep may last longer than asked.
    EXPECT_EQ(FlashTestAccess::WriteFrame(flash, frame, sizeof frame), 0);
    EXPECT_GE(SecondsSince(t0), 0.005) << "five pauses of 1 ms";

    // An empty file can be opened, so the failure comes later, when the first block is asked for,
    // and takes the retry path of the reader.
    CTempFile empty(Bytes{});
    flash.SetImagePath(empty.Path().c_str());
    ASSERT_EQ(FlashTestAccess::OpenImage(flash), 1);
    uint8_t block[1024];
    t0 = Clock::now();
    EXPECT_EQ(FlashTestAccess::ReadImageBlock(flash, block, 1024), 0);
    EXPECT_GE(SecondsSince(t0), 0.005) << "five pauses of 1 ms";
    FlashTestAccess::CloseImage(flash);
}

// Counts processor time of the calling thread alone, and sleeping adds nothing to it. It must be
// called on the thread that does the waiting, before and after the wait.
double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(Sessions, TheReplyWaitSleepsInsteadOfSpinning) {
    int master = -1, slave = -1;
    char path[128];
    ASSERT_EQ(openpty(&master, &slave, path, nullptr, nullptr), 0);
    CSerialPort port;
    // The port is used without a session, and nothing is written to the master, so ReadByte runs
    // to its limit on this thread, where both clocks measure it.
    ASSERT_EQ(port.OpenDevice(path, protocol::kUpdateBaud), 1);
    const double cpu0 = ThreadCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    uint8_t b = 0;
    EXPECT_EQ(port.ReadByte(&b, 1), 0);
    const double wall = SecondsSince(t0);
    const double cpu = ThreadCpuSeconds() - cpu0;
    EXPECT_GE(wall, 1.0);
    // A spinning wait would use about as much processor time as it waits.
    EXPECT_LT(cpu, 0.1 * wall) << cpu << " s of processor time in " << wall << " s";
    port.Close();
    close(slave);
    close(master);
}

// ---- cancelling ----

TEST(Cancel, MidTransferTheDeviceGetsTheAbortAndTheWaitEndsAtOnce) {
    // The device stops answering after packet 5, as a host's wait would find it when cancelled.
    DeviceConfig quiet;
    quiet.opener = Opener::Ack;
    quiet.silentAt = 5;
    CLinkedSession link(quiet, MakeImage(40 * 1024));
    link.UseSystemClock(); // the cancel comes while the session waits
    ASSERT_TRUE(link.Connect());
    // Counted as they come; the log itself is read once the worker has ended.
    std::atomic<int> progress{0};
    link.Log().hook = [&progress](int code, unsigned) {
        if (code == kStatusProgress) ++progress;
    };
    ASSERT_EQ(link.Flash().StartUpdateThread(), 1);
    for (int i = 0; i < 500 && progress.load() < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(progress.load(), 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // inside the 10-second wait
    const Clock::time_point t0 = Clock::now();
    link.Flash().Cancel();
    ASSERT_EQ(link.Flash().Wait(5000), 1);
    EXPECT_LT(SecondsSince(t0), 1.0) << "the reply wait gives up within a tenth of a second";
    EXPECT_EQ(std::vector<Status>(link.Log().statuses.end() - 2, link.Log().statuses.end()),
              (std::vector<Status>{{kStatusLinkError, 0}, {kStatusFailed, 0}}));
    EXPECT_EQ(FlashTestAccess::IsLinkOpen(link.Flash()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    link.Device().Stop();
    link.FinishDevice();
    const Bytes& got = link.Received().received;
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(Bytes(got.end() - 2, got.end()), (Bytes{0x18, 0x18})) << "the sender's abort";
    EXPECT_TRUE(link.Received().hostAborted);
}

TEST(Cancel, DuringTheHandshakeEndsItWithoutAnAbort) {
    DeviceConfig silent;
    silent.versionMode = devsim::VersionMode::Silent;
    CLinkedSession link(silent, MakeImage(4 * 1024));
    link.UseSystemClock(); // the cancel comes while the session listens
    ASSERT_TRUE(link.Connect());
    ASSERT_EQ(link.Flash().StartUpdateThread(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point t0 = Clock::now();
    link.Flash().Cancel();
    ASSERT_EQ(link.Flash().Wait(5000), 1);
    EXPECT_LT(SecondsSince(t0), 1.0);
    EXPECT_EQ(link.Log().statuses, (std::vector<Status>{{kStatusLinkError, 0}}));
    link.Device().Stop();
    link.FinishDevice();
    EXPECT_FALSE(link.Received().startSeen);
    const Bytes& got = link.Received().received;
    EXPECT_EQ(std::count(got.begin(), got.end(), uint8_t(0x18)), 0);
}

TEST(Cancel, TheSessionsDestructorCancelsAndWaits) {
    DeviceConfig quiet;
    quiet.silentAt = 2;
    auto device = std::make_unique<devsim::CSimDevice>(quiet);
    const std::string pty = device->OpenPty();
    CTempFile image(MakeImage(20 * 1024));
    CStatusLog log;
    Clock::time_point t0;
    {
        CFLASH flash;
        flash.SetImagePath(image.Path().c_str());
        flash.SetEvents(&log);
        ASSERT_EQ(flash.OpenLinkDevice(pty.c_str()), 1);
        device->StartThread(20000);
        ASSERT_EQ(flash.StartUpdateThread(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        t0 = Clock::now();
    }
    EXPECT_LT(SecondsSince(t0), 1.0) << "not the 10-second reply wait";
    EXPECT_EQ(log.statuses.back(), (Status{kStatusFailed, 0}));
    device->Stop();
    device->Join();
}

// ---- the last packet's reply, and a device that stops reading ----

struct LastPacketCase {
    const char* name;
    void (*adjust)(DeviceConfig&, int lastPacket);
    std::vector<Status> tail;
    int eots = 0; // EOTs the device receives when the update fails
};

// GoogleTest calls this to show the parameter in a failure; without it the struct would be printed
// as raw bytes.
void PrintTo(const LastPacketCase& c, std::ostream* os) {
    *os << c.name;
}

class LastPacket : public ::testing::TestWithParam<LastPacketCase> {};

TEST_P(LastPacket, ItsReplyDecidesTheOutcome) {
    const LastPacketCase& c = GetParam();
    const int blocks = 30;
    const Bytes image = MakeImage(blocks * 1024 - 100);
    DeviceConfig device;
    c.adjust(device, blocks);
    CLinkedSession link(device, image);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    const std::vector<Status>& s = link.Log().statuses;
    ASSERT_GE(s.size(), c.tail.size());
    EXPECT_EQ(std::vector<Status>(s.end() - c.tail.size(), s.end()), c.tail);
    if (c.tail.back().first == kStatusDone) {
        link.FinishDevice(); // the device ends by itself after the EOTs
        EXPECT_TRUE(link.Received().image == image);
        EXPECT_EQ(link.Received().eotCount, 4);
    } else {
        link.Device().Stop(); // it cannot tell that the host gave up
        link.FinishDevice();
        EXPECT_EQ(link.Received().eotCount, c.eots) << "no EOT after a rejected last packet";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, LastPacket,
    ::testing::Values(LastPacketCase{"Ack", [](DeviceConfig&, int) {}, {{kStatusDone, 100}}},
                      // The EOTs go out, but a camera that confirms neither the last block
                      // nor EOT may not hold the image.
                      LastPacketCase{"Silence",
                                     [](DeviceConfig& c, int last) { c.silentAt = last; },
                                     {{kStatusLinkError, 0}, {kStatusFailed, 0}},
                                     4},
                      LastPacketCase{"NakIsAnsweredWithTheSamePacket",
                                     [](DeviceConfig& c, int last) {
                                         c.nakAt = last;
                                         c.nakTimes = 2;
                                     },
                                     {{kStatusDone, 100}}},
                      LastPacketCase{"Can",
                                     [](DeviceConfig& c, int last) { c.cancelAt = last; },
                                     {{kStatusRefused, 0}, {kStatusFailed, 0}}},
                      LastPacketCase{"Crc",
                                     [](DeviceConfig& c, int last) { c.crcAgainAt = last; },
                                     {{kStatusLinkError, 0}, {kStatusFailed, 0}}},
                      LastPacketCase{"UnknownByte",
                                     [](DeviceConfig& c, int last) { c.unknownAt = last; },
                                     {{kStatusLinkError, 0}, {kStatusFailed, 0}}},
                      LastPacketCase{"HangUp",
                                     [](DeviceConfig& c, int last) { c.hangupAt = last; },
                                     {{kStatusLinkError, 0}, {kStatusFailed, 0}}}),
    [](const ::testing::TestParamInfo<LastPacketCase>& info) { return info.param.name; });

TEST(LastPacketWait, ASoundDeviceEndsAsSoonAsItsEotIsAcknowledged) {
    // It answers everything at once: neither the last packet's reply limit nor the listening
    // after EOT (a second at least) is waited out.
    CLinkedSession link(DeviceConfig{}, MakeImage(10 * 1024));
    ASSERT_TRUE(link.Connect());
    // The clock starts after Connect, so the handshake, ten packets and the end of the transfer
    // must together fit into one second.
    const Clock::time_point t0 = Clock::now();
    link.RunUpdate();
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
    EXPECT_LT(SecondsSince(t0), 1.0);
}

TEST(LastPacketWait, ASlowDeviceGetsTheTimeItsOtherRepliesTook) {
    // Every reply takes 2.5 s, the last one included: waiting a second or two would miss it.
    DeviceConfig slow;
    slow.replyDelayMs = 2500;
    slow.opener = Opener::Ack;
    // The image has two blocks, so packet 2 is the last. A CAN is used because silence after the
    // last packet counts as success: a late ACK that was missed would still end as done, while a
    // missed CAN would change the outcome from refused to done.
    slow.cancelAt = 2;
    CLinkedSession link(slow, MakeImage(2 * 1024));
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    EXPECT_EQ(std::vector<Status>(link.Log().statuses.end() - 2, link.Log().statuses.end()),
              (std::vector<Status>{{kStatusRefused, 0}, {kStatusFailed, 0}}));
}

TEST(Stall, ADeviceThatStopsReadingIsALinkErrorNotSuccess) {
    // Its ACKs keep coming, but the line takes no more bytes: every write moves nothing.
    DeviceConfig stuck;
    stuck.stallAt = 3;
    // The image is far larger than what a pseudo-terminal buffers, so the sender must run into the
    // full line instead of handing everything over before it notices.
    const Bytes image = MakeImage(400 * 1024);
    CLinkedSession link(stuck, image);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    const std::vector<Status>& s = link.Log().statuses;
    ASSERT_GE(s.size(), 2u);
    EXPECT_EQ(std::vector<Status>(s.end() - 2, s.end()),
              (std::vector<Status>{{kStatusLinkError, 0}, {kStatusFailed, 0}}));
    const std::vector<int> codes = link.Log().Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kStatusDone), 0);
    // The device does not end by itself after such a failure, so it is stopped before it is
    // finished and its copy is read.
    link.Device().Stop();
    link.FinishDevice();
    EXPECT_LT(link.Received().image.size(), image.size());
}

// ---- files past the limits (sparse, so they cost no disk) ----

class CSparseFile {
  public:
    // A constructor cannot use ASSERT, so a failure leaves the path empty and the test checks ok()
    // before using the file. mkstemp fills in the name in place, which is why it is a writable
    // array.
    explicit CSparseFile(uint64_t size) {
        char name[] = "/tmp/kestrix-sparse-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return;
        m_path = name;
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) m_path.clear();
        // Just the path is needed from here on: the session opens the file itself, and the
        // destructor removes it by name.
        close(fd);
    }
    ~CSparseFile() {
        if (!m_path.empty()) unlink(name());
    }
    const char* name() const { return m_path.c_str(); }
    bool ok() const { return !m_path.empty(); }

  private:
    std::string m_path;
};

TEST(Limits, AnImagePastFourGibibytesIsTooLargeForTheSmallestDevice) {
    // Its low 32 bits (100) would fit capacity code 1.
    CSparseFile big((uint64_t{1} << 32) + 100);
    ASSERT_TRUE(big.ok());
    DeviceConfig small; // capacity code 1
    CLinkedSession link(small, MakeImage(10));
    ASSERT_TRUE(link.Connect());
    // The 10-byte image just satisfies the constructor of the linked session. The large file
    // replaces it before the update starts.
    link.Flash().SetImagePath(big.name());
    link.RunUpdate();
    // The refusal is the only status, with no kStatusFailed after it, because it comes before the
    // transfer.
    EXPECT_EQ(link.Log().statuses, (std::vector<Status>{{kStatusTooLarge, 0}}));
    link.Device().Stop();
    link.FinishDevice();
    EXPECT_FALSE(link.Received().startSeen);
}

TEST(Limits, ATwoGibibyteImageIsAFileErrorBeforeAnyStartCommand) {
    // 2 to the power 31 is 2147483648, one more than a signed 32-bit number can hold.
    CSparseFile big(uint64_t{1} << 31);
    ASSERT_TRUE(big.ok());
    DeviceConfig silent; // the handshake never measures the file
    silent.versionMode = devsim::VersionMode::Silent;
    CLinkedSession link(silent, MakeImage(10));
    ASSERT_TRUE(link.Connect());
    link.Flash().SetImagePath(big.name());
    link.RunUpdate();
    // With the capacity check left out by the silent handshake, the size is caught when the file
    // is opened for sending. That gives a file error followed by kStatusFailed, still before the
    // device sees a start.
    EXPECT_EQ(link.Log().statuses,
              (std::vector<Status>{{kStatusFileError, 0}, {kStatusFailed, 0}}));
    link.Device().Stop();
    link.FinishDevice();
    EXPECT_FALSE(link.Received().startSeen);
}

} // namespace
