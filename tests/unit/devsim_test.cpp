// The simulated device itself, driven over its pseudo-terminal with hand-built bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "serial/sysfs_ports.h"
#include "tests/unit/engine_support.h"
#include "tests/unit/temp_dir.h"
#include "tools/devsim/camera_rack.h"
#include "tools/devsim/sim_device.h"

namespace {

using devsim::CSimDevice;
using devsim::DeviceConfig;
using devsim::VersionMode;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Control bytes of the XMODEM family. SOH opens a 128-byte block and STX a 1024-byte one; EOT ends
// the transfer, and the device answers with ACK, NAK or CAN.
const uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
// The fourth byte is the check: the low byte of the sum of what lies between the 0x24 and the
// check itself, here 0x56 + 0x00 = 0x56. Two 0x3F bytes close the frame, as in StartCommand and in
// the version replies expected below.
const Bytes kVersionQuery = {0x24, 0x56, 0x00, 0x56, 0x3F, 0x3F};
// An upper bound, not a delay: Receive returns as soon as it has the bytes it was asked for, so a
// generous value costs time only when a test fails.
const int kReplyWaitMs = 2000;
const int kNoReplyMs = 300; // long enough for a device that answers at once to have answered

// CRC-16 as XMODEM uses it: polynomial 0x1021, start value 0, highest bit first, no final
// inversion. The ASCII digits "123456789" give 0x31C3, a quick check after a change here.
uint16_t Crc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        // The byte enters at the top of the register because bits are shifted out from the high
        // end. The cast back to 16 bits drops what the int arithmetic carries beyond them.
        crc = uint16_t(crc ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b)
            crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Builds the 15-byte start frame: 0x24, 0x44, the payload length 9, address and size as four bytes
// each with the lowest first, one byte 2, the check, and two 0x3F. For StartCommand(0x1000, 4096)
// the check is 0x44 + 9 + 0x10 + 0x10 + 2 = 0x6F, and it sits at index 12.
Bytes StartCommand(uint32_t address, uint32_t size) {
    Bytes f = {0x24, 0x44, 9};
    for (uint32_t v : {address, size})
        for (int i = 0; i < 4; ++i)
            f.push_back(uint8_t(v >> (8 * i)));
    f.push_back(2);
    uint8_t sum = 0;
    // Starts at 1 because the leading 0x24 is not part of the sum. The loop has to run before the
    // check and the closing bytes are appended, or they would be counted too.
    for (size_t i = 1; i < f.size(); ++i)
        sum = uint8_t(sum + f[i]);
    f.insert(f.end(), {sum, 0x3F, 0x3F});
    return f;
}

// One data packet; `data` is filled up to the block size with 0x1A.
Bytes Packet(uint8_t lead, uint8_t block, Bytes data, size_t blockSize = 1024) {
    // `data` is taken by value, so the caller's bytes keep their length. The CRC is computed after
    // the filling and therefore covers the 0x1A bytes as well. Data longer than blockSize would be
    // cut here.
    data.resize(blockSize, 0x1A);
    const uint16_t crc = Crc(data.data(), data.size());
    Bytes p;
    p.reserve(data.size() + 5); // room first: GCC 12 misreads a growing insert as out of bounds
    // The block number is followed by its complement, so the two add up to 255: block 2 travels as
    // 2, 253. With the two CRC bytes a packet is five bytes longer than its data, 1029 for a
    // 1024-byte block.
    p.insert(p.end(), {lead, block, uint8_t(255 - block)});
    p.insert(p.end(), data.begin(), data.end());
    // The CRC goes out high byte first, unlike the address and size in StartCommand, which go
    // lowest byte first.
    p.push_back(uint8_t(crc >> 8));
    p.push_back(uint8_t(crc));
    return p;
}

// Repeatable test content. The `i >> 8` term is what makes neighbouring blocks differ: `i * 7`
// alone repeats after 256 bytes, so blocks of 1024 would be identical and a swapped or doubled
// block would go unnoticed. With seed 3, byte 0 is 3 and byte 1024 is 7.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7 + (i >> 8));
    return b;
}

// Cuts out the 1024-byte block at a zero-based index, while the block numbers on the wire start at
// 1; hence the `block - 1u` in the callers. The last block may be short: of 2500 bytes, index 2
// gives the 452 from 2048 on, and Packet fills up the rest.
Bytes Block(const Bytes& image, size_t index) {
    // Both ends are clamped to the image size, so an index past the end yields an empty block
    // instead of iterators outside the vector.
    const size_t from = std::min(image.size(), index * 1024);
    const size_t to = std::min(image.size(), from + 1024);
    return Bytes(image.begin() + long(from), image.begin() + long(to));
}

// The host's end of the pseudo-terminal.
class Host {
  public:
    // A failed open leaves m_fd negative, which Ok() reports. Tests check that before they send
    // anything.
    explicit Host(const std::string& path) {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling
        // terminal. O_NONBLOCK leaves the waiting to poll, so that Receive can keep to its time
        // limit.
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios tio{};
        if (m_fd >= 0 && tcgetattr(m_fd, &tio) == 0) {
            // Raw mode is essential. In the default line mode an answer without a newline would be
            // held back from read, 0x04 would count as end of input, carriage returns would be
            // translated, and the device's own bytes would be echoed to it.
            cfmakeraw(&tio);
            tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~Host() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }

    // Returns once every byte has been written, in as many pieces as the terminal takes. It does
    // not wait for the device to have read them.
    void Send(const Bytes& bytes) {
        // Recorded before the write, over the whole life of the host, so that a test can compare
        // it with the bytes the device says it received.
        m_sent.insert(m_sent.end(), bytes.begin(), bytes.end());
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += size_t(n);
            else {
                // With the descriptor non-blocking, a full terminal buffer makes write fail at
                // once. Waiting for room here, 10 ms at a time, avoids a busy loop.
                pollfd p{m_fd, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
    }
    // Up to `count` bytes, waiting at most waitMs in all.
    Bytes Receive(size_t count, int waitMs = kReplyWaitMs) {
        // May hold fewer than `count` bytes at the end, after a timeout or a hang-up. To prove
        // that nothing follows an expected answer, tests ask for one byte more than they expect
        // and let the time run out.
        Bytes got;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
        while (got.size() < count && Clock::now() < end) {
            // Polling in slices of 10 ms lets the loop look at its deadline again, so the total
            // wait stays close to waitMs even when bytes trickle in.
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            // Looked at before reading: once the other end is closed, the call ends at once with
            // what it has already collected, and bytes still queued in the terminal are not
            // fetched. Hang-ups are noticed nowhere else, so HungUp() stays false until some
            // Receive meets one.
            if (p.revents & POLLHUP) {
                m_hungUp = true;
                break;
            }
            uint8_t b[64];
            // Reading no more than is still wanted leaves the surplus in the terminal for the next
            // call. That is how a test takes an answer of several bytes one byte at a time.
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

// mkstemp replaces the X characters in `name` and creates the file, so the path exists, empty,
// before the device writes to it. The descriptor is not needed; the caller removes the file.
std::string TempPath() {
    char name[] = "/tmp/devsim-test-XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    return name;
}

// An unreadable file gives the same empty result as an empty one, so comparing with a non-empty
// image also proves that the file is there.
Bytes ReadWhole(const std::string& path) {
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    // An int rather than a byte, so that a data byte 0xFF stays distinct from EOF.
    int c;
    while ((c = std::fgetc(f)) != EOF)
        bytes.push_back(uint8_t(c));
    std::fclose(f);
    return bytes;
}

// A device on its own thread and a host connected to it.
struct Rig {
    // The members are initialised in the order of their declaration below, and each needs the one
    // before: the device opens the terminal, `path` names it, the host connects to it. Reordering
    // the declarations would break this. On destruction the host closes first and the device goes
    // last.
    explicit Rig(DeviceConfig config)
        : device(std::move(config)), path(device.OpenPty()), host(path) {
        // Runs after the host has opened and configured its end, so whatever the device sends on
        // its own, such as a banner or a first 'C', meets a terminal already in raw mode.
        device.StartThread(5000);
    }
    // An empty path means that the pseudo-terminal could not be opened; the host can fail
    // separately.
    bool Ok() const { return !path.empty() && host.Ok(); }
    CSimDevice device;
    std::string path;
    Host host;
};

// The complete exchange with default settings, checked from three sides: the answers on the line,
// the device's own result, and the file it writes.
TEST(DevsimExchange, ASmallImageArrivesWholeAndIsWrittenOut) {
    const std::string out = TempPath();
    DeviceConfig config;
    config.outputPath = out;
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    // 2500 bytes are 1024 + 1024 + 452, so the third packet carries 572 fill bytes that must not
    // end up in the image.
    const Bytes image = Pattern(2500, 3); // two whole blocks and a filled one

    rig.host.Send(kVersionQuery);
    // The three payload bytes are major 2, minor 5 and capacity 1. The check is 0x56 + 3 + 2 + 5 +
    // 1 = 0x61.
    EXPECT_EQ(rig.host.Receive(9), (Bytes{0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F}));
    EXPECT_EQ(rig.host.Exchange(StartCommand(0x1000, uint32_t(image.size()))), Bytes{'C'});
    for (uint8_t block = 1; block <= 3; ++block)
        EXPECT_EQ(rig.host.Exchange(Packet(kStx, block, Block(image, block - 1u))), Bytes{kAck})
            << "block " << int(block);
    rig.host.Send({kEot, kEot, kEot, kEot}); // written without waiting
    // Join comes before the answers are read: they wait in the terminal meanwhile. It also makes
    // the device thread finish before Result() is looked at, so the fields are final.
    EXPECT_EQ(rig.device.Join(), 1);
    EXPECT_EQ(rig.host.Receive(1), Bytes{kAck}) << "the first EOT is acknowledged";
    EXPECT_TRUE(rig.host.Receive(1, kNoReplyMs).empty()) << "and only the first";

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
    // Byte for byte what the host wrote, including the version query, the packet framing and the
    // four EOTs.
    EXPECT_TRUE(r.received == rig.host.Sent());
    EXPECT_TRUE(ReadWhole(out) == image);
    std::remove(out.c_str());
}

// What the device says to the host's four EOTs, after `blocks` of the two announced blocks.
struct EotCase {
    const char* name;
    devsim::EotReply reply;
    uint8_t blocks;
    Bytes answer;
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// EotCase. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const EotCase& c, std::ostream* os) {
    *os << c.name;
}

class DevsimEot : public ::testing::TestWithParam<EotCase> {};

// Announces 2048 bytes, which is two blocks, and sends as many as the case says. With one of them
// missing, the image is short when the EOTs arrive.
TEST_P(DevsimEot, AnswersAsConfigured) {
    const EotCase& c = GetParam();
    DeviceConfig config;
    config.eotReply = c.reply;
    // Set for all the cases, though only the Byte case expects to see it on the line.
    config.unknownByte = 0x55;
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    const Bytes image = Pattern(2048, 5);
    rig.host.Send(kVersionQuery);
    ASSERT_EQ(rig.host.Receive(9).size(), 9u);
    ASSERT_EQ(rig.host.Exchange(StartCommand(0x1000, uint32_t(image.size()))), Bytes{'C'});
    for (uint8_t block = 1; block <= c.blocks; ++block)
        ASSERT_EQ(rig.host.Exchange(Packet(kStx, block, Block(image, block - 1u))), Bytes{kAck});
    rig.host.Send({kEot, kEot, kEot, kEot});
    rig.device.Join();
    // Asking for one byte beyond the expected answer makes the call wait out kNoReplyMs, so an
    // extra reply fails the comparison. For the None case the expected answer is empty and one
    // byte is asked for.
    EXPECT_EQ(rig.host.Receive(c.answer.size() + 1, kNoReplyMs), c.answer);
    // The four EOTs are counted whatever was answered, even when the first one already got an ACK
    // or a cancel.
    EXPECT_EQ(rig.device.Result().eotCount, 4);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DevsimEot,
    ::testing::Values(EotCase{"AckWhenWhole", devsim::EotReply::Ack, 2, {kAck}},
                      EotCase{
                          "NakEachWhenShort", devsim::EotReply::Ack, 1, {kNak, kNak, kNak, kNak}},
                      EotCase{"None", devsim::EotReply::None, 2, {}},
                      EotCase{"Nak", devsim::EotReply::Nak, 2, {kNak, kNak, kNak, kNak}},
                      EotCase{"NakThenAck", devsim::EotReply::NakThenAck, 2, {kNak, kAck}},
                      EotCase{"Cancel", devsim::EotReply::Cancel, 2, {kCan, kCan}},
                      EotCase{"Byte", devsim::EotReply::Byte, 2, {0x55}}),
    [](const ::testing::TestParamInfo<EotCase>& info) { return info.param.name; });

// One way to damage a valid packet in place. The test builds a sound packet for block 2 first, so
// the offsets used in the table refer to a 1029-byte packet.
struct Corruption {
    const char* name;
    std::function<void(Bytes&)> spoil;
};

class DevsimBadPacket : public ::testing::TestWithParam<Corruption> {};

// Skips the version query: the start command alone opens a transfer. One good block precedes the
// bad one, so the refusal happens in mid-sequence, and the clean resend must be taken under the
// same number.
TEST_P(DevsimBadPacket, IsNakedAndTheResendAccepted) {
    Rig rig(DeviceConfig{});
    ASSERT_TRUE(rig.Ok());
    const Bytes image = Pattern(2048, 9);
    rig.host.Send(StartCommand(0x1B0000, uint32_t(image.size())));
    ASSERT_EQ(rig.host.Receive(1), Bytes{'C'});
    ASSERT_EQ(rig.host.Exchange(Packet(kStx, 1, Block(image, 0))), Bytes{kAck});
    Bytes bad = Packet(kStx, 2, Block(image, 1));
    GetParam().spoil(bad);
    // Just one NAK may come. Exchange takes a single byte, so a second one would still be in the
    // terminal and be read as the answer to the resend in the next line.
    EXPECT_EQ(rig.host.Exchange(bad), Bytes{kNak});
    EXPECT_EQ(rig.host.Exchange(Packet(kStx, 2, Block(image, 1))), Bytes{kAck});
    rig.host.Send({kEot, kEot, kEot, kEot});
    EXPECT_EQ(rig.device.Join(), 1);
    EXPECT_EQ(rig.device.Result().badPackets, 1);
    // The refused packet leaves no entry here, and its data must not reach the image either.
    EXPECT_EQ(rig.device.Result().blockNumbers, (Bytes{1, 2}));
    EXPECT_TRUE(rig.device.Result().image == image);
}

// Bytes 0 to 2 are the header, 3 to 1026 the data, 1027 and 1028 the CRC. "Crc" therefore flips a
// bit in the low CRC byte and "Data" one in the block; "Complement" puts 0 where block 2 needs
// 253. "CutShort" leaves 29 bytes out, so the NAK depends on the device giving up on the rest
// within the host's waiting time.
INSTANTIATE_TEST_SUITE_P(
    Spoilt, DevsimBadPacket,
    ::testing::Values(Corruption{"Crc", [](Bytes& p) { p[1028] ^= 0x01; }},
                      Corruption{"Data", [](Bytes& p) { p[500] ^= 0x80; }},
                      Corruption{"Complement", [](Bytes& p) { p[2] = 0; }},
                      Corruption{"LeadByte", [](Bytes& p) { p[0] = kSoh; }},
                      Corruption{"SkippedBlockNumber",
                                 [](Bytes& p) {
                                     // The data is taken out between header and CRC and packed
                                     // again as block 3. The result is sound in itself, with a
                                     // matching complement and CRC, so the number is the sole
                                     // reason to refuse it.
                                     Bytes data(p.begin() + 3, p.end() - 2);
                                     p = Packet(kStx, 3, data);
                                 }},
                      Corruption{"CutShort", [](Bytes& p) { p.resize(1000); }}),
    [](const ::testing::TestParamInfo<Corruption>& info) { return info.param.name; });

TEST(DevsimExchange, TheBannerComesAtTheOpenBeforeAnyAnswer) {
    DeviceConfig config;
    config.banner = {'B', 'O', 'O', 'T', '\r', '\n'};
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    // Six bytes are taken exactly, which leaves the terminal empty for the version reply that
    // follows.
    EXPECT_EQ(rig.host.Receive(6), config.banner);
    rig.host.Send(kVersionQuery);
    EXPECT_EQ(rig.host.Receive(9), (Bytes{0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F}));
    // No transfer is started in this test, so the device is told to stop instead of being joined
    // after its EOTs.
    rig.device.Stop();
}

TEST(DevsimExchange, BlockNumbersWrapFrom255To0) {
    Rig rig(DeviceConfig{});
    ASSERT_TRUE(rig.Ok());
    // The numbers run 1 to 255, then 0, 1, 2: packet 256 is the first after the wrap. Once 258
    // packets are in, the next number in sequence is 3, which makes the 5 sent after the loop a
    // skipped one.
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
    // The index counts from 0 while the numbers start at 1, so the 255th packet is at index 254
    // and the wrap to 0 at index 255.
    EXPECT_EQ(numbers[254], 255);
    EXPECT_EQ(numbers[255], 0);
    EXPECT_EQ(numbers[256], 1);
    EXPECT_TRUE(rig.device.Result().image == image);
}

// In this mode there is no start command: the receiver invites the sender with 'C', and the block
// size may change from packet to packet, 128 bytes after SOH and 1024 after STX. A single EOT ends
// it.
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
    // The 100 bytes stay padded to 128, so the image has 128 + 1024 = 1152 bytes. Without an
    // announced size the receiver cannot tell fill from data.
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
    // One byte more than expected, so the call lasts the full 400 ms unless the device says too
    // much. This is how the Silent case, which expects nothing, is verified.
    const Bytes got = rig.host.Receive(GetParam().expected.size() + 1, 400);
    EXPECT_EQ(got, GetParam().expected);
    rig.device.Stop();
    // 0 because no image was transferred. The query must be noted even when the device was set to
    // leave it unanswered.
    EXPECT_EQ(rig.device.Join(), 0);
    EXPECT_TRUE(rig.device.Result().versionQueried);
}

// Each well-formed reply carries its own check byte: in "Versions" 0x56 + 3 + 1 + 7 + 3 = 0x64.
// "RawOverride" expects its three bytes on the line as they are, with no frame around them.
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

// Plays the host's side of a retry: the block advances after an ACK and is sent again after any
// other outcome. The length of `answers` thus sets the number of packets sent, not the number of
// blocks.
TEST_P(DevsimFault, AnswersThePacketsAsConfigured) {
    DeviceConfig config;
    // The start command is then answered with ACK in place of the 'C' that the other tests meet.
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
        // Where silence is expected, a short wait is enough. Where an answer is due, the long one
        // keeps a slow machine from looking like a silent device.
        const Bytes got = rig.host.Receive(1, GetParam().answers[i] ? kReplyWaitMs : kNoReplyMs);
        answers.push_back(got.empty() ? 0 : got[0]);
        if (answers.back() == kAck) ++block;
        // Reached after the 0 for the unanswered packet has been stored, so a hang-up still yields
        // an entry to compare. Sending on would write to a closed line.
        if (rig.host.HungUp()) break;
    }
    EXPECT_EQ(answers, GetParam().answers);
    EXPECT_EQ(rig.host.HungUp(), GetParam().hangsUp);
    // Asked before Stop, so that it shows what the fault did to the line and not what stopping
    // does.
    EXPECT_EQ(rig.device.IsLineOpen(), GetParam().hangsUp ? 0 : 1);
    rig.device.Stop();
    // 0 even where the three blocks were accepted in the end, since this test sends no EOT and the
    // transfer is not concluded.
    EXPECT_EQ(rig.device.Join(), 0);
    EXPECT_EQ(rig.device.Result().hungUp, GetParam().hangsUp);
}

// "NakAt2Twice" sends five packets for three blocks: 1, 2, 2, 2, 3. In "CrcAgainAt2" the 'C' is no
// ACK, so packet 2 goes out a second time and is then answered with NAK.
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

// Both starts get the same NAK, but the result tells them apart: a refused one had a valid check
// byte, a damaged one had not.
TEST(DevsimStart, ARefusedOrMisCheckedStartIsNaked) {
    for (bool refuse : {true, false}) {
        DeviceConfig config;
        config.refuseStart = refuse;
        Rig rig(config);
        ASSERT_TRUE(rig.Ok());
        Bytes start = StartCommand(0x1000, 4096);
        // Index 12 is the check byte, after three header bytes, eight for address and size, and
        // the byte 2. Flipping all its bits guarantees a mismatch.
        if (!refuse) start[12] ^= 0xFF;
        EXPECT_EQ(rig.host.Exchange(start), Bytes{kNak}) << (refuse ? "refused" : "check byte");
        // Joined without Stop or EOTs: the session has to end by itself after the refusal.
        EXPECT_EQ(rig.device.Join(), 0);
        EXPECT_EQ(rig.device.Result().startCheckOk, refuse);
    }
}

TEST(DevsimPacing, APacketCostsItsTimeOnTheWire) {
    DeviceConfig config;
    config.paced = true;
    // A byte takes ten bits on the line with its start and stop bit: 1029 * 10 / 115200 = 0.0893
    // s.
    config.baud = 115200; // 1029 bytes: 89.3 ms
    Rig rig(config);
    ASSERT_TRUE(rig.Ok());
    rig.host.Send(StartCommand(0x1000, 1024));
    ASSERT_EQ(rig.host.Receive(1), Bytes{'C'});
    // Taken after the start command has been answered, so its own time on the wire is not counted
    // in. It precedes the Send, because the packet's travelling time is what is measured.
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(rig.host.Exchange(Packet(kStx, 1, Pattern(1024, 4))), Bytes{kAck});
    using Ms = std::chrono::duration<double, std::milli>;
    // Just a lower bound. A busy machine can only make the answer later, so an upper limit would
    // fail now and then for no fault of the device.
    EXPECT_GE(Ms(Clock::now() - sent).count(), 89.0);
    rig.host.Send({kEot, kEot, kEot, kEot});
    EXPECT_EQ(rig.device.Join(), 1);
}

// --- several cameras: the rack ---

// A folder for the fake sysfs tree, the device nodes and the received images.
struct CTempDir : testsupport::CTempDir {
    CTempDir() : testsupport::CTempDir("devsim-rack") {}
};

// The rack's event lines, as devsim prints them.
struct CEventLog {
    std::mutex lock;
    std::vector<std::string> lines;
    devsim::RackEvents Sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(lock);
            lines.push_back(line);
        };
    }
    // Compares only the beginning of a line, so a test may leave out the parts that vary, such as
    // the terminal's number. It takes the lock itself and must not be called with it held, as the
    // mutex is not recursive.
    bool Has(const std::string& start) {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::string& line : lines)
            if (line.compare(0, start.size(), start) == 0) return true;
        return false;
    }
    // Waits, at most maxMs, for a line that begins with `start`.
    bool WaitFor(const std::string& start, int maxMs = kReplyWaitMs) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(maxMs);
        // The lock is free during the sleep, since Has releases it on return; otherwise the
        // reporting thread could not add the awaited line. The final look catches a line that
        // arrived just as the time ran out.
        while (!Has(start) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Has(start);
    }
};

// One whole update by hand-built bytes, as a host would make it.
void UpdateByHand(Host& host, const Bytes& image) {
    host.Send(StartCommand(0x1000, uint32_t(image.size())));
    ASSERT_EQ(host.Receive(1), Bytes{'C'});
    // Runs while the block's first byte lies inside the image: 2500 bytes give blocks 0, 1 and 2,
    // and exactly 1024 bytes give a single one, with no empty packet behind it.
    for (size_t block = 0; block * 1024 < image.size(); ++block)
        ASSERT_EQ(host.Exchange(Packet(kStx, uint8_t(block + 1), Block(image, block))), Bytes{kAck})
            << "block " << block + 1;
    host.Send({kEot, kEot, kEot, kEot});
}

std::string LinkTarget(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    // readlink adds no terminating zero, so its return value has to set the length. A path that is
    // missing or is not a link gives an empty string.
    return n < 0 ? "" : std::string(buffer, size_t(n));
}

bool Exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a link counts as present even when its target is gone.
    // With stat, a node left behind for a closed terminal would seem to have been removed.
    return lstat(path.c_str(), &st) == 0;
}

// Three transfers run side by side, with images of 2500, 3524 and 4548 bytes in different
// patterns. Data that strayed into another camera's session or file would show in the comparison.
TEST(DevsimRack, CamerasServeAtOnceEachIntoItsOwnFile) {
    CTempDir dir;
    devsim::RackConfig config;
    config.outputPattern = dir.Path() + "/received-%d.bin";
    CEventLog events;
    devsim::CCameraRack rack(config, 3, events.Sink());
    std::vector<Bytes> images;
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(rack.Plug(k), 1);
        images.push_back(Pattern(2500 + size_t(k) * 1024, uint8_t(k + 1)));
    }
    std::vector<std::thread> hosts;
    // `k` is captured by value because the loop changes it while the threads run. The images are
    // complete before the first thread starts and are just read from then on.
    for (int k = 0; k < 3; ++k)
        hosts.emplace_back([&, k] {
            Host host(rack.PtyPath(k));
            ASSERT_TRUE(host.Ok());
            UpdateByHand(host, images[size_t(k)]);
        });
    for (std::thread& t : hosts)
        t.join();
    for (int k = 0; k < 3; ++k) {
        const std::string name = "devsim: camera " + std::to_string(k) + " received ";
        // The event is awaited before the file is read, because a host thread ends as soon as its
        // EOTs are written, which can be before the camera has stored the image.
        EXPECT_TRUE(events.WaitFor(name + std::to_string(images[size_t(k)].size()) + " bytes"));
        EXPECT_TRUE(ReadWhole(dir.Path() + "/received-" + std::to_string(k) + ".bin") ==
                    images[size_t(k)])
            << "camera " << k;
    }
    EXPECT_EQ(rack.Served(), 3);
    EXPECT_EQ(rack.AllComplete(), 1);
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    // Polled rather than asked once: the sessions may still be closing down when the last image
    // has been reported.
    while (rack.IsServing() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rack.IsServing(), 0) << "each camera serves one update per plug by default";
}

// The pattern must not behave like a printf format: the other percent sequences come out
// unchanged, a second %d is replaced as well, and a pattern without one stays as it is.
TEST(DevsimRack, OnlyPercentDIsReplacedInTheOutputPattern) {
    EXPECT_EQ(devsim::ExpandCameraPattern("/tmp/rx-%d.bin", 12), "/tmp/rx-12.bin");
    EXPECT_EQ(devsim::ExpandCameraPattern("%s%n%x-%d-%d", 3), "%s%n%x-3-3");
    EXPECT_EQ(devsim::ExpandCameraPattern("plain.bin", 1), "plain.bin");
}

struct PlugStep {
    bool plug; // else unplug
    int camera;
    int result;
    std::vector<std::string> listed; // what discovery then finds
};

// Plugs and unplugs in order and checks, after each step, what discovery finds in the fake tree.
TEST(DevsimRack, PlugAndUnplugUpdateTheFakeTree) {
    // The result is 1 when the step changed something and 0 when it did not. A refused step must
    // leave the listing as it was. With three cameras the valid numbers are 0 to 2, so 3 is the
    // first one out of range.
    const std::vector<PlugStep> steps = {
        {true, 1, 1, {"ttyACM1"}},
        {true, 0, 1, {"ttyACM0", "ttyACM1"}},
        {true, 0, 0, {"ttyACM0", "ttyACM1"}}, // already plugged
        {false, 1, 1, {"ttyACM0"}},
        {false, 1, 0, {"ttyACM0"}}, // not plugged
        {true, 2, 1, {"ttyACM0", "ttyACM2"}},
        {true, 1, 1, {"ttyACM0", "ttyACM1", "ttyACM2"}},
        {true, 3, 0, {"ttyACM0", "ttyACM1", "ttyACM2"}}, // no such camera
    };
    CTempDir dir;
    devsim::RackConfig config;
    config.sysfsRoot = dir.Path() + "/sys";
    config.devDir = dir.Path() + "/dev";
    CEventLog events;
    {
        // Declared in an inner block so that the rack is destroyed before the checks at the end.
        // All three cameras are plugged by then, so those checks show that destruction clears the
        // tree.
        devsim::CCameraRack rack(config, 3, events.Sink());
        for (size_t i = 0; i < steps.size(); ++i) {
            const PlugStep& step = steps[i];
            const int got = step.plug ? rack.Plug(step.camera) : rack.Unplug(step.camera);
            EXPECT_EQ(got, step.result) << "step " << i;
            const auto ports = sysfsports::ListSysfsPorts(config.sysfsRoot, config.devDir);
            std::vector<std::string> names;
            for (const auto& port : ports) {
                names.push_back(port.name);
                // Takes the camera's number from the last character of the port name, which works
                // for single digits and is enough for three cameras.
                const int k = port.name.back() - '0';
                EXPECT_EQ(port.vid + ":" + port.pid, "1209:0001");
                EXPECT_EQ(port.serial, "DEVSIM-" + std::to_string(k)) << "one serial per camera";
                EXPECT_FALSE(port.product.empty());
                EXPECT_EQ(LinkTarget(port.device), rack.PtyPath(k)) << "the node is its pty";
            }
            EXPECT_EQ(names, step.listed) << "step " << i;
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(Exists(config.devDir + "/ttyACM" + std::to_string(k)),
                          !rack.PtyPath(k).empty())
                    << "step " << i << ", node of camera " << k;
        }
        EXPECT_TRUE(events.Has("devsim: camera 1 plugged on /dev/pts/"));
        EXPECT_TRUE(events.Has("devsim: camera 1 unplugged"));
    }
    // Discovery coming back empty is not enough by itself: the checks below also look at the
    // folder and the node directly, where leftovers might lie that discovery passes over.
    EXPECT_TRUE(sysfsports::ListSysfsPorts(config.sysfsRoot, config.devDir).empty());
    EXPECT_FALSE(Exists(config.sysfsRoot + "/devices/devsim/usb1/1-1"))
        << "an unplugged camera's USB device goes with it";
    EXPECT_FALSE(Exists(config.devDir + "/ttyACM0"));
}

TEST(DevsimRack, UnplugHangsTheLineUpAndAPlugAgainIsAFreshSession) {
    CTempDir dir;
    devsim::RackConfig config;
    config.outputPattern = dir.Path() + "/received-%d.bin";
    CEventLog events;
    devsim::CCameraRack rack(config, 1, events.Sink());
    ASSERT_EQ(rack.Plug(0), 1);
    const Bytes image = Pattern(3000, 7);
    {
        // The inner block closes this host before the camera is plugged again. The path has to be
        // fetched anew afterwards, as it belongs to one plug.
        Host host(rack.PtyPath(0));
        ASSERT_TRUE(host.Ok());
        host.Send(StartCommand(0x1000, uint32_t(image.size())));
        ASSERT_EQ(host.Receive(1), Bytes{'C'});
        ASSERT_EQ(host.Exchange(Packet(kStx, 1, Block(image, 0))), Bytes{kAck});
        ASSERT_EQ(rack.Unplug(0), 1); // mid-transfer
        // This call is also what detects the hang-up: Receive sets the flag, so HungUp() asked
        // without it would still say false.
        EXPECT_TRUE(host.Receive(1, kNoReplyMs).empty());
        EXPECT_TRUE(host.HungUp()) << "the host must see the line go";
    }
    // One packet of the 3000-byte image had arrived, and the partial transfer is reported with
    // just that amount. It does not count as complete, as the AllComplete check shows.
    EXPECT_TRUE(events.Has("devsim: camera 0 received 1024 bytes in 1 packets"));
    EXPECT_TRUE(events.Has("devsim: camera 0 unplugged"));
    EXPECT_EQ(rack.AllComplete(), 0);

    ASSERT_EQ(rack.Plug(0), 1);
    Host host(rack.PtyPath(0));
    ASSERT_TRUE(host.Ok());
    host.Send(kVersionQuery);
    EXPECT_EQ(host.Receive(9).size(), 9u) << "a new session answers from the start";
    UpdateByHand(host, image);
    EXPECT_TRUE(events.WaitFor("devsim: camera 0 received 3000 bytes"));
    // The second session must begin at the first byte again; the 1024 bytes of the broken transfer
    // must not appear in front of the image.
    EXPECT_TRUE(ReadWhole(dir.Path() + "/received-0.bin") == image);
}

TEST(DevsimRack, ACameraThatHangsUpByItselfLeavesTheTree) {
    CTempDir dir;
    devsim::RackConfig config;
    // The setting is given to the rack as a whole, with no list of faulty cameras. Camera 1 stays
    // up because it is sent no packets and so does not reach its second one.
    config.device.hangupAt = 2;
    config.sysfsRoot = dir.Path() + "/sys";
    config.devDir = dir.Path() + "/dev";
    CEventLog events;
    devsim::CCameraRack rack(config, 2, events.Sink());
    ASSERT_EQ(rack.Plug(0), 1);
    ASSERT_EQ(rack.Plug(1), 1);
    Host host(rack.PtyPath(0));
    ASSERT_TRUE(host.Ok());
    host.Send(StartCommand(0x1000, 4096));
    ASSERT_EQ(host.Receive(1), Bytes{'C'});
    ASSERT_EQ(host.Exchange(Packet(kStx, 1, Pattern(1024, 1))), Bytes{kAck});
    // Sent without waiting for an answer, since the camera hangs up on this packet. The event is
    // the sign that the rack has noticed and removed it.
    host.Send(Packet(kStx, 2, Pattern(1024, 2)));
    EXPECT_TRUE(events.WaitFor("devsim: camera 0 unplugged"));
    const auto ports = sysfsports::ListSysfsPorts(config.sysfsRoot, config.devDir);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].name, "ttyACM1") << "the other camera stays";
    EXPECT_FALSE(Exists(config.devDir + "/ttyACM0"));
    EXPECT_EQ(rack.Plug(0), 1) << "and it can be plugged in again";
}

// Sets up three kinds of node by hand or by another rack: a link whose target is gone, an ordinary
// file, and a link to a terminal in use. Only the first may be replaced.
TEST(DevsimRack, ANodeInUseIsNotTakenButALeftOverOneIs) {
    CTempDir dir;
    devsim::RackConfig config;
    config.sysfsRoot = dir.Path() + "/sys";
    config.devDir = dir.Path() + "/dev";
    ASSERT_EQ(mkdir(config.devDir.c_str(), 0755), 0);
    ASSERT_EQ(symlink("/nonexistent/pts/99", (config.devDir + "/ttyACM1").c_str()), 0);
    FILE* file = std::fopen((config.devDir + "/ttyACM2").c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // A null sink is accepted; this test looks at results and at the tree, not at events.
    devsim::CCameraRack first(config, 3, nullptr);
    ASSERT_EQ(first.Plug(0), 1);
    EXPECT_EQ(first.Plug(1), 1) << "a dangling node is left over from a killed run";
    EXPECT_EQ(first.Plug(2), 0) << "a file that is no link is not ours to replace";
    {
        // Shares both folders with the first rack. It is destroyed at the end of the block, so the
        // checks afterwards also show that its cleanup leaves nodes alone which it did not create.
        devsim::CCameraRack second(config, 1, nullptr);
        EXPECT_EQ(second.Plug(0), 0) << "camera 0 of the first rack is live";
    }
    const auto ports = sysfsports::ListSysfsPorts(config.sysfsRoot, config.devDir);
    ASSERT_EQ(ports.size(), 2u) << "the refused plugs removed nothing of the first rack";
    EXPECT_EQ(ports[0].serial, "DEVSIM-0");
    EXPECT_EQ(LinkTarget(ports[0].device), first.PtyPath(0));
}

TEST(DevsimRack, FaultsPlayedByOneCameraLeaveTheOthersSound) {
    CTempDir dir;
    devsim::RackConfig config;
    config.device.refuseStart = true;
    config.device.major = 1; // an old camera, like its faults, only where the faults are
    config.device.capacity = 2;
    // Limits the settings in config.device to camera 1. Camera 0 answers below with the default
    // versions and accepts a start.
    config.faulty = {1};
    config.outputPattern = dir.Path() + "/received-%d.bin";
    CEventLog events;
    devsim::CCameraRack rack(config, 2, events.Sink());
    ASSERT_EQ(rack.Plug(0), 1);
    ASSERT_EQ(rack.Plug(1), 1);
    Host sound(rack.PtyPath(0)), faulty(rack.PtyPath(1));
    ASSERT_TRUE(sound.Ok() && faulty.Ok());
    sound.Send(kVersionQuery);
    EXPECT_EQ(sound.Receive(9), (Bytes{0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F}));
    faulty.Send(kVersionQuery);
    // Compare the payload, not the check: 1 + 5 + 2 and 2 + 5 + 1 add up to the same, so both
    // replies carry 0x61 although their contents differ.
    EXPECT_EQ(faulty.Receive(9), (Bytes{0x24, 0x56, 0x03, 0x01, 0x05, 0x02, 0x61, 0x3F, 0x3F}));
    // The refusal comes first and the sound camera's transfer after it, so the fault has already
    // been played when the other one has to work.
    EXPECT_EQ(faulty.Exchange(StartCommand(0x1000, 1024)), Bytes{kNak});
    const Bytes image = Pattern(1024, 5);
    UpdateByHand(sound, image);
    EXPECT_TRUE(events.WaitFor("devsim: camera 0 received 1024 bytes"));
    EXPECT_TRUE(ReadWhole(rack.OutputPath(0)) == image);
}

// The one place these tests meet the engine: a whole update of `device` with the image file, as
// the command line runs it. 1 when the engine reported success.
int UpdateWithEngine(const std::string& device, const std::string& imagePath) {
    // Declared before the session, which is handed a pointer to it, so that the log is still there
    // when the session is destroyed.
    enginetest::CStatusLog log;
    CFLASH session;
    session.SetImagePath(imagePath.c_str());
    if (!session.OpenLinkDevice(device.c_str())) return 0;
    session.SetEvents(&log);
    if (!session.StartUpdateThread()) return 0;
    const int ended = session.Wait(120000);
    const std::vector<int> codes = log.Codes();
    // Two conditions: the update ended within the wait, and the last code reported was the one for
    // success. The test for emptiness guards back(), which may not be called on an empty vector.
    return ended && !codes.empty() && codes.back() == kStatusDone ? 1 : 0;
}

TEST(DevsimRack, TheEngineUpdatesTwoCamerasFoundInTheFakeTree) {
    CTempDir dir;
    devsim::RackConfig config;
    config.outputPattern = dir.Path() + "/received-%d.bin";
    config.sysfsRoot = dir.Path() + "/sys";
    config.devDir = dir.Path() + "/dev";
    CEventLog events;
    devsim::CCameraRack rack(config, 2, events.Sink());
    ASSERT_EQ(rack.Plug(0), 1);
    ASSERT_EQ(rack.Plug(1), 1);
    const std::vector<uint8_t> image = enginetest::MakeImage(5000);
    enginetest::CTempFile imageFile(image);
    const auto ports = sysfsports::ListSysfsPorts(config.sysfsRoot, config.devDir);
    ASSERT_EQ(ports.size(), 2u);
    // The cameras are updated one after the other, through the device paths that discovery reports
    // and not through PtyPath, so the link in the device folder is exercised too.
    for (const auto& port : ports)
        EXPECT_EQ(UpdateWithEngine(port.device, imageFile.Path()), 1) << port.device;
    for (int k = 0; k < 2; ++k) {
        // The engine is done once it has written its EOTs; the camera keeps the image after them.
        EXPECT_TRUE(events.WaitFor("devsim: camera " + std::to_string(k) + " received"));
        EXPECT_TRUE(ReadWhole(rack.OutputPath(k)) == image) << "camera " << k;
    }
}

// --- the devsim program's several-camera mode ---

// Runs devsim through the shell with `input` on its standard input; its exit status and output.
int RunDevsim(const std::string& input, const std::string& args, std::string* out) {
    const std::string command =
        "printf '" + input + "' | " KESTRIX_BIN_DIR "/tools/devsim/devsim " + args + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        *out += buffer;
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two cameras from --plugged come first, then the commands in order. "bogus" produces no line
// on standard output, and at "quit" the two cameras still plugged are reported as unplugged.
TEST(DevsimProgram, CommandsPlugAndUnplugWithOneLineEach) {
    CTempDir dir;
    const std::string tree = " --sysfs " + dir.Path() + "/sys --devdir " + dir.Path() + "/dev";
    std::string out;
    const int rc = RunDevsim("unplug 1\\nplug 1\\nplug 0\\nbogus\\nunplug 0\\nquit\\n",
                             "--cameras 3 --plugged 1,2" + tree, &out);
    EXPECT_EQ(rc, 1) << "no update was served";
    std::vector<std::string> lines;
    std::istringstream text(out);
    for (std::string line; std::getline(text, line);)
        lines.push_back(
            line.substr(0, line.find(" on /dev/pts/")) +
            (line.find(" as ") != std::string::npos ? line.substr(line.find(" as ")) : ""));
    const std::vector<std::string> expected = {
        "devsim: camera 1 plugged as ttyACM1", "devsim: camera 2 plugged as ttyACM2",
        "devsim: camera 1 unplugged",          "devsim: camera 1 plugged as ttyACM1",
        "devsim: camera 0 plugged as ttyACM0", "devsim: camera 0 unplugged",
        "devsim: camera 1 unplugged",          "devsim: camera 2 unplugged"};
    EXPECT_EQ(lines, expected) << out;
    EXPECT_TRUE(sysfsports::ListSysfsPorts(dir.Path() + "/sys", dir.Path() + "/dev").empty())
        << "everything goes when devsim ends";
}

// Each of these must end with status 2 and print nothing on standard output. With two cameras the
// valid numbers are 0 and 1, which is why 2 and 3 are out of range in the lists.
TEST(DevsimProgram, RefusesSeveralCameraOptionsThatDoNotFit) {
    const char* const refused[] = {
        "--cameras 0",
        "--cameras 65",
        "--cameras 2 --output /tmp/one-file.bin", // both cameras would write one file
        "--cameras 2 --sysfs /tmp/x",             // no device folder
        "--cameras 2 --link /tmp/x",
        "--cameras 2 --device /dev/null",
        "--cameras 2 --plugged 2",
        "--cameras 2 --plugged 0,,1",
        "--cameras 2 --plugged some",
        "--cameras 2 --faults-on none",
        "--cameras 2 --faults-on 0,3",
    };
    for (const char* args : refused) {
        std::string out;
        // "quit" is supplied so that a set of options accepted by mistake ends the program and
        // fails the test, where it might otherwise run on.
        EXPECT_EQ(RunDevsim("quit\\n", args, &out), 2) << args;
        EXPECT_EQ(out, "") << args;
    }
}

// --- the single camera's --link ---

bool WriteWhole(const std::string& path, const Bytes& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed whatever the write returned, which is why fclose stands first in the
    // condition. Its result counts as well, because buffered bytes may reach the disk only then.
    return std::fclose(file) == 0 && written;
}

// What is at the path before devsim starts. The three first ones can be taken over; a file or a
// folder has to survive.
enum class AtLinkPath { Nothing, DeadLink, LiveLink, File, Folder };

struct LinkCase {
    const char* name;
    AtLinkPath before;
    bool made; // else devsim refuses and leaves the path as it was
};

class DevsimLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DevsimLink, ReplacesOnlyALinkAndRemovesItsOwnAtTheEnd) {
    CTempDir dir;
    const std::string path = dir.Path() + "/com7", other = dir.Path() + "/other";
    // Serves as the target in the live-link case, where replacing the link must not touch the file
    // behind it. The check at the end runs in the other cases too.
    ASSERT_TRUE(WriteWhole(other, {'o', 'k'}));
    switch (GetParam().before) {
    case AtLinkPath::Nothing:
        break;
    case AtLinkPath::DeadLink:
        ASSERT_EQ(symlink("/nonexistent/pts/99", path.c_str()), 0);
        break;
    case AtLinkPath::LiveLink:
        ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
        break;
    case AtLinkPath::File:
        ASSERT_TRUE(WriteWhole(path, {'m', 'i', 'n', 'e'}));
        break;
    case AtLinkPath::Folder:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        break;
    }
    // The shell's pid is devsim's once it has exec'd.
    const std::string command =
        "echo $$; exec " KESTRIX_BIN_DIR "/tools/devsim/devsim --link " + path + " 2>/dev/null";
    // The pipe delivers the pid line first and then devsim's own output. The second read below
    // blocks until devsim either reports its terminal or exits and closes the pipe, so no sleep is
    // needed.
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {0};
    const pid_t pid = std::fgets(line, sizeof line, pipe) ? pid_t(std::atol(line)) : 0;
    std::string listening;
    if (std::fgets(line, sizeof line, pipe)) listening = line;
    const std::string prefix = "devsim: listening on ";
    // Empty unless the line begins with the prefix. The extra 1 takes off the newline that fgets
    // keeps.
    const std::string pty =
        listening.rfind(prefix, 0) == 0
            ? listening.substr(prefix.size(), listening.size() - prefix.size() - 1)
            : "";
    // Read while devsim is still running, since it removes the link when it ends.
    char target[PATH_MAX] = {0};
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    const std::string linkedTo = n > 0 ? std::string(target, size_t(n)) : "";
    // The thread sanitizer's runtime now and then loses a signal that comes just as devsim starts
    // to wait: it is sent again until devsim has ended, which closes the pipe.
    if (!pty.empty() && pid > 0) {
        // A result above 0 means that the pipe has something to read or has been closed. Twenty
        // tries of one second each bound the wait. The guard on pid matters: kill with 0 would
        // signal the test's own process group.
        pollfd ended{fileno(pipe), POLLIN, 0};
        for (int tries = 0; tries < 20; ++tries) {
            kill(pid, SIGTERM);
            if (poll(&ended, 1, 1000) > 0) break;
        }
    }
    // Reads what is left up to the end of the pipe, so that devsim cannot get stuck writing to it
    // while pclose waits for it to exit.
    while (std::fgets(line, sizeof line, pipe)) {
    }
    const int status = pclose(pipe);

    struct stat st {};
    if (GetParam().made) {
        EXPECT_FALSE(pty.empty()) << listening;
        EXPECT_EQ(linkedTo, pty);
        // lstat again, so that a link left behind with a dead target would count as still there.
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "devsim removes the link it made when it ends";
    } else {
        EXPECT_EQ(pty, "") << "refused before listening";
        ASSERT_TRUE(WIFEXITED(status));
        // Not the 2 that unfitting options give: the command line is valid here and the path is
        // what gets refused.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // An ASSERT, because `st` is examined below and holds the entry's type only if this call
        // succeeded.
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << "what was there is kept";
        if (GetParam().before == AtLinkPath::File)
            EXPECT_TRUE(ReadWhole(path) == (Bytes{'m', 'i', 'n', 'e'}));
        else
            EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    EXPECT_TRUE(ReadWhole(other) == (Bytes{'o', 'k'})) << "a link's target is kept";
}

INSTANTIATE_TEST_SUITE_P(
    AtThePath, DevsimLink,
    ::testing::Values(LinkCase{"Nothing", AtLinkPath::Nothing, true},
                      LinkCase{"ALinkLeftByAKilledRun", AtLinkPath::DeadLink, true},
                      LinkCase{"ALinkToAnotherFile", AtLinkPath::LiveLink, true},
                      LinkCase{"SomeonesFile", AtLinkPath::File, false},
                      LinkCase{"AFolder", AtLinkPath::Folder, false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

} // namespace
