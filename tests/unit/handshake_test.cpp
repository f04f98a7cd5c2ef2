// The handshake against a simulated device over a pseudo-terminal.
#include <gtest/gtest.h>

#include "engine_support.h"

namespace {

using namespace enginetest;
using devsim::DeviceConfig;
using devsim::VersionMode;
using Bytes = std::vector<uint8_t>;

Bytes VersionReply(uint8_t major, uint8_t minor, uint8_t capacity) {
    return {0x24, 0x56, 0x03, major, minor, capacity, uint8_t(0x56 + 3 + major + minor + capacity),
            0x3F, 0x3F};
}

struct HandshakeCase {
    const char* name;
    DeviceConfig device;
    size_t imageSize;
    int result;
    std::vector<Status> statuses;
    uint32_t startAddress; // checked when the result is 1
};

DeviceConfig Reply(uint8_t major, uint8_t minor, uint8_t capacity) {
    DeviceConfig c;
    c.major = major;
    c.minor = minor;
    c.capacity = capacity;
    return c;
}

DeviceConfig Mode(VersionMode mode) {
    DeviceConfig c;
    c.versionMode = mode;
    return c;
}

DeviceConfig Raw(Bytes reply, bool split = false) {
    DeviceConfig c;
    c.versionReply = std::move(reply);
    c.splitVersionReply = split;
    return c;
}

DeviceConfig Repeated(DeviceConfig c, int times) {
    c.versionReplies = times;
    return c;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kStartFrame = {0x24, 0x44, 0x00, 0x44, 0x3F, 0x3F};
const size_t kEmbeddedSize = 1389600;

void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(Handshake, EndsAsTheReplyDecides) {
    const HandshakeCase& c = GetParam();
    CLinkedSession link(c.device, MakeImage(c.imageSize));
    ASSERT_TRUE(link.Connect());
    EXPECT_EQ(FlashTestAccess::QueryDevice(link.Flash()), c.result);
    EXPECT_EQ(link.Log().statuses, c.statuses);
    if (c.result == 1) {
        EXPECT_EQ(FlashTestAccess::StartAddress(link.Flash()), c.startAddress);
    }
    EXPECT_EQ(FlashTestAccess::IsImageOpen(link.Flash()), 0);
    EXPECT_EQ(FlashTestAccess::IsLinkOpen(link.Flash()), 1)
        << "the port stays open after the handshake";
    // The device saw exactly the version query.
    link.StopDevice();
    const Bytes& got = link.Received().received;
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x24, 0x56, 0x00, 0x56, 0x3F, 0x3F}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Handshake,
    ::testing::Values(
        HandshakeCase{"NewDevice", Reply(2, 5, 1), kEmbeddedSize, 1, {{9, 0x0205}}, 0x1000},
        HandshakeCase{
            "OldDeviceListensToTheEnd", Reply(1, 7, 1), kEmbeddedSize, 1, {{9, 0x0107}}, 0x1B0000},
        HandshakeCase{"OldDeviceRepliesTwice",
                      Repeated(Reply(1, 7, 1), 2),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0107}, {9, 0x0107}},
                      0x1B0000},
        HandshakeCase{"SilentDevice", Mode(VersionMode::Silent), kEmbeddedSize, 1, {}, 0x1B0000},
        HandshakeCase{"ExactlyAtTheLimit", Reply(2, 1, 1), 0x3FF000, 1, {{9, 0x0201}}, 0x1000},
        HandshakeCase{"OneByteOverTheLimit", Reply(2, 1, 1), 0x3FF001, 0, {{10, 0}}, 0},
        HandshakeCase{"CapacityCode2", Reply(3, 0, 2), 0x7FF000, 1, {{9, 0x0300}}, 0x1000},
        HandshakeCase{"UnknownCapacityCode", Reply(3, 0, 7), 100, 0, {{10, 0}}, 0},
        HandshakeCase{
            "EchoedQueryIsNoCamera", Mode(VersionMode::Echo), kEmbeddedSize, 0, {{10, 0}}, 0},
        // A reply split over two reads is put together: a new camera at the new address.
        HandshakeCase{"SplitReplyIsPutTogether",
                      Raw(VersionReply(2, 5, 1), true),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0205}},
                      0x1000},
        HandshakeCase{"OtherFramesAreIgnoredAndScanningGoesOn",
                      Raw(Concat(kStartFrame, VersionReply(2, 9, 3))),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0209}},
                      0x1000},
        // A damaged reply is no silence: not the old cameras' address, but a link error.
        HandshakeCase{
            "BadCheckByteIsADamagedReply",
            Raw(Concat(kStartFrame, {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x62, 0x3F, 0x3F})),
            kEmbeddedSize,
            0,
            {{4, 0}},
            0}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

TEST(HandshakeFailures, AnImageThatHasGoneAwayIsAFileReadError) {
    CLinkedSession link(Reply(2, 5, 1), MakeImage(1000));
    ASSERT_TRUE(link.Connect());
    link.Flash().SetImagePath("/nonexistent/TolmUpdate.bin");
    EXPECT_EQ(FlashTestAccess::QueryDevice(link.Flash()), 0);
    EXPECT_EQ(link.Log().statuses, (std::vector<Status>{{5, 0}}));
}

TEST(HandshakeFailures, AQueryThatCannotBeWrittenIsALinkErrorAlone) {
    CLinkedSession link(Reply(2, 5, 1), MakeImage(1000));
    // Not connected: every write on the closed port fails.
    link.RunUpdate();
    EXPECT_EQ(link.Log().statuses, (std::vector<Status>{{4, 0}}));
}

} // namespace
