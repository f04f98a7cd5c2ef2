// CSerialPort on Win32 against the COM ports that scripts/wine-run.sh provides: pseudo-terminals
// whose far end echoes (at once or half a second late) or hangs up, /dev/null, an absent port.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "serial/serial_port.h"

namespace {

const uint32_t kUpdateBaud = 921600;
const uint32_t kProbeBaud = 115200;
// The far end answers within a millisecond or two; this leaves room for a loaded machine.
const unsigned kEchoSettleMs = 300;
// Longest a test waits for echoed bytes that it reads piecemeal.
const int64_t kCollectLimitMs = 5000;
// Scheduling room on top of a wait's own bound.
const int64_t kSlackMs = 250;
const int kNameLength = 32;
// A waiting ReadByte may use at most this fraction (1/n) of the processor.
const int64_t kMostCpuShare = 4;
// Shorter waits are too short for the processor clock's granularity.
const int64_t kCpuCheckMinMs = 200;

int PortFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : 0;
}

#define REQUIRE_PORT(var, name)                                                                    \
    const int var = PortFromEnvironment(name);                                                     \
    if (var == 0) GTEST_SKIP() << (name) << " is not set: run inside scripts/wine-run.sh"

// Handles this process holds. Wine's GetProcessHandleCount always gives 0, so count the
// handle values that are in use; a small process stays far below the limit.
DWORD HandleCount() {
    const ULONG_PTR kHandleLimit = 0x2000;
    const ULONG_PTR kHandleStep = 4;
    DWORD count = 0;
    for (ULONG_PTR value = kHandleStep; value < kHandleLimit; value += kHandleStep) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

// The first named objects of a process make Wine open and keep its object directories: a cost
// of the process, not of the port. Paid before a test counts handles.
void WarmUpNamedObjects() {
    for (int i = 0; i < 2; ++i) {
        HANDLE warm = CreateMutexW(nullptr, FALSE, L"Local\\Kestrix.test.warm-up");
        if (warm) CloseHandle(warm);
    }
}

std::vector<uint8_t> Sequence(size_t count, uint8_t first) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

// Processor time the calling thread has used, in milliseconds.
int64_t ThreadCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return -1;
    auto ms = [](const FILETIME& t) {
        return ((static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000;
    };
    return ms(kernel) + ms(user);
}

// Reads until `count` bytes have come or the limit has passed.
std::vector<uint8_t> Collect(CSerialPort& port, size_t count) {
    std::vector<uint8_t> got(count);
    size_t have = 0;
    const int64_t limit = platform::MonotonicMs() + kCollectLimitMs;
    while (have < count && platform::MonotonicMs() < limit) {
        const uint32_t n = port.Read(got.data() + have, static_cast<uint32_t>(count - have));
        if (n == 0) platform::SleepMs(1);
        have += n;
    }
    got.resize(have);
    return got;
}

// Drops whatever an earlier test left on the line.
void Drain(CSerialPort& port) {
    platform::SleepMs(kEchoSettleMs);
    uint8_t scratch[256];
    while (port.Read(scratch, sizeof scratch) > 0) {
    }
}

class EchoPort : public ::testing::Test {
  protected:
    void SetUp() override {
        m_number = PortFromEnvironment("KESTRIX_ECHO_PORT");
        if (m_number == 0) GTEST_SKIP() << "KESTRIX_ECHO_PORT is not set: run inside wine-run.sh";
        ASSERT_EQ(1, m_port.Open(m_number, kUpdateBaud));
        Drain(m_port);
    }

    // Sends bytes and waits until their echo is queued.
    void Queue(const std::vector<uint8_t>& bytes) {
        if (!bytes.empty()) {
            ASSERT_EQ(1, m_port.Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
        }
        platform::SleepMs(kEchoSettleMs);
    }

    CSerialPort m_port;
    int m_number = 0;
};

// --- device names ---

struct NameCase {
    int port;
    const wchar_t* name;
};

class ComDeviceNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ComDeviceNameTest, ShortNameWithColonBelowTenLongNameFromTen) {
    wchar_t name[kNameLength];
    ComDeviceName(GetParam().port, name, kNameLength);
    EXPECT_STREQ(GetParam().name, name);
}

INSTANTIATE_TEST_SUITE_P(Numbers, ComDeviceNameTest,
                         ::testing::Values(NameCase{1, L"COM1:"}, NameCase{9, L"COM9:"},
                                           NameCase{10, L"\\\\.\\COM10"},
                                           NameCase{12, L"\\\\.\\COM12"},
                                           NameCase{255, L"\\\\.\\COM255"}),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                             return "Port" + std::to_string(info.param.port);
                         });

TEST(ComDeviceNameLimits, TooShortBufferStaysTerminated) {
    wchar_t name[4] = {L'x', L'x', L'x', L'x'};
    ComDeviceName(12, name, 4);
    EXPECT_LT(std::wcslen(name), 4u);
}

// Both name forms reach the device: a byte sent through each comes back through it.
class OpenByNumber : public ::testing::TestWithParam<const char*> {};

TEST_P(OpenByNumber, OpensAndTalksThroughThatName) {
    REQUIRE_PORT(number, GetParam());
    CSerialPort port;
    ASSERT_EQ(1, port.Open(number, kProbeBaud));
    EXPECT_EQ(1, port.IsOpen());
    Drain(port);
    const uint8_t sent = 0x5A;
    ASSERT_EQ(1, port.Write(&sent, 1));
    uint8_t got = 0;
    EXPECT_EQ(1, port.ReadByte(&got, 2));
    EXPECT_EQ(sent, got);
}

// Test names from the environment variable that names the port: KESTRIX_ECHO_PORT -> EchoPort.
std::string VariableName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name;
    bool upper = true;
    for (const char* c = info.param + std::strlen("KESTRIX_"); *c != '\0'; ++c) {
        if (*c == '_') {
            upper = true;
            continue;
        }
        name += upper ? *c : static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
        upper = false;
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(NameForms, OpenByNumber,
                         ::testing::Values("KESTRIX_ECHO_PORT", "KESTRIX_ECHO_PORT_LONG"),
                         VariableName);

TEST(OpenByNumberForms, HarnessPortsCoverBothNameForms) {
    REQUIRE_PORT(shortForm, "KESTRIX_ECHO_PORT");
    REQUIRE_PORT(longForm, "KESTRIX_ECHO_PORT_LONG");
    EXPECT_LT(shortForm, 10);
    EXPECT_GE(longForm, 10);
}

TEST(OpenDevice, TakesTheNameThatComDeviceNameBuilds) {
    REQUIRE_PORT(number, "KESTRIX_ECHO_PORT_LONG");
    wchar_t name[kNameLength];
    ComDeviceName(number, name, kNameLength);
    CSerialPort port;
    EXPECT_EQ(1, port.OpenDevice(name, kUpdateBaud));
    EXPECT_EQ(1, port.IsOpen());
}

// --- reads ---

struct ReadStep {
    uint32_t max;
    uint32_t expected;
};

struct ReadCase {
    const char* name;
    uint32_t queued;
    std::vector<ReadStep> steps;
};

class ReadCounts : public EchoPort, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCounts, ReturnsWhatIsQueuedUpToMaxInOrder) {
    const ReadCase& c = GetParam();
    const std::vector<uint8_t> sent = Sequence(c.queued, 0x30);
    Queue(sent);
    std::vector<uint8_t> received;
    for (const ReadStep& step : c.steps) {
        std::vector<uint8_t> buffer(step.max + 1, 0xEE);
        const int64_t before = platform::MonotonicMs();
        const uint32_t n = m_port.Read(buffer.data(), step.max);
        // Read never waits for data, least of all on an empty queue.
        EXPECT_LT(platform::MonotonicMs() - before, kSlackMs) << "max " << step.max;
        EXPECT_EQ(step.expected, n) << "max " << step.max;
        EXPECT_EQ(0xEE, buffer[step.max]) << "wrote past max " << step.max;
        received.insert(received.end(), buffer.begin(),
                        buffer.begin() + (n < step.max ? n : step.max));
    }
    EXPECT_EQ(sent, received);
}

INSTANTIATE_TEST_SUITE_P(
    Queues, ReadCounts,
    ::testing::Values(ReadCase{"FiveQueuedRoomForSixteen", 5, {{16, 5}, {16, 0}}},
                      ReadCase{"TwentyQueuedRoomForSixteen", 20, {{16, 16}, {16, 4}, {16, 0}}},
                      ReadCase{"NothingQueued", 0, {{16, 0}}},
                      ReadCase{"MaxZeroLeavesTheQueue", 5, {{0, 0}, {16, 5}}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(EchoPort, AllByteValuesTravelUnchanged) {
    std::vector<uint8_t> sent(256);
    for (int i = 0; i < 256; ++i)
        sent[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(1, m_port.Write(sent.data(), static_cast<uint32_t>(sent.size())));
    EXPECT_EQ(sent, Collect(m_port, sent.size()));
}

// --- ReadByte ---

struct ReplyCase {
    const char* name;
    uint32_t queued;
    uint8_t expected;  // with the bytes 1, 2, 3, ... on the line
    uint32_t leftOver; // bytes still queued afterwards
};

const ReplyCase kReplyCases[] = {
    {"OneQueued", 1, 1, 0},
    {"ThreeQueuedKeepsTheThird", 3, 3, 0},
    {"TwelveQueuedKeepsTheTenth", 12, 10, 2},
};

class ReadByteQueued : public EchoPort, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReadByteQueued, TakesTheLastOfUpToTenQueuedBytes) {
    const ReplyCase& c = GetParam();
    Queue(Sequence(c.queued, 1));
    uint8_t got = 0;
    EXPECT_EQ(1, m_port.ReadByte(&got, 1));
    EXPECT_EQ(c.expected, got);
    uint8_t rest[16];
    EXPECT_EQ(c.leftOver, m_port.Read(rest, sizeof rest));
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadByteQueued, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

// The reply comes while ReadByte already waits: it is taken when it arrives, not at the time-out.
class ReadByteArriving : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadByteArriving, TakesTheReplyWhenItComes) {
    REQUIRE_PORT(number, "KESTRIX_DELAY_PORT");
    const ReplyCase& c = GetParam();
    const int seconds = 4;
    CSerialPort port;
    ASSERT_EQ(1, port.Open(number, kUpdateBaud));
    Drain(port);
    const std::vector<uint8_t> sent = Sequence(c.queued, 1);
    ASSERT_EQ(1, port.Write(sent.data(), static_cast<uint32_t>(sent.size())));
    uint8_t got = 0;
    const int64_t before = platform::MonotonicMs();
    EXPECT_EQ(1, port.ReadByte(&got, seconds));
    EXPECT_LT(platform::MonotonicMs() - before, seconds * 1000);
    EXPECT_EQ(c.expected, got);
    platform::SleepMs(kEchoSettleMs);
    uint8_t rest[16];
    EXPECT_EQ(c.leftOver, port.Read(rest, sizeof rest));
}

INSTANTIATE_TEST_SUITE_P(Replies, ReadByteArriving, ::testing::ValuesIn(kReplyCases),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             return std::string(info.param.name);
                         });

// Nothing arrives: the wait is a duration on the monotonic clock, `seconds` long.
class ReadByteTimeOut : public EchoPort, public ::testing::WithParamInterface<int> {};

TEST_P(ReadByteTimeOut, EndsAfterItsSeconds) {
    const int seconds = GetParam();
    uint8_t got = 0xA5;
    const int64_t cpuBefore = ThreadCpuMs();
    const int64_t before = platform::MonotonicMs();
    EXPECT_EQ(0, m_port.ReadByte(&got, seconds));
    const int64_t elapsed = platform::MonotonicMs() - before;
    const int64_t cpu = ThreadCpuMs() - cpuBefore;
    EXPECT_EQ(0, got);
    EXPECT_GE(elapsed, seconds * 1000);
    EXPECT_LE(elapsed, seconds * 1000 + kSlackMs);
    // The wait sleeps on the port; polling would keep a processor busy the whole time.
    ASSERT_GE(cpuBefore, 0) << "GetThreadTimes failed";
    if (elapsed >= kCpuCheckMinMs) {
        EXPECT_LT(cpu, elapsed / kMostCpuShare)
            << "used " << cpu << " ms of processor in " << elapsed;
    }
}

INSTANTIATE_TEST_SUITE_P(Seconds, ReadByteTimeOut, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Wait" + std::to_string(info.param) + "s";
                         });

TEST_F(EchoPort, ReadByteWithNegativeSecondsGivesUpAtOnce) {
    uint8_t got = 0xA5;
    const int64_t before = platform::MonotonicMs();
    EXPECT_EQ(0, m_port.ReadByte(&got, -1));
    EXPECT_LT(platform::MonotonicMs() - before, kSlackMs);
    EXPECT_EQ(0, got);
}

// --- closed ports ---

enum class Closed { NeverOpened, AfterClose, AfterFailedOpen };

class ClosedPort : public ::testing::TestWithParam<Closed> {};

TEST_P(ClosedPort, EveryOperationGivesZeroAtOnce) {
    CSerialPort port;
    if (GetParam() == Closed::AfterClose) {
        REQUIRE_PORT(number, "KESTRIX_ECHO_PORT");
        ASSERT_EQ(1, port.Open(number, kUpdateBaud));
        port.Close();
    } else if (GetParam() == Closed::AfterFailedOpen) {
        REQUIRE_PORT(number, "KESTRIX_ABSENT_PORT");
        ASSERT_EQ(0, port.Open(number, kUpdateBaud));
    }
    const uint8_t byte = 0x42;
    uint8_t buffer[16];
    uint8_t got = 0xA5;
    EXPECT_EQ(0, port.IsOpen());
    EXPECT_EQ(0, port.Write(&byte, 1));
    EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));
    const int64_t before = platform::MonotonicMs();
    EXPECT_EQ(0, port.ReadByte(&got, 3));
    EXPECT_LT(platform::MonotonicMs() - before, kSlackMs);
    EXPECT_EQ(0, got);
    port.Close();
    port.Close();
    EXPECT_EQ(0, port.IsOpen());
}

std::string ClosedName(const ::testing::TestParamInfo<Closed>& info) {
    switch (info.param) {
    case Closed::NeverOpened:
        return "NeverOpened";
    case Closed::AfterClose:
        return "AfterClose";
    case Closed::AfterFailedOpen:
        return "AfterFailedOpen";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(States, ClosedPort,
                         ::testing::Values(Closed::NeverOpened, Closed::AfterClose,
                                           Closed::AfterFailedOpen),
                         ClosedName);

// --- open and close ---

// A port that cannot be opened, or not set up as a serial line, leaves nothing held.
class FailedOpen : public ::testing::TestWithParam<const char*> {};

TEST_P(FailedOpen, LeavesThePortClosedAndNoHandleBehind) {
    REQUIRE_PORT(number, GetParam());
    REQUIRE_PORT(echo, "KESTRIX_ECHO_PORT");
    CSerialPort port;
    WarmUpNamedObjects();
    const DWORD handles = HandleCount();
    EXPECT_EQ(0, port.Open(number, kUpdateBaud));
    EXPECT_EQ(0, port.IsOpen());
    EXPECT_EQ(handles, HandleCount());
    // The same object opens a working port afterwards.
    EXPECT_EQ(1, port.Open(echo, kUpdateBaud));
}

INSTANTIATE_TEST_SUITE_P(Ports, FailedOpen,
                         ::testing::Values("KESTRIX_ABSENT_PORT", "KESTRIX_NOT_SERIAL_PORT"),
                         VariableName);

TEST(OpenClose, CloseGivesBackEveryHandleAndThePortReopens) {
    REQUIRE_PORT(number, "KESTRIX_ECHO_PORT");
    WarmUpNamedObjects();
    const DWORD handles = HandleCount();
    {
        CSerialPort port;
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(1, port.Open(number, kUpdateBaud)) << "round " << round;
            EXPECT_GT(HandleCount(), handles);
            port.Close();
            EXPECT_EQ(0, port.IsOpen());
            EXPECT_EQ(handles, HandleCount()) << "round " << round;
        }
        ASSERT_EQ(1, port.Open(number, kUpdateBaud));
    }
    // The destructor closes an open port.
    EXPECT_EQ(handles, HandleCount());
}

TEST_F(EchoPort, OpenOnAnOpenPortRefusesAndKeepsItWorking) {
    const DWORD handles = HandleCount();
    EXPECT_EQ(0, m_port.Open(m_number, kProbeBaud));
    EXPECT_EQ(handles, HandleCount());
    EXPECT_EQ(1, m_port.IsOpen());
    const uint8_t sent = 0x7E;
    ASSERT_EQ(1, m_port.Write(&sent, 1));
    uint8_t got = 0;
    EXPECT_EQ(1, m_port.ReadByte(&got, 2));
    EXPECT_EQ(sent, got);
}

// Wine opens a COM port twice even with share mode 0; the port's own lock keeps a second user
// off it there too, by whatever name it comes, until the first has closed it.
TEST_F(EchoPort, SecondOpenOfAHeldPortFailsByEveryNameUntilClosed) {
    wchar_t shortName[kNameLength], longName[kNameLength], bare[kNameLength];
    std::swprintf(shortName, kNameLength, L"COM%d:", m_number);
    std::swprintf(longName, kNameLength, L"\\\\.\\COM%d", m_number);
    std::swprintf(bare, kNameLength, L"com%d", m_number);
    const DWORD handles = HandleCount();
    for (const wchar_t* name : {shortName, longName, bare}) {
        CSerialPort second;
        SetLastError(0);
        EXPECT_EQ(0, second.OpenDevice(name, kProbeBaud)) << name;
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError())
            << "reported as a port in use";
        EXPECT_EQ(0, second.IsOpen());
    }
    EXPECT_EQ(handles, HandleCount()) << "a refused open keeps nothing";
    // The holder goes on working, and once it has closed, the next user gets the port.
    const uint8_t sent = 0x5A;
    ASSERT_EQ(1, m_port.Write(&sent, 1));
    uint8_t got = 0;
    EXPECT_EQ(1, m_port.ReadByte(&got, 2));
    EXPECT_EQ(sent, got);
    m_port.Close();
    CSerialPort next;
    EXPECT_EQ(1, next.Open(m_number, kProbeBaud));
}

// The console program on a port that this process holds: refused before it sends a byte.
TEST_F(EchoPort, TheConsoleProgramOnAHeldPortSendsNothingAndSaysItIsBusy) {
    wchar_t command[512];
    std::swprintf(command, 512, L"\"%ls\" --port COM%d", KESTRIX_CLI_EXE_WINPATH, m_number);
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &process));
    CloseHandle(writeEnd);
    std::string output;
    char chunk[512];
    DWORD got = 0;
    while (ReadFile(readEnd, chunk, sizeof chunk, &got, nullptr) && got > 0)
        output.append(chunk, got);
    CloseHandle(readEnd);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_NE(0u, code) << output;
    EXPECT_NE(std::string::npos, output.find("busy")) << output;
    // Whatever it had written would come back through the echo.
    platform::SleepMs(kEchoSettleMs);
    uint8_t scratch[64];
    EXPECT_EQ(0u, m_port.Read(scratch, sizeof scratch)) << "the other program sent bytes";
}

// --- a device that goes away ---

TEST(LostDevice, ReadByteAndWriteFailWithoutWaitingOutTheTime) {
    REQUIRE_PORT(number, "KESTRIX_HANGUP_PORT");
    const int seconds = 5;
    CSerialPort port;
    // The far end may still be coming back from an earlier hang-up.
    const int64_t limit = platform::MonotonicMs() + kCollectLimitMs;
    while (!port.Open(number, kUpdateBaud) && platform::MonotonicMs() < limit) {
        platform::SleepMs(50);
    }
    ASSERT_EQ(1, port.IsOpen());
    const uint8_t hangUp = 0x01;
    ASSERT_EQ(1, port.Write(&hangUp, 1));
    uint8_t got = 0xA5;
    const int64_t before = platform::MonotonicMs();
    EXPECT_EQ(0, port.ReadByte(&got, seconds));
    EXPECT_LT(platform::MonotonicMs() - before, seconds * 1000);
    EXPECT_EQ(0, got);
    EXPECT_EQ(0, port.Write(&hangUp, 1));
    uint8_t buffer[16];
    EXPECT_EQ(0u, port.Read(buffer, sizeof buffer));
    port.Close();
    EXPECT_EQ(0, port.IsOpen());
}

// --- a device that stops reading ---

TEST(StalledDevice, AWriteThatMovesNoByteFails) {
    REQUIRE_PORT(number, "KESTRIX_STALL_PORT");
    CSerialPort port;
    ASSERT_EQ(1, port.Open(number, kUpdateBaud));
    // Far more than the line holds: once it is full, a write moves nothing within its time-out.
    uint8_t packet[1029] = {};
    int failedAt = -1;
    for (int i = 0; i < 1000 && failedAt < 0; ++i)
        if (!port.Write(packet, sizeof packet)) failedAt = i;
    EXPECT_GE(failedAt, 0) << "every write of a stalled line counted as sent";
    port.Close();
}

} // namespace
