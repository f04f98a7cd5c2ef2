// Whole updates on the worker thread against a simulated device over a pseudo-terminal: the
// bytes the device received and the notifications in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "engine_support.h"
#include "res/embedded_image.h"

namespace {

using namespace enginetest;
using devsim::DeviceConfig;
using devsim::Opener;
using Bytes = std::vector<uint8_t>;

const Bytes kEmbedded(EmbeddedImage(), EmbeddedImage() + EmbeddedImageSize());

DeviceConfig Config(void (*adjust)(DeviceConfig&) = nullptr) {
    DeviceConfig c; // major 2, capacity 1: answers at once, start address 0x1000
    if (adjust) adjust(c);
    return c;
}

std::vector<unsigned> Range(unsigned from, unsigned to) {
    std::vector<unsigned> v;
    for (unsigned i = from; i <= to; ++i)
        v.push_back(i);
    return v;
}

TEST(Transfer, TheEmbeddedImageArrivesWholeWithProgressAndDone) {
    CLinkedSession link(Config(), kEmbedded);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    const devsim::DeviceResult& r = link.Received();
    EXPECT_TRUE(r.startSeen && r.startCheckOk);
    EXPECT_EQ(r.address, 0x1000u);
    EXPECT_EQ(r.size, 1389600u);
    EXPECT_EQ(r.badPackets, 0);
    EXPECT_EQ(r.packets, 1358);
    EXPECT_EQ(r.eotCount, 4);
    EXPECT_TRUE(r.image == kEmbedded) << "the device's copy differs from the image";
    // 'C' first: block 1 goes without progress; then 1..104 after blocks 14, 27, ... 1353.
    EXPECT_EQ(link.Log().Values(kStatusProgress), Range(1, 104));
    const std::vector<int> codes = link.Log().Codes();
    EXPECT_EQ(codes.front(), kStatusVersion);
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kStatusFailed), 0);
    EXPECT_EQ(FlashTestAccess::IsLinkOpen(link.Flash()), 0) << "the transfer closes the port";
    EXPECT_EQ(FlashTestAccess::IsImageOpen(link.Flash()), 0);
}

TEST(Transfer, PaddedLastBlockAndBlockNumbersWrap) {
    // 300 blocks, the last one short: block numbers run 1..255, 0, 1, ...; step 3.
    const Bytes image = MakeImage(299 * 1024 + 5);
    CLinkedSession link(Config([](DeviceConfig& c) { c.opener = Opener::Ack; }), image);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    const devsim::DeviceResult& r = link.Received();
    ASSERT_EQ(r.blockNumbers.size(), 300u);
    for (size_t i = 0; i < r.blockNumbers.size(); ++i)
        ASSERT_EQ(r.blockNumbers[i], uint8_t((i + 1) & 0xFF)) << "packet " << i + 1;
    EXPECT_TRUE(r.image == image);
    EXPECT_EQ(r.badPackets, 0);
    // ACK first: progress after blocks 1, 4, 7, ... 298, valued 0..99.
    EXPECT_EQ(link.Log().Values(kStatusProgress), Range(0, 99));
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
}

TEST(Transfer, SmallImagesReportEveryBlockAndNeedNoFill) {
    // An exact multiple of the block size; fewer than 200 blocks: the step is 1.
    const Bytes image = MakeImage(8 * 1024);
    CLinkedSession link(Config([](DeviceConfig& c) { c.opener = Opener::Ack; }), image);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    EXPECT_EQ(link.Received().packets, 8);
    EXPECT_TRUE(link.Received().image == image);
    EXPECT_EQ(link.Log().Values(kStatusProgress), Range(1, 8));
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
}

TEST(Transfer, AnEmptyImageGoesStraightToEot) {
    CLinkedSession link(Config(), Bytes{});
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    EXPECT_TRUE(link.Received().startSeen);
    EXPECT_EQ(link.Received().size, 0u);
    EXPECT_EQ(link.Received().packets, 0);
    EXPECT_EQ(link.Received().eotCount, 4);
    // It has no header and so no database version: a file read error beside the version, and
    // the update goes on.
    EXPECT_EQ(
        link.Log().statuses,
        (std::vector<Status>{{kStatusVersion, 0x0205}, {kStatusFileError, 0}, {kStatusDone, 100}}));
}

TEST(Transfer, ANakResendsTheSamePacket) {
    const Bytes image = MakeImage(10 * 1024 + 100);
    CLinkedSession link(Config([](DeviceConfig& c) {
                            c.nakAt = 3;
                            c.nakTimes = 4;
                        }),
                        image);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    const devsim::DeviceResult& r = link.Received();
    EXPECT_EQ(r.badPackets, 0);
    EXPECT_TRUE(r.image == image);
    // Packet 3 arrived five times with the same number; nothing was skipped.
    EXPECT_EQ(r.blockNumbers, (Bytes{1, 2, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
}

TEST(Transfer, TheOldDeviceGetsTheOldStartAddress) {
    CLinkedSession link(
        Config([](DeviceConfig& c) { c.versionMode = devsim::VersionMode::Silent; }),
        MakeImage(3000));
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    EXPECT_EQ(link.Received().address, 0x1B0000u);
    EXPECT_EQ(link.Received().size, 3000u);
    EXPECT_EQ(link.Log().statuses.front().first, kStatusProgress);
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
}

struct FailureCase {
    const char* name;
    DeviceConfig device;
    std::vector<Status> tail; // the last notifications
    int maxPackets;           // data packets the device may have seen
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TransferFailure, EndsWithItsStatusThenFailed) {
    const FailureCase& c = GetParam();
    CLinkedSession link(c.device, MakeImage(50 * 1024));
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    const std::vector<Status>& s = link.Log().statuses;
    ASSERT_GE(s.size(), c.tail.size());
    EXPECT_EQ(std::vector<Status>(s.end() - c.tail.size(), s.end()), c.tail);
    const std::vector<int> codes = link.Log().Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kStatusDone), 0)
        << "a failure reported as success";
    EXPECT_EQ(FlashTestAccess::IsLinkOpen(link.Flash()), 0);
    EXPECT_EQ(FlashTestAccess::IsImageOpen(link.Flash()), 0);
    link.Device().Stop(); // the device cannot tell that the host gave up
    link.FinishDevice();
    EXPECT_LE(link.Received().packets, c.maxPackets);
}

DeviceConfig With(void (*adjust)(DeviceConfig&)) {
    return Config(adjust);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TransferFailure,
    ::testing::Values(
        FailureCase{"RefusedStart",
                    With([](DeviceConfig& c) { c.refuseStart = true; }),
                    {{7, 0}, {1, 0}},
                    0},
        FailureCase{
            "Cancelled", With([](DeviceConfig& c) { c.cancelAt = 5; }), {{7, 0}, {1, 0}}, 5},
        FailureCase{
            "UnknownReply", With([](DeviceConfig& c) { c.unknownAt = 7; }), {{4, 0}, {1, 0}}, 7},
        FailureCase{"UnpluggedMidTransfer",
                    With([](DeviceConfig& c) { c.hangupAt = 20; }),
                    {{4, 0}, {1, 0}},
                    20},
        // A receiver that starts over: resending block 1 under the next number would leave the
        // last blocks unsent, so this ends as a link error rather than a false success.
        FailureCase{"CrcAfterPackets",
                    With([](DeviceConfig& c) { c.crcAgainAt = 10; }),
                    {{4, 0}, {1, 0}},
                    10}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---- the end of the transfer: confirmed by the device, never assumed ----

struct EndCase {
    const char* name;
    DeviceConfig device;
    std::vector<Status> tail; // the last notifications
    bool imageWhole;          // the device holds the whole image afterwards
    flash::EndReason reason;  // why the session says it ended
    flash::EndStep step;
    int byte; // the byte it names; -1 none
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferEnd : public ::testing::TestWithParam<EndCase> {};

constexpr int kEndBlocks = 5;

TEST_P(TransferEnd, EndsAsTheDeviceSays) {
    const EndCase& c = GetParam();
    const Bytes image = MakeImage(kEndBlocks * 1024 - 100);
    CLinkedSession link(c.device, image);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    const std::vector<Status>& s = link.Log().statuses;
    ASSERT_GE(s.size(), c.tail.size());
    EXPECT_EQ(std::vector<Status>(s.end() - c.tail.size(), s.end()), c.tail);
    const bool done = c.tail.back().first == kStatusDone;
    const std::vector<int> codes = link.Log().Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), kStatusDone), done ? 1 : 0);
    const flash::EndCause& end = link.Flash().Ending();
    EXPECT_EQ(int(end.reason), int(c.reason));
    EXPECT_EQ(int(end.step), int(c.step));
    EXPECT_EQ(end.byte, c.byte);
    EXPECT_EQ(end.blocks, kEndBlocks);
    link.Device().Stop(); // a device left waiting cannot tell that the host gave up
    link.FinishDevice();
    EXPECT_EQ(link.Received().image == image, c.imageWhole);
}

DeviceConfig Ending(void (*adjust)(DeviceConfig&)) {
    DeviceConfig c;
    c.opener = Opener::Ack;
    adjust(c);
    return c;
}

using flash::EndReason;
using flash::EndStep;
const std::vector<Status> kDone{{kStatusDone, 100}};
const std::vector<Status> kLinkFailed{{kStatusLinkError, 0}, {kStatusFailed, 0}};
const std::vector<Status> kRefusedFailed{{kStatusRefused, 0}, {kStatusFailed, 0}};

INSTANTIATE_TEST_SUITE_P(
    Faults, TransferEnd,
    ::testing::Values(
        // It asked for the last packet again, so it answers it: its silence is no success.
        EndCase{"LastNakedThenSilent", Ending([](DeviceConfig& c) {
                    c.nakAt = kEndBlocks;
                    c.nakTimes = 1;
                    c.quietAfterNaks = true;
                }),
                kLinkFailed, false, EndReason::NoReply, EndStep::Block, -1},
        // A device that checks the image before it answers is heard.
        EndCase{"LateCanOnTheLast", Ending([](DeviceConfig& c) {
                    c.slowAt = kEndBlocks;
                    c.slowMs = 2500;
                    c.cancelAt = kEndBlocks;
                }),
                kRefusedFailed, false, EndReason::Refused, EndStep::Block, 0x18},
        EndCase{"LateNakOnTheLastGetsItAgain", Ending([](DeviceConfig& c) {
                    c.slowAt = kEndBlocks;
                    c.slowMs = 2500;
                    c.nakAt = kEndBlocks;
                    c.nakTimes = 1;
                }),
                kDone, true, EndReason::Done, EndStep::Eot, -1},
        EndCase{"CanCanToEot",
                Ending([](DeviceConfig& c) { c.eotReply = devsim::EotReply::Cancel; }),
                kRefusedFailed, true, EndReason::Refused, EndStep::Eot, 0x18},
        // One packet ahead after the second ACK: only the answer to EOT shows that the last
        // packet was wanted again. The replies are spaced so that no two arrive in one read.
        EndCase{"DuplicateAckThenTheLastNaked", Ending([](DeviceConfig& c) {
                    c.replyDelayMs = 20;
                    c.doubleAckAt = 2;
                    c.nakAt = kEndBlocks;
                    c.nakTimes = 1;
                }),
                kLinkFailed, false, EndReason::Unexpected, EndStep::Eot, 0x15},
        EndCase{"DuplicateAckAloneIsHarmless", Ending([](DeviceConfig& c) {
                    c.replyDelayMs = 20;
                    c.doubleAckAt = 2;
                }),
                kDone, true, EndReason::Done, EndStep::Eot, -1},
        EndCase{"NakForEver", Ending([](DeviceConfig& c) {
                    c.nakAt = 3;
                    c.nakTimes = INT_MAX;
                }),
                kLinkFailed, false, EndReason::NakLimit, EndStep::Block, 0x15},
        EndCase{"LastNakedFiftyTimesThenSilent", Ending([](DeviceConfig& c) {
                    c.nakAt = kEndBlocks;
                    c.nakTimes = 50;
                    c.quietAfterNaks = true;
                }),
                kLinkFailed, false, EndReason::NakLimit, EndStep::Block, 0x15},
        EndCase{"NakedNineTimesIsStillTaken", Ending([](DeviceConfig& c) {
                    c.nakAt = 3;
                    c.nakTimes = 9;
                }),
                kDone, true, EndReason::Done, EndStep::Eot, -1},
        // The limit is of one packet's NAKs in a row: 45 NAKs of five packets do not add up.
        EndCase{"EveryPacketNakedNineTimesIsTaken", Ending([](DeviceConfig& c) {
                    c.nakEvery = true;
                    c.nakTimes = 9;
                }),
                kDone, true, EndReason::Done, EndStep::Eot, -1},
        // As some XMODEM receivers do.
        EndCase{"FirstEotNakedThenAcked",
                Ending([](DeviceConfig& c) { c.eotReply = devsim::EotReply::NakThenAck; }), kDone,
                true, EndReason::Done, EndStep::Eot, -1},
        EndCase{"EveryEotNaked",
                Ending([](DeviceConfig& c) { c.eotReply = devsim::EotReply::Nak; }), kLinkFailed,
                true, EndReason::Unexpected, EndStep::Eot, 0x15},
        EndCase{"StrayByteAfterEot",
                Ending([](DeviceConfig& c) { c.eotReply = devsim::EotReply::Byte; }), kLinkFailed,
                true, EndReason::Unexpected, EndStep::Eot, 0x55},
        // A device that may never answer EOT.
        EndCase{"EotNeverAnswered",
                Ending([](DeviceConfig& c) { c.eotReply = devsim::EotReply::None; }), kDone, true,
                EndReason::Done, EndStep::Eot, -1},
        // It took the last block and then said nothing more: no confirmation, no success.
        EndCase{"NeitherTheLastBlockNorEotConfirmed",
                Ending([](DeviceConfig& c) { c.silentAt = kEndBlocks; }), kLinkFailed, true,
                EndReason::Unconfirmed, EndStep::Eot, -1},
        // It checks its flash before it answers EOT: its answer is heard.
        EndCase{"LateNakToEot", Ending([](DeviceConfig& c) {
                    c.eotDelayMs = 2500;
                    c.eotReply = devsim::EotReply::Nak;
                }),
                kLinkFailed, true, EndReason::Unexpected, EndStep::Eot, 0x15},
        EndCase{"LateCanToEot", Ending([](DeviceConfig& c) {
                    c.eotDelayMs = 2500;
                    c.eotReply = devsim::EotReply::Cancel;
                }),
                kRefusedFailed, true, EndReason::Refused, EndStep::Eot, 0x18},
        // The ACK confirms, whatever follows it in the same read.
        EndCase{"AckThenCToEot", Ending([](DeviceConfig& c) {
                    c.eotBytes = {0x06, 'C'};
                }),
                kDone, true, EndReason::Done, EndStep::Eot, -1},
        // The common forms of the abort are a refusal, though their last byte is no CAN.
        EndCase{"CanFiveBsFiveToABlock", Ending([](DeviceConfig& c) {
                    c.cancelAt = 3;
                    c.cancelBytes = {0x18, 0x18, 0x18, 0x18, 0x18, 0x08, 0x08, 0x08, 0x08, 0x08};
                }),
                kRefusedFailed, false, EndReason::Refused, EndStep::Block, 0x18},
        EndCase{"CanCrLfToTheLastBlock", Ending([](DeviceConfig& c) {
                    c.cancelAt = kEndBlocks;
                    c.cancelBytes = {0x18, 0x0D, 0x0A};
                }),
                kRefusedFailed, false, EndReason::Refused, EndStep::Block, 0x18},
        EndCase{"CanCanBsToEot", Ending([](DeviceConfig& c) {
                    c.eotBytes = {0x18, 0x18, 0x08};
                }),
                kRefusedFailed, true, EndReason::Refused, EndStep::Eot, 0x18},
        // No reply within the listening: the old cameras' address, but the reply comes with
        // the 'C', or on its own just before it. Never the image at the old address.
        EndCase{"LateVersionReplyWithTheC", Ending([](DeviceConfig& c) {
                    c.opener = Opener::Crc;
                    c.versionWithOpener = true;
                }),
                kLinkFailed, false, EndReason::VersionLate, EndStep::Start, -1},
        // Well past the listening, so that a loaded machine's late last read of it cannot take
        // the reply in time.
        EndCase{"LateVersionReplyThenTheC", Ending([](DeviceConfig& c) {
                    c.opener = Opener::Crc;
                    c.versionDelayMs = 2600;
                }),
                kLinkFailed, false, EndReason::VersionLate, EndStep::Start, -1}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// ---- a camera still listening when the sender gives up is told ----

// After the start command the camera takes the image; a sender that gives up while the line is
// up leaves it waiting mid-transfer unless it says that the transfer is over (CAN CAN).
struct GiveUpCase {
    const char* name;
    DeviceConfig device;
    EndReason reason;
};

void PrintTo(const GiveUpCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferGiveUp : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(TransferGiveUp, TellsTheCameraThatTheTransferIsOver) {
    const GiveUpCase& c = GetParam();
    CLinkedSession link(c.device, MakeImage(20 * 1024));
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    EXPECT_EQ(int(link.Flash().Ending().reason), int(c.reason));
    EXPECT_TRUE(link.Flash().Ending().aborted);
    EXPECT_TRUE(link.Clock().AwaitDeviceTookAll(5000));
    link.StopDevice();
    const devsim::DeviceResult& r = link.Received();
    EXPECT_TRUE(r.hostAborted) << "the camera waits mid-transfer";
    ASSERT_GE(r.received.size(), 2u);
    EXPECT_EQ(Bytes(r.received.end() - 2, r.received.end()), (Bytes{0x18, 0x18}))
        << "the abort, and nothing after it";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TransferGiveUp,
    ::testing::Values(
        GiveUpCase{"AnUnknownByte", With([](DeviceConfig& c) {
                       c.unknownAt = 3;
                       c.unknownByte = 0x86;
                   }),
                   EndReason::Unexpected},
        GiveUpCase{"AnotherUnknownByte", With([](DeviceConfig& c) {
                       c.unknownAt = 3;
                       c.unknownByte = 0xC3;
                   }),
                   EndReason::Unexpected},
        GiveUpCase{"ADebugLine", With([](DeviceConfig& c) {
                       c.unknownAt = 3;
                       const char line[] = "flash: sector 3 ok\r\n";
                       c.unknownBytes.assign(line, line + sizeof line - 1);
                   }),
                   EndReason::Unexpected},
        GiveUpCase{"TenNoiseBytes", With([](DeviceConfig& c) {
                       c.unknownAt = 3;
                       c.unknownBytes = Bytes(10, 0x55);
                   }),
                   EndReason::Unexpected},
        GiveUpCase{"NoReplyInTime", With([](DeviceConfig& c) { c.silentAt = 3; }),
                   EndReason::NoReply},
        GiveUpCase{"ACAfterBlockOne", With([](DeviceConfig& c) { c.crcAgainAt = 3; }),
                   EndReason::Unexpected},
        // Sent to the old cameras' address, then the reply came: the start command has gone out.
        GiveUpCase{"ALateVersionReply", With([](DeviceConfig& c) { c.versionWithOpener = true; }),
                   EndReason::VersionLate}),
    [](const ::testing::TestParamInfo<GiveUpCase>& info) { return info.param.name; });

// Nothing more goes out when the camera ended the transfer itself, or cannot hear it.
TEST(TransferGiveUp, ACameraThatRefusedOrHungUpIsNotWrittenTo) {
    struct Case {
        const char* name;
        DeviceConfig device;
    } cases[] = {
        {"it refused the start command", With([](DeviceConfig& c) { c.refuseStart = true; })},
        {"it cancelled", With([](DeviceConfig& c) { c.cancelAt = 3; })},
        {"it hung up", With([](DeviceConfig& c) { c.hangupAt = 3; })},
    };
    for (const Case& c : cases) {
        CLinkedSession link(c.device, MakeImage(20 * 1024));
        ASSERT_TRUE(link.Connect());
        link.RunUpdate();
        EXPECT_FALSE(link.Flash().Ending().aborted) << c.name;
    }
    // The refusing camera still reads: it heard the query and the start command, nothing more.
    CLinkedSession link(cases[0].device, MakeImage(20 * 1024));
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    EXPECT_TRUE(link.Clock().AwaitDeviceTookAll(5000));
    link.StopDevice();
    EXPECT_EQ(link.Received().received.size(), 6u + 15u);
}

// ---- a camera that repeats its reply to the version query ----

// A camera that retries sends its reply again, or twice in one write; after the start command at
// the new address those frames are no answer to it, and the 'C' that follows them is.
TEST(TransferRepeatedReply, IsNoAnswerToTheStartCommand) {
    const Bytes reply = {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F};
    struct Case {
        const char* name;
        DeviceConfig device;
    } cases[] = {
        {"twice, 100 ms apart", With([](DeviceConfig& c) { c.versionReplies = 2; })},
        {"three times, 100 ms apart", With([](DeviceConfig& c) { c.versionReplies = 3; })},
        {"twice in one write",
         [&reply] {
             DeviceConfig c;
             c.versionReply = reply;
             c.versionReply.insert(c.versionReply.end(), reply.begin(), reply.end());
             return c;
         }()},
    };
    for (const Case& c : cases) {
        const Bytes image = MakeImage(20 * 1024);
        CLinkedSession link(c.device, image);
        ASSERT_TRUE(link.Connect());
        link.RunUpdate();
        EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100})) << c.name;
        EXPECT_EQ(int(link.Flash().Ending().reason), int(EndReason::Done)) << c.name;
        link.FinishDevice();
        EXPECT_EQ(link.Received().address, 0x1000u) << c.name;
        EXPECT_TRUE(link.Received().image == image) << c.name;
    }
}

// EOT's ACK alone confirms, however late within the reply limit, when the last block went
// unanswered.
TEST(TransferEnd, ALateAckToEotConfirmsAnUnansweredLastBlock) {
    CLinkedSession link(Ending([](DeviceConfig& c) {
                            c.silentAt = kEndBlocks;
                            c.eotDelayMs = 3000;
                            c.eotBytes = {0x06};
                        }),
                        MakeImage(kEndBlocks * 1024));
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
    EXPECT_EQ(int(link.Flash().Ending().reason), int(EndReason::Done));
}

// Whatever position a read ends at inside an abort sequence, it is a refusal.
TEST(TransferEnd, AnAbortSplitAtAnyByteIsARefusal) {
    const Bytes sequences[] = {{0x18, 0x18, 0x18, 0x18, 0x18, 0x08, 0x08, 0x08, 0x08, 0x08},
                               {0x18, 0x0D, 0x0A},
                               {0x18, 0x18}};
    for (const Bytes& sequence : sequences)
        for (size_t cut = 1; cut < sequence.size(); ++cut) {
            DeviceConfig c = Ending([](DeviceConfig&) {});
            c.cancelAt = 2;
            c.cancelBytes = sequence;
            c.cancelSplit = cut;
            c.splitGapMs = 30;
            CLinkedSession link(c, MakeImage(kEndBlocks * 1024));
            ASSERT_TRUE(link.Connect());
            link.RunUpdate();
            const std::vector<Status>& s = link.Log().statuses;
            ASSERT_GE(s.size(), 2u);
            EXPECT_EQ(std::vector<Status>(s.end() - 2, s.end()), kRefusedFailed)
                << sequence.size() << " bytes cut after " << cut;
            EXPECT_EQ(int(link.Flash().Ending().reason), int(EndReason::Refused));
            link.Device().Stop();
        }
}

TEST(TransferEnd, TheSamePacketIsSentTenTimesAtMost) {
    CLinkedSession link(Ending([](DeviceConfig& c) {
                            c.nakAt = 3;
                            c.nakTimes = INT_MAX;
                        }),
                        MakeImage(kEndBlocks * 1024));
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    EXPECT_EQ(link.Flash().Ending().block, 3);
    EXPECT_EQ(link.Flash().Ending().count, protocol::kNakLimit);
    link.FinishDevice(); // the sender's abort ends the device's side too
    const Bytes& numbers = link.Received().blockNumbers;
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 3), protocol::kNakLimit);
    EXPECT_TRUE(link.Received().hostAborted);
}

TEST(TransferTimeouts, ASilentDeviceIsALinkErrorAfterTenSeconds) {
    CLinkedSession link(Config([](DeviceConfig& c) { c.silentAt = 3; }), MakeImage(20 * 1024));
    link.UseSystemClock(); // the reply limit's real ten seconds
    ASSERT_TRUE(link.Connect());
    std::chrono::steady_clock::time_point failedAt;
    link.Log().hook = [&](int code, unsigned) {
        if (code == kStatusLinkError) failedAt = std::chrono::steady_clock::now();
    };
    const auto start = std::chrono::steady_clock::now();
    link.RunUpdate();
    EXPECT_EQ(std::vector<Status>(link.Log().statuses.end() - 2, link.Log().statuses.end()),
              (std::vector<Status>{{4, 0}, {1, 0}}));
    const double waited = std::chrono::duration<double>(failedAt - start).count();
    EXPECT_GT(waited, 10.0);
    EXPECT_LT(waited, 12.0);
}

TEST(TransferTimeouts, EotsAnswerIsHeardForTheWholeReplyLimit) {
    // A refusal 8 s after the EOTs still counts; silence costs the limit once, then the ACK of
    // the last block stands.
    struct Case {
        const char* name;
        void (*adjust)(DeviceConfig&);
        Status last;
        double atLeast, below; // seconds from the start to the outcome
    };
    const Case cases[] = {
        {"refused after 8 s",
         [](DeviceConfig& c) {
             c.eotDelayMs = 8000;
             c.eotReply = devsim::EotReply::Cancel;
         },
         {kStatusFailed, 0},
         8.0,
         10.0},
        {"never answered",
         [](DeviceConfig& c) { c.eotReply = devsim::EotReply::None; },
         {kStatusDone, 100},
         10.0,
         12.0},
    };
    for (const Case& c : cases) {
        CLinkedSession link(Config(c.adjust), MakeImage(3 * 1024));
        ASSERT_TRUE(link.Connect());
        // On the session's clock: the device's own 8 s pass in real time, its silence does not.
        const int64_t start = link.Clock().Now();
        link.RunUpdate();
        const double took = double(link.Clock().Now() - start) / 1000.0;
        EXPECT_EQ(link.Log().statuses.back(), c.last) << c.name;
        EXPECT_GE(took, c.atLeast) << c.name;
        EXPECT_LT(took, c.below) << c.name;
        link.Device().Stop();
    }
}

TEST(TransferEot, NoEotWrittenIsALinkErrorNotSuccess) {
    // The device hangs up on the last packet; the progress notification for that packet holds
    // the worker until the line is gone, so every EOT write fails.
    CLinkedSession link(Config([](DeviceConfig& c) {
                            c.opener = Opener::Ack;
                            c.hangupAt = 3;
                        }),
                        MakeImage(3 * 1024));
    ASSERT_TRUE(link.Connect());
    link.Log().hook = [&](int code, unsigned value) {
        if (code != kStatusProgress || value != 3) return;
        for (int i = 0; i < 500 && link.Device().IsLineOpen(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    link.RunUpdate();
    EXPECT_TRUE(link.Received().hungUp);
    EXPECT_EQ(std::vector<Status>(link.Log().statuses.end() - 2, link.Log().statuses.end()),
              (std::vector<Status>{{4, 0}, {1, 0}}));
}

TEST(TransferFile, AnImageThatCannotBeOpenedIsAFileReadErrorThenFailed) {
    // Handshake with a silent device never touches the file; the transfer then cannot open it.
    CLinkedSession link(
        Config([](DeviceConfig& c) { c.versionMode = devsim::VersionMode::Silent; }),
        MakeImage(100));
    ASSERT_TRUE(link.Connect());
    link.Flash().SetImagePath("/nonexistent/TolmUpdate.bin");
    link.RunUpdate();
    EXPECT_EQ(link.Log().statuses, (std::vector<Status>{{5, 0}, {1, 0}}));
    EXPECT_EQ(FlashTestAccess::IsLinkOpen(link.Flash()), 0);
}

TEST(TransferFile, AnImageCutShortMidTransferIsSentAsItWasAtTheStart) {
    // 20 blocks, step 1: the file loses its tail after block 5; the camera still gets all 20.
    const Bytes image = MakeImage(20 * 1024);
    CLinkedSession link(Config([](DeviceConfig& c) { c.opener = Opener::Ack; }), image);
    ASSERT_TRUE(link.Connect());
    link.Log().hook = [&](int code, unsigned value) {
        if (code == kStatusProgress && value == 5) {
            ASSERT_EQ(truncate(link.ImagePath().c_str(), 5 * 1024), 0);
        }
    };
    link.RunUpdate();
    link.FinishDevice();
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
    EXPECT_EQ(link.Log().Values(kStatusProgress), Range(1, 20));
    EXPECT_EQ(link.Received().size, image.size());
    EXPECT_TRUE(link.Received().image == image);
}

// The camera gets the file as it was when the update began, whatever happens to it meanwhile:
// cut inside its last block, or rewritten at the same size with its time stamp put back.
TEST(TransferFile, TheImageSentIsTheFileAsItWasAtTheStart) {
    struct Case {
        const char* name;
        void (*change)(const std::string& path);
    };
    const Case cases[] = {
        {"cut inside the last block",
         [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 9 * 1024 + 10), 0); }},
        {"blocks 1 and 9 rewritten, time stamp restored",
         [](const std::string& path) {
             struct stat before {};
             ASSERT_EQ(stat(path.c_str(), &before), 0);
             const int fd = open(path.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             const Bytes other(1024, 0xA5);
             EXPECT_EQ(pwrite(fd, other.data(), other.size(), 0), 1024);
             EXPECT_EQ(pwrite(fd, other.data(), other.size(), 8 * 1024), 1024);
             close(fd);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        const Bytes image = MakeImage(9 * 1024 + 700);
        CLinkedSession link(Config([](DeviceConfig& d) { d.opener = Opener::Ack; }), image);
        ASSERT_TRUE(link.Connect());
        link.Log().hook = [&](int code, unsigned) {
            if (code == kStatusVersion) c.change(link.ImagePath());
        };
        link.RunUpdate();
        link.FinishDevice();
        EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100})) << c.name;
        EXPECT_EQ(link.Received().size, image.size()) << c.name;
        EXPECT_TRUE(link.Received().image == image) << c.name;
        // The version line shows the image being sent, not what the file became.
        ASSERT_EQ(link.Log().versions.size(), 1u) << c.name;
        EXPECT_EQ(link.Log().versions[0].databaseVersion, 20u) << c.name;
    }
}

TEST(TransferRepeat, ASecondUpdateOnTheSameSessionWorks) {
    const Bytes image = MakeImage(5 * 1024);
    CLinkedSession link(Config(), image);
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    ASSERT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
    // The transfer closed the port; the next update opens it again.
    link.Log().statuses.clear();
    ASSERT_TRUE(link.Connect());
    link.RunUpdate();
    link.FinishDevice();
    EXPECT_EQ(link.Log().statuses.back(), (Status{kStatusDone, 100}));
    EXPECT_TRUE(link.Received().image == image);
}

} // namespace
