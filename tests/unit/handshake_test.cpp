// The handshake against a simulated device over a pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "engine_support.h"

namespace {

using namespace enginetest;
using devsim::DeviceConfig;
using devsim::VersionMode;
using Bytes = std::vector<uint8_t>;

// The check byte is built the way the device must send it, modulo 256: version 1.7 with capacity 1
// gives 0x56 + 3 + 1 + 7 + 1 = 0x62.
Bytes VersionReply(uint8_t major, uint8_t minor, uint8_t capacity) {
    return {0x24, 0x56, 0x03, major, minor, capacity, uint8_t(0x56 + 3 + major + minor + capacity),
            0x3F, 0x3F};
}

// Each status is a code with its detail. For code 9 the detail is the version, major in the high
// byte: 2.5 arrives as 0x0205. The list is compared whole, so an additional or reordered
// notification fails the case.
struct HandshakeCase {
    const char* name;
    DeviceConfig device;
    size_t imageSize;
    int result;
    std::vector<Status> statuses;
    uint32_t startAddress; // checked when the result is 1
};

// Sets the version fields and leaves the device to build its own reply, whereas Raw dictates the
// very bytes sent.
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

// Used for replies the device would not form itself, such as damaged, shortened or joined frames;
// with split set they arrive in two parts.
DeviceConfig Raw(Bytes reply, bool split = false) {
    DeviceConfig c;
    c.versionReply = std::move(reply);
    c.splitVersionReply = split;
    return c;
}

// The reply written `chunk` bytes at a time, `gapMs` apart.
DeviceConfig Trickled(size_t chunk, unsigned gapMs) {
    // The version fields keep their defaults, which the cases built on this expect to read as 2.5.
    // The same holds for Split and Noisy.
    DeviceConfig c;
    c.versionChunk = chunk;
    c.splitGapMs = gapMs;
    return c;
}

DeviceConfig Split(unsigned gapMs) {
    DeviceConfig c;
    c.splitVersionReply = true;
    c.splitGapMs = gapMs;
    return c;
}

// Takes the configuration by value, so it can wrap the result of another helper without changing
// the original.
DeviceConfig Repeated(DeviceConfig c, int times) {
    c.versionReplies = times;
    return c;
}

// Junk before the reply (a prompt, a log line, a GPS sentence), in the same write or `gapMs`
// before it.
DeviceConfig Noisy(const char* junk, unsigned gapMs = 0) {
    DeviceConfig c;
    // The length comes from strlen, so the junk ends at its first zero byte and cannot contain
    // one.
    c.noise.assign(junk, junk + std::strlen(junk));
    c.noiseGapMs = gapMs;
    return c;
}

Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A well-formed frame with command 0x44 and no payload. The scanner accepts it, so it is the
// handshake that has to pass over it.
const Bytes kStartFrame = {0x24, 0x44, 0x00, 0x44, 0x3F, 0x3F};
const size_t kEmbeddedSize = 1389600;

// GoogleTest finds this by argument lookup and prints the case name in place of a byte dump.
void PrintTo(const HandshakeCase& c, std::ostream* os) {
    *os << c.name;
}

class Handshake : public ::testing::TestWithParam<HandshakeCase> {};

// Runs the query step by itself, without the transfer. A result of 1 means the update may go on,
// with the start address chosen; 0 means the handshake ended it, and the expected statuses say
// why.
TEST_P(Handshake, EndsAsTheReplyDecides) {
    const HandshakeCase& c = GetParam();
    CLinkedSession link(c.device, MakeImage(c.imageSize));
    ASSERT_TRUE(link.Connect());
    EXPECT_EQ(FlashTestAccess::QueryDevice(link.Flash()), c.result);
    EXPECT_EQ(link.Log().statuses, c.statuses);
    // A failed handshake chooses no address, so the 0 in those rows is a filler and is not
    // compared.
    if (c.result == 1) {
        EXPECT_EQ(FlashTestAccess::StartAddress(link.Flash()), c.startAddress);
    }
    // The image is closed whichever way the handshake ends, unlike the port, whose state follows
    // the result.
    EXPECT_EQ(FlashTestAccess::IsImageOpen(link.Flash()), 0);
    EXPECT_EQ(FlashTestAccess::IsLinkOpen(link.Flash()), c.result)
        << "the port stays open for the transfer, and a handshake that ended the update let go of "
           "it";
    // The device saw exactly the version query.
    link.StopDevice();
    const Bytes& got = link.Received().received;
    // The size is asserted first because the next line forms an iterator six bytes in.
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), (Bytes{0x24, 0x56, 0x00, 0x56, 0x3F, 0x3F}));
}

// Version 1.7 and silence lead to 0x1B0000, the versions from 2.1 up to 0x1000. Each good reply is
// reported, and the last decides: 1.7 followed by 2.5 gives two notifications and 0x1000. An image
// of 0x3FF000 bytes fits capacity code 1, and one byte more ends with status 10. Code 7 has the
// limit 0, so even 100 bytes are too many. Silence passes without a status, but a reply that began
// and stayed incomplete or damaged ends with status 4.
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
        HandshakeCase{"SplitTwentyMsApart", Split(20), kEmbeddedSize, 1, {{9, 0x0205}}, 0x1000},
        HandshakeCase{
            "TrickledByteByByte", Trickled(1, 4), kEmbeddedSize, 1, {{9, 0x0205}}, 0x1000},
        HandshakeCase{"TrickledAfterNoise",
                      [] {
                          // Nine reply bytes in twos take five writes, so with 15 ms between them
                          // the reply needs some 60 ms to arrive, behind five bytes of noise.
                          DeviceConfig c = Trickled(2, 15);
                          c.noiseBytes = 5;
                          return c;
                      }(),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0205}},
                      0x1000},
        // Both frames in one write: 18 bytes, more than one read takes.
        HandshakeCase{"NewAfterOldInOneWrite",
                      Raw(Concat(VersionReply(1, 7, 1), VersionReply(2, 5, 1))),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0107}, {9, 0x0205}},
                      0x1000},
        HandshakeCase{"CutShortIsADamagedReply",
                      Raw({0x24, 0x56, 0x03, 0x02, 0x05}),
                      kEmbeddedSize,
                      0,
                      {{4, 0}},
                      0},
        HandshakeCase{"HungUpDuringTheQuery",
                      [] {
                          DeviceConfig c;
                          // A line that hangs up must not pass for a silent device, which would be
                          // given the old address and a result of 1.
                          c.hangupOnQuery = true;
                          return c;
                      }(),
                      kEmbeddedSize,
                      0,
                      {{4, 0}},
                      0},
        HandshakeCase{"OtherFramesAreIgnoredAndScanningGoesOn",
                      Raw(Concat(kStartFrame, VersionReply(2, 9, 3))),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0209}},
                      0x1000},
        // A '$' before the reply, however it comes, is junk: the reply after it is found.
        HandshakeCase{"AStrayDollarInTheSameWrite",
                      Raw(Concat({0x24}, VersionReply(2, 5, 1))),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0205}},
                      0x1000},
        HandshakeCase{"ADollarAloneThenTheReply50MsLater",
                      Noisy("$", 50),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0205}},
                      0x1000},
        HandshakeCase{"ADollarAloneThenTheReplyASecondLater",
                      Noisy("$", 1000),
                      kEmbeddedSize,
                      1,
                      {{9, 0x0205}},
                      0x1000},
        HandshakeCase{"ABootPrompt", Noisy("boot$ "), kEmbeddedSize, 1, {{9, 0x0205}}, 0x1000},
        // A GPS receiver's sentence, shorter than the longest frame: the reply's '$' comes while
        // the sentence's own '$' is still collected.
        HandshakeCase{
            "AGpsSentence", Noisy("$GNTXT*5E\r\n"), kEmbeddedSize, 1, {{9, 0x0205}}, 0x1000},
        // "$V" anywhere is a reply that began: one that never comes whole is no silence.
        HandshakeCase{"ADollarBeforeAReplyThatNeverComesWhole",
                      Raw({0x24, 0x24, 0x56, 0x03, 0x02, 0x05}),
                      kEmbeddedSize,
                      0,
                      {{4, 0}},
                      0},
        // A damaged reply is no silence: not the old cameras' address, but a link error.
        HandshakeCase{
            "BadCheckByteIsADamagedReply",
            Raw(Concat(kStartFrame, {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x62, 0x3F, 0x3F})),
            kEmbeddedSize,
            0,
            {{4, 0}},
            0}),
    [](const ::testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

// The device would answer 2.5, yet status 5 is the only one expected: the missing image has to be
// noticed before a version is reported.
TEST(HandshakeFailures, AnImageThatHasGoneAwayIsAFileReadError) {
    CLinkedSession link(Reply(2, 5, 1), MakeImage(1000));
    ASSERT_TRUE(link.Connect());
    // The path is changed after connecting, so the port and the device are in order and the image
    // is the one thing wrong.
    link.Flash().SetImagePath("/nonexistent/TolmUpdate.bin");
    EXPECT_EQ(FlashTestAccess::QueryDevice(link.Flash()), 0);
    EXPECT_EQ(link.Log().statuses, (std::vector<Status>{{5, 0}}));
}

// What the session records, and how soon: the words a person reads come from here.
TEST(HandshakeFailures, TheEndSaysWhatTheLineDid) {
    // The three cases end with result 0 but for different causes, which the status alone does not
    // tell: a hang-up and a damaged reply both give status 4. The recorded reason keeps them
    // apart, and the step is Query for all of them.
    struct Case {
        const char* name;
        DeviceConfig device;
        flash::EndReason reason;
    };
    DeviceConfig hangUp;
    hangUp.hangupOnQuery = true;
    const Case cases[] = {
        {"hung up", hangUp, flash::EndReason::HungUp},
        {"echo", Mode(VersionMode::Echo), flash::EndReason::Echoed},
        {"damaged", Raw({0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x62, 0x3F, 0x3F}),
         flash::EndReason::VersionDamaged},
    };
    for (const Case& c : cases) {
        CLinkedSession link(c.device, MakeImage(1000));
        ASSERT_TRUE(link.Connect());
        // The steady clock is not moved by changes of the system time, so the measured span can be
        // relied on.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(FlashTestAccess::QueryDevice(link.Flash()), 0) << c.name;
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The enum values are compared as int so that a failure prints readable numbers.
        EXPECT_EQ(int(link.Flash().Ending().reason), int(c.reason)) << c.name;
        EXPECT_EQ(int(link.Flash().Ending().step), int(flash::EndStep::Query)) << c.name;
        // The time limit applies to the hang-up alone; with an echo or a damaged reply the session
        // may go on listening for a good one.
        if (c.reason == flash::EndReason::HungUp) {
            EXPECT_LT(took, 1.0) << "said at once, not after the listening";
        }
    }
}

TEST(HandshakeFailures, AQueryThatCannotBeWrittenIsALinkErrorAlone) {
    // Image and device are both usable, so the closed port is the sole cause. The exact list also
    // requires that no second status follows the link error.
    CLinkedSession link(Reply(2, 5, 1), MakeImage(1000));
    // Not connected: every write on the closed port fails.
    link.RunUpdate();
    EXPECT_EQ(link.Log().statuses, (std::vector<Status>{{4, 0}}));
}

} // namespace
