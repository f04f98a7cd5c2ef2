// The simulated dash camera's device model: the camera's side of the update protocol, its
// faults and what it counted, on a CSimLine; and the CSimDevice that owns both.
#include "tools/devsim/sim_device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "tools/devsim/sim_line.h"

namespace devsim {
namespace {

using Clock = CSimLine::Clock;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kCrcRequest = 'C';
constexpr uint8_t kFrameStart = '$';
constexpr uint8_t kFrameEnd = '?';
constexpr uint8_t kCmdVersion = 'V';
constexpr uint8_t kCmdStart = 'D';
constexpr size_t kFrameOverhead = 6;  // '$', command, length, check byte, '?', '?'
constexpr size_t kStartPayload = 9;   // address, size, the byte 2
constexpr size_t kVersionPayload = 3; // major, minor, capacity
constexpr size_t kBlockSize = 1024;
constexpr size_t kShortBlockSize = 128; // plain XMODEM's SOH blocks
constexpr size_t kPacketOverhead = 5;   // lead byte, block number, complement, two CRC bytes
constexpr uint16_t kCrcPoly = 0x1021;
constexpr int kMaxEot = 4;           // the host writes EOT at most this often
constexpr int kEotQuietMs = 500;     // after an EOT, a host this quiet has written its last
constexpr int kByteGapMs = 1000;     // a packet whose bytes pause this long is cut short
constexpr int kCrcRepeatMs = 1000;   // plain XMODEM: 'C' again until the sender begins
constexpr int kRepeatGapMs = 100;    // between repeated version replies
constexpr int kPollSliceMs = 20;     // how often waits look at stop and hang-up requests
constexpr unsigned kStallAckMs = 11; // one 1029-byte packet at 921600 baud, 10 bits a byte
constexpr int kDrainMs = 1000;       // the sender's time to read the ACK on its EOT
constexpr uint8_t kNoiseFirst = 'A'; // junk made of letters holds no '$'
constexpr int kNoiseSpan = 26;

// The device checks every packet; a table keeps that cheap next to the sender's own cost.
struct CrcTable {
    uint16_t entry[256];
    CrcTable() {
        for (unsigned i = 0; i < 256; ++i) {
            uint16_t crc = static_cast<uint16_t>(i << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ kCrcPoly : crc << 1);
            entry[i] = crc;
        }
    }
};

uint16_t Crc16Xmodem(const uint8_t* data, size_t length) {
    static const CrcTable table;
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table.entry[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint32_t ReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    const bool written =
        bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return (std::fclose(file) == 0 && written) ? 1 : 0;
}

// Collects one command frame from its '$' on; only the length byte tells where it ends.
class CFrameCollector {
  public:
    enum State { Collecting, Complete, Broken };

    // false: the byte lies outside any frame.
    bool Push(uint8_t b) {
        if (m_bytes.empty() && b != kFrameStart) return false;
        m_bytes.push_back(b);
        return true;
    }
    State Current() const {
        if (m_bytes.size() < 3) return Collecting;
        const size_t length = m_bytes[2] + kFrameOverhead;
        if (m_bytes.size() < length) return Collecting;
        const bool closed = m_bytes[length - 2] == kFrameEnd && m_bytes[length - 1] == kFrameEnd;
        return closed ? Complete : Broken;
    }
    Bytes Take() { return std::exchange(m_bytes, Bytes{}); }

  private:
    Bytes m_bytes;
};

bool CheckByteOk(const Bytes& frame) {
    uint8_t sum = 0;
    for (size_t i = 1; i + 3 < frame.size(); ++i)
        sum = uint8_t(sum + frame[i]);
    return frame.size() >= kFrameOverhead && sum == frame[frame.size() - 3];
}

Bytes BuildVersionReply(const DeviceConfig& c) {
    const uint8_t check = uint8_t(kCmdVersion + kVersionPayload + c.major + c.minor + c.capacity);
    return {kFrameStart, kCmdVersion, uint8_t(kVersionPayload), c.major, c.minor, c.capacity, check,
            kFrameEnd,   kFrameEnd};
}

// What CSimDevice::Quiet tells another thread.
struct QuietState {
    mutable std::mutex lock;
    bool quiet = false;
    uint64_t taken = 0, given = 0;

    void Set(bool now, uint64_t takenNow, uint64_t givenNow) {
        std::lock_guard<std::mutex> hold(lock);
        quiet = now;
        taken = takenNow;
        given = givenNow;
    }
};

struct Flags {
    const std::atomic<bool>* stop;    // the caller's
    const std::atomic<bool>* stopAll; // the device's own Stop()
    std::atomic<bool>* hangUp;        // HangUp() from another thread
    QuietState* quiet;
    std::atomic<bool>* deaf; // reads nothing more
};

// One update, from the device's side.
class CSession {
  public:
    CSession(CSimLine& line, const DeviceConfig& config, DeviceResult& result, Flags flags,
             unsigned idleMs)
        : m_line(line), m_config(config), m_result(result), m_flags(flags), m_idleMs(idleMs),
          m_naksLeft(config.nakTimes) {}

    int Run() {
        m_result = DeviceResult{};
        m_flags.quiet->Set(false, 0, 0);
        *m_flags.deaf = false;
        const int result = Serve();
        // The update is over: nothing more comes from this device until the next one.
        m_flags.quiet->Set(true, m_result.received.size(), m_given);
        return result;
    }

  private:
    enum class Got { Byte, Quiet, End }; // End: stop, idle, or the line is gone
    enum class Start { Accepted, Refused, Ended };
    enum class Rest { Whole, Short, End };

    int Serve() {
        if (m_config.plainXmodem) return ServePlain();
        if (AwaitStart() != Start::Accepted) return 0;
        return ServeTransfer();
    }

    bool StopRequested() const { return *m_flags.stop || *m_flags.stopAll; }

    void CloseLine() {
        m_line.Close();
        m_result.hungUp = true;
    }

    // The next host byte, waiting at most limitMs (negative: only the idle limit counts).
    Got Next(uint8_t& b, int limitMs) {
        if (!StopRequested() && !m_flags.hangUp->load() && m_line.TakeBuffered(b)) {
            m_result.received.push_back(b);
            return Got::Byte;
        }
        const Clock::time_point begin = Clock::now();
        // Waiting for the host alone: nothing comes from here until it writes.
        if (limitMs < 0) m_flags.quiet->Set(true, m_result.received.size(), m_given);
        const Got got = Wait(b, limitMs, begin);
        if (limitMs < 0) m_flags.quiet->Set(false, 0, 0);
        return got;
    }
    Got Wait(uint8_t& b, int limitMs, Clock::time_point begin) {
        for (;;) {
            if (StopRequested()) return Got::End;
            if (m_flags.hangUp->exchange(false)) {
                CloseLine();
                return Got::End;
            }
            int slice = kPollSliceMs;
            if (limitMs >= 0) {
                const int left = limitMs - ElapsedMs(begin);
                if (left <= 0) return Got::Quiet;
                slice = std::min(slice, left);
            }
            if (m_idleMs > 0 && m_begun) {
                const int left = int(m_idleMs) - ElapsedMs(m_lastByte);
                if (left <= 0) return Got::End;
                slice = std::min(slice, left);
            }
            const int rc = m_line.ReadByte(b, slice);
            if (rc < 0) {
                m_result.hungUp = true;
                return Got::End;
            }
            if (rc > 0) {
                // Only once the host speaks again is what it left unread stale; dropping it any
                // earlier could take a last answer it is about to read.
                if (!m_begun) m_line.DropStaleReplies();
                m_begun = true;
                m_lastByte = Clock::now();
                m_result.received.push_back(b);
                return Got::Byte;
            }
        }
    }
    void Unread() {
        m_line.Unread();
        m_result.received.pop_back();
    }
    static int ElapsedMs(Clock::time_point since) {
        return int(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
    }

    bool SleepMs(unsigned ms) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until) {
            if (StopRequested()) return false;
            const auto left = until - Clock::now();
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(kPollSliceMs)));
        }
        return true;
    }

    bool Send(const Bytes& bytes) {
        m_line.PaceTx(bytes.size());
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = m_line.WriteSome(bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                m_result.hungUp = true;
                return false;
            }
            if (n == 0) {
                if (StopRequested()) return false;
                m_line.WaitWritable(kPollSliceMs);
            }
            done += size_t(n);
            m_given += uint64_t(n);
        }
        return true;
    }
    bool Reply(uint8_t b) { return SleepMs(m_config.replyDelayMs) && Send(Bytes{b}); }
    bool Answer(uint8_t b) { return m_silent || Reply(b); }

    // --- before the transfer: version query and start command ---

    Start AwaitStart() {
        CFrameCollector frame;
        uint8_t b;
        while (Next(b, -1) == Got::Byte) {
            if (!frame.Push(b)) {
                if (!EchoIfAsked(Bytes{b})) return Start::Ended;
                continue;
            }
            const CFrameCollector::State state = frame.Current();
            if (state == CFrameCollector::Collecting) continue;
            const Bytes bytes = frame.Take();
            if (state == CFrameCollector::Complete && bytes[1] == kCmdStart)
                return OnStartCommand(bytes);
            const bool query =
                state == CFrameCollector::Complete && bytes[1] == kCmdVersion && CheckByteOk(bytes);
            if (query) m_result.versionQueried = true;
            if (!EchoIfAsked(bytes)) return Start::Ended;
            if (query && !AnswerVersion()) return Start::Ended;
        }
        return Start::Ended;
    }

    // An echoing line gives back every byte before the start command; a whole frame in one go.
    bool EchoIfAsked(const Bytes& bytes) {
        return m_config.versionMode != VersionMode::Echo || Send(bytes);
    }

    Bytes VersionReply() const {
        return m_config.versionReply.empty() ? BuildVersionReply(m_config) : m_config.versionReply;
    }

    bool AnswerVersion() {
        if (m_config.hangupOnQuery) {
            CloseLine();
            return false;
        }
        if (m_config.versionMode != VersionMode::Reply || m_config.versionWithOpener) return true;
        const Bytes reply = VersionReply();
        if (!SleepMs(m_config.versionDelayMs)) return false;
        for (int i = 0; i < m_config.versionReplies; ++i) {
            if (i > 0 && !SleepMs(kRepeatGapMs)) return false;
            Bytes bytes = Noise();
            if (m_config.noiseGapMs > 0 && !bytes.empty()) {
                if (!Send(bytes) || !SleepMs(m_config.noiseGapMs)) return false;
                bytes.clear();
            }
            const size_t cut = bytes.size() + reply.size() / 2;
            bytes.insert(bytes.end(), reply.begin(), reply.end());
            if (!SendReply(bytes, m_config.splitVersionReply ? cut : bytes.size())) return false;
        }
        return true;
    }
    Bytes Noise() const {
        if (!m_config.noise.empty()) return m_config.noise;
        Bytes bytes;
        for (int n = 0; n < m_config.noiseBytes; ++n)
            bytes.push_back(uint8_t(kNoiseFirst + n % kNoiseSpan));
        return bytes;
    }
    bool SendReply(const Bytes& bytes, size_t cut) {
        if (m_config.versionChunk > 0) {
            for (size_t at = 0; at < bytes.size(); at += m_config.versionChunk) {
                const size_t end = std::min(bytes.size(), at + m_config.versionChunk);
                if (at > 0 && !SleepMs(m_config.splitGapMs)) return false;
                if (!Send(Bytes(bytes.begin() + long(at), bytes.begin() + long(end)))) return false;
            }
            return true;
        }
        return SendSplit(bytes, cut);
    }
    // In two writes, splitGapMs apart, the first `cut` bytes long (cut 0 or past the end: one).
    bool SendSplit(const Bytes& bytes, size_t cut) {
        if (cut == 0 || cut >= bytes.size()) return Send(bytes);
        return Send(Bytes(bytes.begin(), bytes.begin() + long(cut))) &&
               SleepMs(m_config.splitGapMs) && Send(Bytes(bytes.begin() + long(cut), bytes.end()));
    }

    Start OnStartCommand(const Bytes& frame) {
        m_result.startSeen = true;
        const bool shaped = frame.size() == kStartPayload + kFrameOverhead;
        m_result.startCheckOk = shaped && CheckByteOk(frame);
        if (shaped) {
            m_result.address = ReadLe32(&frame[3]);
            m_result.size = ReadLe32(&frame[7]);
        }
        if (!m_result.startCheckOk || m_config.refuseStart) {
            Reply(kNak);
            return Start::Refused;
        }
        const uint8_t opener = m_config.opener == Opener::Crc ? kCrcRequest : kAck;
        if (m_config.versionWithOpener && m_config.versionMode == VersionMode::Reply) {
            Bytes late = VersionReply();
            late.push_back(opener);
            return SleepMs(m_config.replyDelayMs) && Send(late) ? Start::Accepted : Start::Ended;
        }
        return Reply(opener) ? Start::Accepted : Start::Ended;
    }

    // --- the block transfer ---

    int ServeTransfer() {
        uint8_t lead;
        bool eots = false;
        while (!m_ended && Next(lead, -1) == Got::Byte) {
            if (lead == kEot) {
                CollectEots();
                eots = true;
                break;
            }
            if (lead == kCan && HostAborted()) break;
            Bytes packet{lead};
            const Rest rest = ReadRest(packet, kBlockSize + kPacketOverhead);
            if (rest == Rest::End) break;
            HandlePacket(packet, rest == Rest::Whole, kStx);
        }
        // The image is kept before the answer goes out: a host that has it may be gone at once.
        const int result = Finish(true);
        if (eots) AnswerEots();
        return result;
    }

    // The standard sender's abort is two CAN bytes where a packet would begin.
    bool HostAborted() {
        uint8_t b;
        if (Next(b, kByteGapMs) != Got::Byte) return false;
        if (b != kCan) {
            Unread();
            return false;
        }
        m_result.hostAborted = true;
        return true;
    }

    // The host writes its EOTs back to back without waiting, then reads the answer.
    void CollectEots() {
        m_result.eotCount = 1;
        uint8_t b;
        while (m_result.eotCount < kMaxEot && Next(b, kEotQuietMs) == Got::Byte) {
            if (b != kEot) {
                Unread(); // the next update's first byte
                return;
            }
            ++m_result.eotCount;
        }
    }

    void AnswerEots() {
        bool answered = false;
        // eotBytes are sent even after silentAt: a camera that kept the last block without a word.
        const bool speaks = !m_frozen && (!m_silent || !m_config.eotBytes.empty());
        if (speaks && m_config.eotDelayMs > 0 && !SleepMs(m_config.eotDelayMs)) return;
        if (!m_config.eotBytes.empty())
            answered = speaks && Send(m_config.eotBytes);
        else
            for (int nth = 1; nth <= m_result.eotCount; ++nth)
                answered = AnswerEot(nth) || answered;
        // The host waits for the answer: it must not be lost with a line closed at once.
        if (answered) m_line.Drain(kDrainMs);
    }

    // Answers the `nth` EOT as configured; true when something was sent.
    bool AnswerEot(int nth) {
        if (m_frozen || m_silent) return false;
        const DeviceResult& r = m_result;
        const bool whole = r.startCheckOk && r.image.size() >= r.size;
        switch (m_config.eotReply) {
        case EotReply::Ack:
            if (!whole) return Reply(kNak);
            return nth == 1 && Reply(kAck);
        case EotReply::None:
            return false;
        case EotReply::Nak:
            return Reply(kNak);
        case EotReply::NakThenAck:
            return nth <= 2 && Reply(nth == 1 ? kNak : kAck);
        case EotReply::Cancel:
            return nth == 1 && SleepMs(m_config.replyDelayMs) && Send(Bytes{kCan, kCan});
        case EotReply::Byte:
            return nth == 1 && Reply(m_config.unknownByte);
        }
        return false;
    }

    Rest ReadRest(Bytes& packet, size_t length) {
        uint8_t b;
        while (packet.size() < length) {
            const Got got = Next(b, kByteGapMs);
            if (got == Got::End) return Rest::End;
            if (got == Got::Quiet) return Rest::Short;
            packet.push_back(b);
        }
        return Rest::Whole;
    }

    enum class Verdict { Good, Duplicate, Bad };

    Verdict Check(const Bytes& p, bool whole, uint8_t lead) const {
        if (!whole || p[0] != lead || uint8_t(p[1] + p[2]) != 0xFF) return Verdict::Bad;
        const size_t dataLength = p.size() - kPacketOverhead;
        const uint16_t crc = uint16_t(p[p.size() - 2] << 8 | p[p.size() - 1]);
        if (Crc16Xmodem(&p[3], dataLength) != crc) return Verdict::Bad;
        if (m_haveBlock && p[1] == m_lastBlock) return Verdict::Duplicate;
        const uint8_t expected = m_haveBlock ? uint8_t(m_lastBlock + 1) : 1;
        return p[1] == expected ? Verdict::Good : Verdict::Bad;
    }

    // Answers one packet; sets m_ended when the update is over.
    void HandlePacket(const Bytes& packet, bool whole, uint8_t lead) {
        const int position = m_blocksKept + 1; // the k of the fault settings
        if (m_config.hangupAt == position) {
            CloseLine();
            m_ended = true;
            return;
        }
        if (m_frozen) return;
        const Verdict verdict = Check(packet, whole, lead);
        if (verdict == Verdict::Bad) return OnBadPacket();
        if (m_config.slowAt == position && !SleepMs(m_config.slowMs)) {
            m_ended = true;
            return;
        }
        m_badInRow = 0;
        ++m_result.packets;
        m_result.blockNumbers.push_back(packet[1]);
        if (verdict == Verdict::Duplicate) {
            ++m_result.duplicatePackets;
            m_ended = !Answer(kAck);
            return;
        }
        if (m_config.silentAt > 0 && position >= m_config.silentAt) m_silent = true;
        if (m_config.cancelAt == position) {
            if (m_config.cancelBytes.empty())
                Answer(kCan);
            else if (!m_silent && SleepMs(m_config.replyDelayMs))
                SendSplit(m_config.cancelBytes, m_config.cancelSplit);
            m_cancelled = m_ended = true;
            return;
        }
        if ((m_config.nakAt == position || m_config.nakEvery) && m_naksLeft > 0) {
            --m_naksLeft;
            m_ended = !Answer(kNak);
            if (m_naksLeft == 0 && m_config.quietAfterNaks) m_frozen = true;
            return;
        }
        Keep(packet);
        if (m_config.nakEvery) m_naksLeft = m_config.nakTimes;
        if (m_config.unknownAt == position && !m_config.unknownBytes.empty()) {
            m_ended = !m_silent && !(SleepMs(m_config.replyDelayMs) && Send(m_config.unknownBytes));
            return;
        }
        m_ended = !Answer(AnswerFor(position));
        if (!m_ended && m_config.doubleAckAt == position) m_ended = !Answer(kAck);
        if (!m_ended && m_config.stallAt == position) Stall();
    }

    // Reads nothing more, so the host's writes fill the line, while ACKs keep coming as for
    // packets taken; ends when stopped or when the host has gone.
    void Stall() {
        *m_flags.deaf = true;
        while (SleepMs(kStallAckMs) && Send(Bytes{kAck})) {
        }
        m_ended = true;
    }

    void OnBadPacket() {
        ++m_result.badPackets;
        if (m_config.badLimit > 0 && ++m_badInRow >= m_config.badLimit) {
            Answer(kCan);
            m_cancelled = m_ended = true;
            return;
        }
        m_ended = !Answer(kNak);
    }

    void Keep(const Bytes& packet) {
        m_result.image.insert(m_result.image.end(), packet.begin() + 3, packet.end() - 2);
        m_lastBlock = packet[1];
        m_haveBlock = true;
        ++m_blocksKept;
    }

    uint8_t AnswerFor(int position) {
        if (m_config.unknownAt == position) return m_config.unknownByte;
        if (m_config.crcAgainAt == position) {
            // Restarted: what came so far is gone, and block 1 is expected again.
            m_result.image.clear();
            m_haveBlock = false;
            return kCrcRequest;
        }
        return kAck;
    }

    int Finish(bool toSize) {
        DeviceResult& r = m_result;
        bool whole = r.eotCount > 0 && !r.hungUp && !m_cancelled;
        if (toSize) {
            whole = whole && r.startCheckOk && r.image.size() >= r.size;
            if (r.image.size() > r.size) r.image.resize(r.size);
        }
        int ok = whole ? 1 : 0;
        if (!m_config.outputPath.empty() && !WriteFile(m_config.outputPath, r.image)) ok = 0;
        return ok;
    }

    // --- plain XMODEM (CRC, 128- and 1024-byte blocks) for standard senders ---

    int ServePlain() {
        if (!Reply(kCrcRequest)) return Finish(false);
        uint8_t lead;
        while (!m_ended) {
            const Got got = Next(lead, m_begun ? -1 : kCrcRepeatMs);
            if (got == Got::Quiet) {
                if (!Reply(kCrcRequest)) break;
                continue;
            }
            if (got == Got::End) break;
            if (lead == kEot) {
                m_result.eotCount = 1;
                // The sender waits for this ACK: it must not be lost with a line closed at once.
                if (Answer(kAck)) m_line.Drain(kDrainMs);
                break;
            }
            if (lead == kCan) {
                m_cancelled = true;
                break;
            }
            ServePlainPacket(lead);
        }
        return Finish(false);
    }

    void ServePlainPacket(uint8_t lead) {
        const size_t block = lead == kSoh ? kShortBlockSize : lead == kStx ? kBlockSize : 0;
        Bytes packet{lead};
        if (block == 0) {
            // Not a packet start: let the line go quiet, then ask again.
            while (ReadRest(packet, packet.size() + 1) == Rest::Whole) {
            }
            if (m_line.IsOpen() && !StopRequested()) OnBadPacket();
            return;
        }
        const Rest rest = ReadRest(packet, block + kPacketOverhead);
        if (rest == Rest::End) {
            m_ended = true;
            return;
        }
        HandlePacket(packet, rest == Rest::Whole, lead);
    }

    CSimLine& m_line;
    const DeviceConfig& m_config;
    DeviceResult& m_result;
    Flags m_flags;
    unsigned m_idleMs;
    bool m_begun = false; // the host has sent its first byte; the idle limit counts from then
    uint64_t m_given = 0; // bytes written to the host in this update
    Clock::time_point m_lastByte{};
    bool m_silent = false;
    bool m_frozen = false; // takes and answers nothing more (quietAfterNaks)
    bool m_cancelled = false;
    bool m_ended = false;
    bool m_haveBlock = false;
    uint8_t m_lastBlock = 0;
    int m_blocksKept = 0;
    int m_badInRow = 0;
    int m_naksLeft;
};

} // namespace

struct CSimDevice::Impl {
    CSimLine line;
    std::thread thread;
    std::atomic<bool> stopAll{false};
    std::atomic<bool> hangUp{false};
    QuietState quiet;
    std::atomic<bool> deaf{false};
    std::mutex servingLock;
    bool serving = false;
    int threadResult = 0;
};

CSimDevice::CSimDevice(DeviceConfig config) : m_impl(new Impl), m_config(std::move(config)) {}

CSimDevice::~CSimDevice() {
    Stop();
    Join();
    delete m_impl;
}

std::string CSimDevice::OpenPty() {
    m_impl->line.SetBanner(m_config.banner);
    return m_impl->line.OpenPty();
}

int CSimDevice::OpenSerial(const std::string& path, uint32_t baud) {
    m_impl->line.SetBanner(m_config.banner);
    return m_impl->line.OpenSerial(path, baud);
}

int CSimDevice::ReopenSerial() {
    std::lock_guard<std::mutex> lock(m_impl->servingLock);
    return m_impl->line.Reopen();
}

int CSimDevice::ServeOne(const std::atomic<bool>& stop, unsigned idleTimeoutMs) {
    Impl& impl = *m_impl;
    {
        std::lock_guard<std::mutex> lock(impl.servingLock);
        if (!impl.line.IsOpen()) return 0;
        impl.serving = true;
    }
    impl.line.SetPacing(m_config.paced, m_config.baud);
    CSession session(impl.line, m_config, m_result,
                     Flags{&stop, &impl.stopAll, &impl.hangUp, &impl.quiet, &impl.deaf},
                     idleTimeoutMs);
    const int result = session.Run();
    std::lock_guard<std::mutex> lock(impl.servingLock);
    impl.serving = false;
    if (impl.hangUp.exchange(false)) {
        impl.line.Close();
        m_result.hungUp = true;
    }
    return result;
}

void CSimDevice::StartThread(unsigned idleTimeoutMs) {
    if (m_impl->thread.joinable()) return;
    m_impl->stopAll = false;
    m_impl->thread = std::thread(
        [this, idleTimeoutMs] { m_impl->threadResult = ServeOne(m_impl->stopAll, idleTimeoutMs); });
}

int CSimDevice::Join() {
    if (m_impl->thread.joinable()) m_impl->thread.join();
    return m_impl->threadResult;
}

void CSimDevice::Stop() {
    m_impl->stopAll = true;
}

int CSimDevice::IsLineOpen() const {
    return m_impl->line.IsOpenForOthers() ? 1 : 0;
}

void CSimDevice::WaitDrained(unsigned maxMs) {
    m_impl->line.Drain(int(maxMs));
}

bool CSimDevice::Quiet(uint64_t* taken, uint64_t* given) const {
    std::lock_guard<std::mutex> hold(m_impl->quiet.lock);
    *taken = m_impl->quiet.taken;
    *given = m_impl->quiet.given;
    return m_impl->quiet.quiet;
}

bool CSimDevice::StoppedReading() const {
    return m_impl->deaf.load();
}

void CSimDevice::HangUp() {
    std::lock_guard<std::mutex> lock(m_impl->servingLock);
    if (m_impl->serving) {
        m_impl->hangUp = true; // the serving thread closes its own descriptors
        return;
    }
    m_impl->line.Close();
    m_result.hungUp = true;
}

ServeSummary ServeUpdates(CSimDevice& device, const std::atomic<bool>& stop, long updates,
                          unsigned idleTimeoutMs, const UpdateSink& onUpdate) {
    ServeSummary summary;
    while (!stop && (updates == 0 || summary.served < updates)) {
        const int complete = device.ServeOne(stop, idleTimeoutMs);
        const DeviceResult& r = device.Result();
        // Stopped, or unplugged by a stop, before the host began: no update to tell of.
        if (r.received.empty() && (!r.hungUp || stop)) break;
        ++summary.served;
        summary.allComplete = summary.allComplete && complete;
        summary.lastComplete = complete;
        summary.hungUp = r.hungUp;
        if (onUpdate) onUpdate(r, complete);
        if (r.hungUp) break;
    }
    return summary;
}

std::string DescribeResult(const DeviceResult& r, int complete) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "received %zu bytes in %d packets, address 0x%X, size %u, %d bad, %d EOT%s%s%s",
                  r.image.size(), r.packets, unsigned(r.address), unsigned(r.size), r.badPackets,
                  r.eotCount, r.hungUp ? ", hung up" : "",
                  r.hostAborted ? ", aborted by the host" : "", complete ? "" : ", incomplete");
    return text;
}

} // namespace devsim
