// Command frames, the reply scanner, CRC-16/XMODEM and the data packet layout.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/flash.h"
#include "engine/protocol.h"
#include "engine_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(CommandFrames, VersionQueryIsTheFixedSixBytes) {
    uint8_t buf[16] = {};
    ASSERT_EQ(protocol::BuildVersionQuery(buf), 6);
    EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{0x24, 0x56, 0x00, 0x56, 0x3F, 0x3F}));
}

// The nine payload bytes are address and size, each with its low byte first, then 0x02. Size
// 1389600 is 0x153420 and goes out as 20 34 15 00. For address 0x1000 the check byte is 0x44 +
// 0x09 + 0x10 + 0x20 + 0x34 + 0x15 + 0x02 = 0xC8.
TEST(CommandFrames, StartCommandCarriesAddressSizeAndCheckByte) {
    struct Case {
        uint32_t address, size;
        Bytes expected;
    } cases[] = {
        {0x1000,
         1389600,
         {0x24, 0x44, 0x09, 0x00, 0x10, 0x00, 0x00, 0x20, 0x34, 0x15, 0x00, 0x02, 0xC8, 0x3F,
          0x3F}},
        {0x1B0000,
         1389600,
         {0x24, 0x44, 0x09, 0x00, 0x00, 0x1B, 0x00, 0x20, 0x34, 0x15, 0x00, 0x02, 0xD3, 0x3F,
          0x3F}},
        // The check byte wraps modulo 256.
        {0xFFFFFFFF,
         0xFFFFFFFF,
         {0x24, 0x44, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x47, 0x3F,
          0x3F}},
    };
    for (const Case& c : cases) {
        uint8_t buf[16] = {};
        ASSERT_EQ(protocol::BuildStartCommand(buf, c.address, c.size), 15);
        EXPECT_EQ(Bytes(buf, buf + 15), c.expected) << std::hex << c.address;
    }
}

// Feeds a batch to a fresh scanner and returns the frames it hands over.
std::vector<Bytes> Scan(const Bytes& batch) {
    protocol::CReplyScanner scanner;
    std::vector<Bytes> found;
    for (uint8_t b : batch) {
        // One byte can complete more than one frame, so Push returns a count and the frames are
        // fetched by index. They are copied out before the next byte goes in, so the result does
        // not depend on how long the scanner keeps them.
        const int frames = scanner.Push(b);
        for (int i = 0; i < frames; ++i)
            found.emplace_back(scanner.Frame(i), scanner.Frame(i) + scanner.Length(i));
    }
    return found;
}

// Version 2.5 with capacity code 1; the check byte is 0x56 + 3 + 2 + 5 + 1 = 0x61.
const Bytes kReply = {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F};

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A frame counts when its length byte, check byte and both end bytes agree. In the tricky frame
// the inner '$' is followed by 0x3F as its length byte, too long for a frame, so the outer frame
// alone is reported.
TEST(ReplyScanner, FindsFramesByItsRules) {
    Bytes badCheck = kReply;
    badCheck[6] = 0x62;
    // Payload bytes that look like start and end bytes: '$' 'X' 3 '$' '?' '?' check '?' '?'.
    const Bytes tricky = {
        0x24, 0x58, 0x03, 0x24, 0x3F, 0x3F, uint8_t(0x58 + 3 + 0x24 + 0x3F + 0x3F), 0x3F, 0x3F};
    // Correct in all but its length: ten payload bytes make 16 in total, one more than the 15 of
    // the start command. Its check byte and end are right, so a rejection can come from the length
    // alone.
    Bytes len10 = {0x24, 0x56, 0x0A};
    for (int i = 0; i < 10; ++i)
        len10.push_back(0x00);
    len10.push_back(0x60); // check byte: 0x56 + 0x0A
    len10.push_back(0x3F);
    len10.push_back(0x3F);
    const Bytes empty = {0x24, 0x51, 0x00, 0x51, 0x3F, 0x3F};
    struct Case {
        const char* name;
        Bytes batch;
        std::vector<Bytes> expected;
    } cases[] = {
        {"a valid reply", kReply, {kReply}},
        {"leading bytes are skipped", Join({{0x41, 0x42}, kReply}), {kReply}},
        {"a wrong check byte drops the frame, the next is found",
         Join({badCheck, kReply}),
         {kReply}},
        {"two frames back to back", Join({kReply, empty}), {kReply, empty}},
        {"start and end bytes inside the payload", tricky, {tricky}},
        {"a length byte of 10 is never recognised", len10, {}},
        {"the frame after a dropped one is found", Join({len10, kReply}), {kReply}},
        {"a frame cut short does not hide the next",
         Join({Bytes(len10.begin(), len10.begin() + 15), kReply}),
         {kReply}},
        {"payload length 0 completes at its sixth byte", empty, {empty}},
        {"a '$' inside a collection begins a frame of its own", Join({{0x24}, kReply}), {kReply}},
        {"a wrong end drops the frame at its length",
         Join({{0x24, 0x56, 0x00, 0x56, 0x3F, 0x00}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kReply}),
         {kReply}},
        {"an incomplete frame is not handed over", Bytes(kReply.begin(), kReply.end() - 1), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Scan(c.batch), c.expected) << c.name;
}

// What a camera may say before it answers: a '$' never hides the reply that follows it.
TEST(ReplyScanner, FindsTheReplyAfterAnyJunk) {
    const auto text = [](const char* t) { return Bytes(t, t + std::strlen(t)); };
    // A frame whose payload ends with the reply: both are frames, the longer one first.
    Bytes holding = {0x24, 0xD6, 0x06};
    // The payload is the reply without its check byte and end, and those six bytes sum to 0x85. As
    // 0xD6 + 6 + 0x85 = 0x161 wraps to 0x61, the reply's last three bytes close both frames, and a
    // single Push has to return 2.
    holding.insert(holding.end(), kReply.begin(), kReply.begin() + 6);
    holding.push_back(kReply[6]); // its check byte is the reply's: 0xD6 + 6 + 0x85
    holding.push_back(0x3F);
    holding.push_back(0x3F);
    struct Case {
        const char* name;
        Bytes junk;
        std::vector<Bytes> expected;
    } cases[] = {
        {"a stray '$'", {0x24}, {kReply}},
        {"two of them", {0x24, 0x24}, {kReply}},
        {"a boot prompt", text("boot$ "), {kReply}},
        {"a log line", text("[0.512] cost $17.50, $V2\r\n"), {kReply}},
        {"a GPS sentence", text("$GNTXT*5E\r\n"), {kReply}},
        {"a frame that waits for more bytes", {0x24, 0x56, 0x09}, {kReply}},
        {"a frame cut before its end", {0x24, 0x56, 0x00, 0x56, 0x3F}, {kReply}},
        {"the reply's first bytes", Bytes(kReply.begin(), kReply.begin() + 5), {kReply}},
        {"a frame that holds the reply",
         Bytes(holding.begin(), holding.begin() + 3),
         {holding, kReply}},
    };
    // The reply is appended to each junk, so it may also be taken as the rest of a frame the junk
    // began. After the reply's own first five bytes, the earlier '$' gets the payload 02 05 24 and
    // needs check byte 0x84, but 0x56 comes: that frame falls and the real one must survive.
    for (const Case& c : cases)
        EXPECT_EQ(Scan(Join({c.junk, kReply})), c.expected) << c.name;
}

// 0x31C3 is the well-known check value of this CRC for the digits 1 to 9; it starts from 0 and
// reflects no bits.
TEST(Crc16, IsXmodem) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(CFLASH::Crc16(digits, 9), 0x31C3);
    // Shows the polynomial itself: 0x01 enters as 0x0100, seven shifts make it 0x8000, and the
    // eighth shifts that bit out and leaves 0x1021.
    const uint8_t one[] = {0x01};
    EXPECT_EQ(CFLASH::Crc16(one, 1), 0x1021);
    // No bytes leave the start value 0, and a negative length counts as none.
    EXPECT_EQ(CFLASH::Crc16(digits, 0), 0);
    EXPECT_EQ(CFLASH::Crc16(digits, -5), 0);
    // Against a bitwise reference over a long buffer.
    std::vector<uint8_t> data(4096);
    // The i >> 8 term makes each run of 256 bytes differ from the one before, which i * 7 alone
    // would repeat.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + (i >> 8));
    uint16_t ref = 0;
    for (uint8_t b : data) {
        // The byte enters at the top because bits leave from bit 15; the cast in the inner loop
        // cuts the int result of the shift back to 16 bits.
        ref ^= uint16_t(b << 8);
        for (int k = 0; k < 8; ++k)
            ref = uint16_t(ref & 0x8000 ? (ref << 1) ^ 0x1021 : ref << 1);
    }
    EXPECT_EQ(CFLASH::Crc16(data.data(), int(data.size())), ref);
}

// The 1029 bytes are lead byte, number, complement (255 minus the number), 1024 block bytes and
// two CRC bytes, high byte first. The CRC covers the block alone, so it is computed once and holds
// for all three numbers.
TEST(DataPacket, HasLeadByteNumberComplementBlockAndCrc) {
    uint8_t block[1024];
    for (int i = 0; i < 1024; ++i)
        block[i] = uint8_t(i);
    const uint16_t crc = CFLASH::Crc16(block, 1024);
    struct Case {
        uint8_t number, complement;
    } cases[] = {{1, 254}, {255, 0}, {0, 255}};
    for (const Case& c : cases) {
        uint8_t packet[1029] = {};
        ASSERT_EQ(protocol::BuildDataPacket(packet, protocol::TransferParams{}, c.number, block),
                  1029);
        EXPECT_EQ(packet[0], 0x02);
        EXPECT_EQ(packet[1], c.number);
        EXPECT_EQ(packet[2], c.complement);
        EXPECT_EQ(Bytes(packet + 3, packet + 1027), Bytes(block, block + 1024));
        EXPECT_EQ(packet[1027], crc >> 8);
        EXPECT_EQ(packet[1028], crc & 0xFF);
    }
}

TEST(DataPacket, TheSessionBuildsItInItsFrameBufferAndAdvancesTheNumber) {
    CFLASH flash;
    uint8_t block[1024];
    for (int i = 0; i < 1024; ++i)
        block[i] = uint8_t(255 - i);
    uint8_t expected[1029];
    // Running to 258 takes the one-byte number past its wrap: after 255 the next packet is
    // numbered 0. The number is read before the call because building a packet in the session
    // advances it.
    for (int number = 0; number < 258; ++number) {
        ASSERT_EQ(FlashTestAccess::BlockNumber(flash), uint8_t(number));
        ASSERT_EQ(flash.BuildDataPacket(block, 1024), 1029);
        // The stateless builder gives the reference packet; it takes the number as an argument,
        // while the session supplies its own.
        protocol::BuildDataPacket(expected, protocol::TransferParams{}, uint8_t(number), block);
        const uint8_t* frame = FlashTestAccess::FrameBuffer(flash);
        ASSERT_EQ(Bytes(frame, frame + 1029), Bytes(expected, expected + 1029)) << number;
    }
    // 258 packets from 0 leave the number at 2.
    EXPECT_EQ(FlashTestAccess::BlockNumber(flash), uint8_t(258));
}

// In the accepted rows the packet is five bytes larger than the block: lead byte, number,
// complement and two CRC bytes. A block above 1024 or below 1 is refused even when the sum is
// right, as is 1028 for a block of 1024.
TEST(DataPacket, TransferParametersMustFitTheBuffers) {
    struct Case {
        protocol::TransferParams params;
        int valid;
    } cases[] = {
        {{0x02, 1024, 1029}, 1}, {{0x01, 128, 133}, 1}, {{0x02, 1, 6}, 1},  {{0x02, 1025, 1030}, 0},
        {{0x02, 1024, 1028}, 0}, {{0x02, 0, 5}, 0},     {{0x02, -1, 4}, 0},
    };
    for (const Case& c : cases) {
        // A fresh session per row keeps parameters accepted earlier from influencing the next
        // answer.
        CFLASH flash;
        EXPECT_EQ(protocol::IsValid(c.params), c.valid) << c.params.blockSize;
        EXPECT_EQ(flash.SetTransferParams(c.params), c.valid) << c.params.blockSize;
    }
}

TEST(Session, StartsIdleWithZeroedBuffers) {
    CFLASH flash;
    EXPECT_EQ(FlashTestAccess::IsLinkOpen(flash), 0);
    EXPECT_TRUE(FlashTestAccess::ImagePath(flash).empty());
    EXPECT_EQ(FlashTestAccess::IsImageOpen(flash), 0);
    EXPECT_EQ(flash.IsRunning(), 0);
    const uint8_t* block = FlashTestAccess::BlockBuffer(flash);
    EXPECT_EQ(Bytes(block, block + 1024), Bytes(1024, 0));
    const uint8_t* frame = FlashTestAccess::FrameBuffer(flash);
    EXPECT_EQ(Bytes(frame, frame + 1029), Bytes(1029, 0));
}

// ---- what one read from the device says, whatever its last byte ----

TEST(ReplyReads, ARefusalIsSeenWhereverTheReadEnds) {
    // CAN is 0x18; the abort may be a run of them with backspaces, CANs alone, or one CAN with a
    // line end.
    const Bytes aborts[] = {{0x18, 0x18, 0x18, 0x18, 0x18, 0x08, 0x08, 0x08, 0x08, 0x08},
                            {0x18, 0x0D, 0x0A},
                            {0x18, 0x18},
                            {0x18}};
    for (const Bytes& abort : aborts)
        for (size_t cut = 1; cut <= abort.size(); ++cut) {
            // The first read of a split abort already refuses, and so does the whole one after
            // line noise or an ACK.
            EXPECT_EQ(protocol::HoldsRefusal(abort.data(), uint32_t(cut)), 1)
                << abort.size() << " bytes, read ends after " << cut;
            // An ACK in front must not hide the refusal behind it.
            Bytes noisy = {0x41, 0x06};
            noisy.insert(noisy.end(), abort.begin(), abort.begin() + long(cut));
            EXPECT_EQ(protocol::HoldsRefusal(noisy.data(), uint32_t(noisy.size())), 1);
        }
    // Two CANs in a row refuse whatever follows. A single one refuses when the read ends there or
    // when just a line end comes after it, so 18 0D refuses but 18 0D 43 does not.
    struct Case {
        Bytes read;
        int refusal;
    } cases[] = {
        {{0x18, 0x06}, 0},       // a lone CAN before the ACK that counts: line noise
        {{0x18, 0x41}, 0},       // a CAN followed by something else: not the abort
        {{0x18, 0x0D, 0x43}, 0}, //
        {{0x06}, 0},
        {{0x15, 0x18, 0x0A}, 1},
        {{0x06, 0x18, 0x18, 0x06}, 1},
        {{}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(protocol::HoldsRefusal(c.read.data(), uint32_t(c.read.size())), c.refusal)
            << ::testing::PrintToString(c.read);
}

TEST(ReplyReads, AnAckIsFoundAnywhereAndTheQueryIsKnownAsAnEcho) {
    const Bytes ackThenC = {0x06, 'C'};
    EXPECT_EQ(protocol::Holds(ackThenC.data(), 2, protocol::kACK), 1);
    EXPECT_EQ(protocol::Holds(ackThenC.data() + 1, 1, protocol::kACK), 0);
    uint8_t query[6];
    protocol::BuildVersionQuery(query);
    EXPECT_EQ(protocol::IsVersionQuery(query, 6), 1);
    // Reply and query share their first two bytes. Passing length 6 as well shows that the
    // contents are compared and not just the size.
    const uint8_t reply[] = {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F};
    EXPECT_EQ(protocol::IsVersionQuery(reply, 9), 0);
    EXPECT_EQ(protocol::IsVersionQuery(reply, 6), 0);
}

TEST(ReplyScanner, PendingCountsTheFrameBeingCollected) {
    protocol::CReplyScanner scanner;
    const uint8_t reply[] = {0x24, 0x56, 0x03, 0x02, 0x05, 0x01, 0x61, 0x3F, 0x3F};
    EXPECT_EQ(scanner.Pending(), 0);
    EXPECT_EQ(scanner.Push('x'), 0);
    EXPECT_EQ(scanner.Pending(), 0);
    // Eight of the nine bytes are pushed, so the frame stays open throughout the loop.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(scanner.Push(reply[i]), 0);
        EXPECT_EQ(scanner.Pending(), i + 1);
        EXPECT_EQ(scanner.Awaits(protocol::kCmdVersion), 1) << i;
        // After the '$' alone the command is still unknown, so either command may be coming; the
        // second byte, 0x56, rules out the start command.
        EXPECT_EQ(scanner.Awaits(protocol::kCmdStart), i == 0 ? 1 : 0) << i;
    }
    EXPECT_EQ(scanner.Push(reply[8]), 1);
    // A completed frame is no longer pending, so nothing is awaited until another '$' arrives.
    EXPECT_EQ(scanner.Pending(), 0);
    EXPECT_EQ(scanner.Awaits(protocol::kCmdVersion), 0);
    // A '$' that cannot begin a frame (its length byte says 16 bytes or more) holds nothing.
    for (uint8_t b : {0x24, 0x56, 0x0A})
        scanner.Push(b);
    EXPECT_EQ(scanner.Pending(), 0);
    EXPECT_EQ(scanner.Awaits(protocol::kCmdVersion), 0);
}

// Each limit is 0x1000 below a power of two, for example 0x400000 - 0x1000 = 0x3FF000. An unknown
// code gives 0, so any image that has bytes is over the limit.
TEST(Session, CapacityCodesHaveTheirLimits) {
    EXPECT_EQ(protocol::CapacityLimit(1), 0x3FF000u);
    EXPECT_EQ(protocol::CapacityLimit(2), 0x7FF000u);
    EXPECT_EQ(protocol::CapacityLimit(3), 0xFFF000u);
    for (int code : {0, 4, 7, 0x3F, 255})
        EXPECT_EQ(protocol::CapacityLimit(uint8_t(code)), 0u) << code;
}

} // namespace
