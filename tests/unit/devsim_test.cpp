// The simulated device itself, driven over its pseudo-terminal with hand-built bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "tools/devsim/sim_device.h"

namespace {

using devsim::CSimDevice;
using devsim::DeviceConfig;
using devsim::VersionMode;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
const Bytes kVersionQuery = {0x24, 0x56, 0x00, 0x56, 0x3F, 0x3F};
const int kReplyWaitMs = 2000;
const int kNoReplyMs = 300; // long enough for a device that answers at once to have answered

uint16_t Crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc = uint16_t(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

Bytes StartCommand(uint32_t address, uint32_t size) {
    Bytes f = {0x24, 0x44, 9};
    for (uint32_t v : {address, size})
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    f.push_back(2);
    uint8_t sum = 0;
    for (size_t i = 1; i < f.size(); ++i)
        sum = uint8_t(sum + f[i]);
    f.insert(f.end(), {sum, 0x3F, 0x3F});
    return f;
}

// One data packet; `data` is filled up to the block size with 0x1A.
Bytes Packet(uint8_t lead, uint8_t block, Bytes data, size_t blockSize = 1024) {
    data.resize(blockSize, 0x1A);
    const uint16_t crc = Crc(data.data(), data.size());
    Bytes p = {lead, block, uint8_t(255 - block)};
    p.insert(p.end(), data.begin(), data.end());
    p.push_back(uint8_t(crc >> 8));
    p.push_back(uint8_t(crc));
    return p;
}

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

Bytes Block(const Bytes& image, size_t index) {
    const size_t from = std::min(image.size(), index * 1024);
    const size_t to = std::min(image.size(), from + 1024);
    return Bytes(image.begin() + long(from), image.begin() + long(to));
}

// The host's end of the pseudo-terminal.
class Host {
  public:
    explicit Host(const std::string& path) {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        if (m_fd >= 0 && tcgetattr(m_fd, &tio) == 0) {
            cfmakeraw(&tio);
            tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~Host() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    void Send(const Bytes& bytes) {
        m_sent.insert(m_sent.end(), bytes.begin(), bytes.end());
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else {
                pollfd p{m_fd, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
    }
    // Up to `count` bytes, waiting at most waitMs in all.
    Bytes Receive(size_t count, int waitMs = kReplyWaitMs) {
        Bytes got;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
        while (got.size() < count && Clock::now() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            if (p.revents & POLLHUP) {
                m_hungUp = true;
                break;
            }
            uint8_t b[64];
            const ssize_t n = read(m_fd, b, std::min(sizeof b, count - got.size()));
            if (n > 0) got.insert(got.end(), b, b + n);
        }
        return got;
    }
    // Sends and returns the one-byte answer (empty if none came).
    Bytes Exchange(const Bytes& bytes) {
        Send(bytes);
        return Receive(1);
    }
    const Bytes& Sent() const { return m_sent; }
    bool HungUp() const { return m_hungUp; }

  private:
    int m_fd = -1;
    Bytes m_sent;
    bool m_hungUp = false;
};

std::string TempPath() {
    char name[] = "/tmp/devsim-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return name;
}

Bytes ReadWhole(const std::string& path) {
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(uint8_t(c));
    std::fclose(f);
    return bytes;
}

// A device on its own thread and a host connected to it.
struct Rig {
    explicit Rig(DeviceConfig config)
        : device(std::move(config)), path(device.OpenPty()), host(path) {
        device.StartThread(5000);
    }
    bool Ok() const { return !path.empty() && host.Ok(); }
    CSimDevice device;
    std::string path;
    Host host;
};

TEST(DevsimExchange, ASmallImageArrivesWholeAndIsWrittenOut) {
    const std::string out = TempPath();
    DeviceConfig config;
    config.outputPath = out;
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    const Bytes image = Pattern(2500, 3); // two whole blocks and a filled one

    rig.host.Send(kVersionQuery);
    EXPECT_EQ(rig.host.Receive(9), (Bytes{0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F}));
    EXPECT_EQ(rig.host.Exchange(StartCommand(0x1000, uint32_t(image.size()))), Bytes{'C'});
    for (uint8_t block = 1; block <= 3; ++block)
        EXPECT_EQ(rig.host.Exchange(Packet(kStx, block, Block(image, block - 1u))), Bytes{kAck})
            << "block " << int(block);
    rig.host.Send({kEot, kEot, kEot, kEot}); // written without waiting
    EXPECT_EQ(rig.device.Join(), 1);
    EXPECT_TRUE(rig.host.Receive(1, kNoReplyMs).empty()) << "EOT must not be answered";

    const devsim::DeviceResult& r = rig.device.Result();
    EXPECT_TRUE(r.versionQueried);
    EXPECT_TRUE(r.startSeen && r.startCheckOk);
    EXPECT_EQ(r.address, 0x1000u);
    EXPECT_EQ(r.size, image.size());
    EXPECT_EQ(r.packets, 3);
    EXPECT_EQ(r.badPackets, 0);
    EXPECT_EQ(r.eotCount, 4);
    EXPECT_EQ(r.blockNumbers, (Bytes{1, 2, 3}));
    EXPECT_TRUE(r.image == image) << "the fill bytes must be cut at the announced size";
    EXPECT_TRUE(r.received == rig.host.Sent());
    EXPECT_TRUE(ReadWhole(out) == image);
    std::remove(out.c_str());
}

struct Corruption {
    const char* name;
    std::function<void(Bytes&)> spoil;
};

class DevsimBadPacket : public ::testing::TestWithParam<Corruption> {};

TEST_P(DevsimBadPacket, IsNakedAndTheResendAccepted) {
    Rig rig(DeviceConfig{});
    ASSERT_TRUE(rig.Ok());
    const Bytes image = Pattern(2048, 9);
    rig.host.Send(StartCommand(0x1B0000, uint32_t(image.size())));
    ASSERT_EQ(rig.host.Receive(1), Bytes{'C'});
    ASSERT_EQ(rig.host.Exchange(Packet(kStx, 1, Block(image, 0))), Bytes{kAck});
    Bytes bad = Packet(kStx, 2, Block(image, 1));
    GetParam().spoil(bad);
    EXPECT_EQ(rig.host.Exchange(bad), Bytes{kNak});
    EXPECT_EQ(rig.host.Exchange(Packet(kStx, 2, Block(image, 1))), Bytes{kAck});
    rig.host.Send({kEot, kEot, kEot, kEot});
    EXPECT_EQ(rig.device.Join(), 1);
    EXPECT_EQ(rig.device.Result().badPackets, 1);
    EXPECT_EQ(rig.device.Result().blockNumbers, (Bytes{1, 2}));
    EXPECT_TRUE(rig.device.Result().image == image);
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, DevsimBadPacket,
    ::testing::Values(Corruption{"Crc", [](Bytes& p) { p[1028] ^= 0x01; }},
                      Corruption{"Data", [](Bytes& p) { p[500] ^= 0x80; }},
                      Corruption{"Complement", [](Bytes& p) { p[2] = 0; }},
                      Corruption{"LeadByte", [](Bytes& p) { p[0] = kSoh; }},
                      Corruption{"SkippedBlockNumber",
                                 [](Bytes& p) {
                                     Bytes data(p.begin() + 3, p.end() - 2);
                                     p = Packet(kStx, 3, data);
                                 }},
                      Corruption{"CutShort", [](Bytes& p) { p.resize(1000); }}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return info.param.name; });

TEST(DevsimExchange, BlockNumbersWrapFrom255To0) {
    Rig rig(DeviceConfig{});
    ASSERT_TRUE(rig.Ok());
    const size_t blocks = 258;
    const Bytes image = Pattern(blocks * 1024, 1);
    rig.host.Send(StartCommand(0x1000, uint32_t(image.size())));
    ASSERT_EQ(rig.host.Receive(1), Bytes{'C'});
    for (size_t i = 0; i < blocks; ++i)
        ASSERT_EQ(rig.host.Exchange(Packet(kStx, uint8_t(i + 1), Block(image, i))), Bytes{kAck})
            << "packet " << i + 1;
    // After the wrap the device still insists on the sequence: a skipped number is refused.
    EXPECT_EQ(rig.host.Exchange(Packet(kStx, 5, Block(image, 0))), Bytes{kNak});
    rig.host.Send({kEot, kEot, kEot, kEot});
    EXPECT_EQ(rig.device.Join(), 1);
    const Bytes& numbers = rig.device.Result().blockNumbers;
    ASSERT_EQ(numbers.size(), blocks);
    EXPECT_EQ(numbers[254], 255);
    EXPECT_EQ(numbers[255], 0);
    EXPECT_EQ(numbers[256], 1);
    EXPECT_TRUE(rig.device.Result().image == image);
}

TEST(DevsimPlainXmodem, TakesSohAndStxBlocksAndAcksEot) {
    DeviceConfig config;
    config.plainXmodem = true;
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    EXPECT_EQ(rig.host.Receive(1), Bytes{'C'}) << "a receiver asks at once";
    EXPECT_EQ(rig.host.Receive(1), Bytes{'C'}) << "and again while the sender is silent";
    const Bytes small = Pattern(100, 5), large = Pattern(1024, 6);
    EXPECT_EQ(rig.host.Exchange(Packet(kSoh, 1, small, 128)), Bytes{kAck});
    EXPECT_EQ(rig.host.Exchange(Packet(kStx, 2, large)), Bytes{kAck});
    EXPECT_EQ(rig.host.Exchange({kEot}), Bytes{kAck});
    EXPECT_EQ(rig.device.Join(), 1);
    Bytes expected = small;
    expected.resize(128, 0x1A); // no size announced: the fill stays
    expected.insert(expected.end(), large.begin(), large.end());
    EXPECT_TRUE(rig.device.Result().image == expected);
    EXPECT_EQ(rig.device.Result().blockNumbers, (Bytes{1, 2}));
}

// --- the replies the device can be told to give ---

struct VersionCase {
    const char* name;
    std::function<void(DeviceConfig&)> set;
    Bytes expected; // all the device sends after the query
};

class DevsimVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DevsimVersion, AnswersTheQueryAsConfigured) {
    DeviceConfig config;
    GetParam().set(config);
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    rig.host.Send(kVersionQuery);
    const Bytes got = rig.host.Receive(GetParam().expected.size() + 1, 400);
    EXPECT_EQ(got, GetParam().expected);
    rig.device.Stop();
    EXPECT_EQ(rig.device.Join(), 0);
    EXPECT_TRUE(rig.device.Result().versionQueried);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DevsimVersion,
    ::testing::Values(
        VersionCase{"Silent", [](DeviceConfig& c) { c.versionMode = VersionMode::Silent; }, {}},
        VersionCase{"Echo", [](DeviceConfig& c) { c.versionMode = VersionMode::Echo; },
                    kVersionQuery},
        VersionCase{"Versions",
                    [](DeviceConfig& c) {
                        c.major = 1;
                        c.minor = 7;
                        c.capacity = 3;
                    },
                    {0x24, 0x56, 0x03, 0x01, 0x07, 0x03, 0x64, 0x3F, 0x3F}},
        VersionCase{"NoiseFirst",
                    [](DeviceConfig& c) { c.noiseBytes = 2; },
                    {0x41, 0x42, 0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F}},
        VersionCase{"Twice",
                    [](DeviceConfig& c) { c.versionReplies = 2; },
                    {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F, 0x24, 0x56, 0x03, 0x02,
                     0x05, 0x01, 0x61, 0x3F, 0x3F}},
        VersionCase{"RawOverride",
                    [](DeviceConfig& c) {
                        c.versionReply = {1, 2, 3};
                    },
                    {1, 2, 3}}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return info.param.name; });

struct FaultCase {
    const char* name;
    std::function<void(DeviceConfig&)> set;
    Bytes answers; // to packets 1, 2, 3 (and resends): one byte each, 0 for none
    bool hangsUp;
};

class DevsimFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DevsimFault, AnswersThePacketsAsConfigured) {
    DeviceConfig config;
    config.opener = devsim::Opener::Ack;
    GetParam().set(config);
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    const Bytes image = Pattern(3 * 1024, 2);
    rig.host.Send(StartCommand(0x1000, uint32_t(image.size())));
    ASSERT_EQ(rig.host.Receive(1), Bytes{kAck});
    uint8_t block = 1;
    Bytes answers;
    for (size_t i = 0; i < GetParam().answers.size(); ++i) {
        rig.host.Send(Packet(kStx, block, Block(image, block - 1u)));
        const Bytes got = rig.host.Receive(1, GetParam().answers[i] ? kReplyWaitMs : kNoReplyMs);
        answers.push_back(got.empty() ? 0 : got[0]);
        if (answers.back() == kAck) ++block;
        if (rig.host.HungUp()) break;
    }
    EXPECT_EQ(answers, GetParam().answers);
    EXPECT_EQ(rig.host.HungUp(), GetParam().hangsUp);
    EXPECT_EQ(rig.device.IsLineOpen(), GetParam().hangsUp ? 0 : 1);
    rig.device.Stop();
    EXPECT_EQ(rig.device.Join(), 0);
    EXPECT_EQ(rig.device.Result().hungUp, GetParam().hangsUp);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DevsimFault,
    ::testing::Values(
        FaultCase{"CancelAt2", [](DeviceConfig& c) { c.cancelAt = 2; }, {kAck, kCan}, false},
        FaultCase{"NakAt2Twice",
                  [](DeviceConfig& c) {
                      c.nakAt = 2;
                      c.nakTimes = 2;
                  },
                  {kAck, kNak, kNak, kAck, kAck},
                  false},
        FaultCase{"SilentFrom2", [](DeviceConfig& c) { c.silentAt = 2; }, {kAck, 0}, false},
        FaultCase{"UnknownAt1", [](DeviceConfig& c) { c.unknownAt = 1; }, {0x55}, false},
        FaultCase{
            "CrcAgainAt2", [](DeviceConfig& c) { c.crcAgainAt = 2; }, {kAck, 'C', kNak}, false},
        FaultCase{"HangupAt3", [](DeviceConfig& c) { c.hangupAt = 3; }, {kAck, kAck, 0}, true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

TEST(DevsimStart, ARefusedOrMisCheckedStartIsNaked) {
    for (bool refuse : {true, false}) {
        DeviceConfig config;
        config.refuseStart = refuse;
        Rig rig(config);
        ASSERT_TRUE(rig.Ok());
        Bytes start = StartCommand(0x1000, 4096);
        if (!refuse) start[12] ^= 0xFF;
        EXPECT_EQ(rig.host.Exchange(start), Bytes{kNak}) << (refuse ? "refused" : "check byte");
        EXPECT_EQ(rig.device.Join(), 0);
        EXPECT_EQ(rig.device.Result().startCheckOk, refuse);
    }
}

TEST(DevsimPacing, APacketCostsItsTimeOnTheWire) {
    DeviceConfig config;
    config.paced = true;
    config.baud = 115200; // 1029 bytes: 89.3 ms
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    rig.host.Send(StartCommand(0x1000, 1024));
    ASSERT_EQ(rig.host.Receive(1), Bytes{'C'});
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(rig.host.Exchange(Packet(kStx, 1, Pattern(1024, 4))), Bytes{kAck});
    using Ms = std::chrono::duration<double, std::milli>;
    EXPECT_GE(Ms(Clock::now() - sent).count(), 89.0);
    rig.host.Send({kEot, kEot, kEot, kEot});
    EXPECT_EQ(rig.device.Join(), 1);
}

} // namespace
