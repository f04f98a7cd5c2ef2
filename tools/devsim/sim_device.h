// The simulated dash camera: the device's side of the update protocol on a pseudo-terminal or a
// serial device, with fault injection. Used by the devsim program and, in-process, by the tests.
//
// devsim writes and checks the protocol's bytes itself (frames, check bytes, packets, CRC-16) and
// on purpose uses nothing of engine/ or serial/: it is the independent side of every test of the
// updater, so a fault in the engine's protocol code cannot hide by being made on both ends.
// Its parts: sim_line (the line, with what a line does by itself), sim_device (the camera's model
// and faults, one update at a time, and the loop that serves several), camera_rack (many cameras,
// plugged and pulled), sim_link (the links it makes), devsim_main (the program).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace devsim {

enum class VersionMode { Reply, Silent, Echo };
enum class Opener { Crc, Ack }; // first answer to the start command: 'C' or ACK
// The answer to the host's EOTs. Ack: ACK the first one when the whole announced image has come,
// else NAK each; None: never a word; Nak: NAK each; NakThenAck: NAK the first, ACK the second
// (as some XMODEM receivers do); Cancel: CAN CAN (the image as a whole is rejected); Byte: the
// `unknownByte` once.
enum class EotReply { Ack, None, Nak, NakThenAck, Cancel, Byte };

struct DeviceConfig {
    VersionMode versionMode = VersionMode::Reply;
    uint8_t major = 2, minor = 5, capacity = 1;
    std::vector<uint8_t> versionReply; // if not empty: sent as is instead of the built reply
    int versionReplies = 1;            // how many times the version reply is sent
    unsigned versionDelayMs = 0;       // wait before the version reply
    bool splitVersionReply = false;    // send the reply in two writes 50 ms apart
    Opener opener = Opener::Crc;
    bool refuseStart = false;    // NAK the start command
    int cancelAt = 0;            // CAN in answer to packet k (1-based; 0: never)
    int nakAt = 0, nakTimes = 0; // NAK packet k n times before accepting it
    int silentAt = 0;            // say nothing from packet k on
    int unknownAt = 0;           // answer packet k with `unknownByte`
    uint8_t unknownByte = 0x55;
    std::vector<uint8_t> unknownBytes; // if not empty: the answer to packet unknownAt, in one
                                       // write (a debug line, noise), in place of unknownByte
    int crcAgainAt = 0;                // answer packet k with 'C' (a receiver that restarted: it
                                       // drops what it has and expects block 1 again)
    int hangupAt = 0;                  // close the line on receiving packet k
    int stallAt = 0;            // after packet k, read nothing more but go on answering ACK at
                                // the pace of the wire (a receive side that is stuck)
    unsigned replyDelayMs = 0;  // wait before each single-byte reply
    int noiseBytes = 0;         // junk bytes (letters, no '$') before each version reply
    std::vector<uint8_t> noise; // if not empty: the junk before each version reply, in place of
                                // noiseBytes (a prompt, a log line, a GPS sentence: '$' too)
    unsigned noiseGapMs = 0;    // the junk on its own, this long before the reply (0: one write)
    int badLimit = 10;          // bad packets in a row before the device cancels (0: never)
    bool paced = false;         // emulate a wire: each byte costs 10 bit times both ways
    uint32_t baud = 921600;
    bool plainXmodem = false;    // no start command: 'C' at once, SOH and STX, ACK on EOT
    std::string outputPath;      // where the received image goes ("" = nowhere)
    std::vector<uint8_t> banner; // written at each open of the line, as a camera at power-up

    // ---- faults at the end of the transfer ----
    EotReply eotReply = EotReply::Ack;
    bool quietAfterNaks = false; // once the NAKs of nakAt are used up, take and answer nothing
    int slowAt = 0;              // wait `slowMs` before answering packet k (a device that checks)
    unsigned slowMs = 0;
    int doubleAckAt = 0;   // answer packet k with two ACKs
    bool nakEvery = false; // NAK every packet nakTimes times before taking it, not only nakAt

    // ---- what a hostile camera does with the version reply and its answers ----
    unsigned splitGapMs = 50;       // between the parts of a reply written in parts
    size_t versionChunk = 0;        // write the version reply this many bytes at a time (0: whole,
                                    // or in halves with splitVersionReply)
    bool versionWithOpener = false; // no reply to the query; the reply and the opener in one
                                    // write after the start command (a camera just too late)
    bool hangupOnQuery = false;     // close the line when the version query comes
    std::vector<uint8_t> cancelBytes; // if not empty: the answer to packet cancelAt, not one CAN
    size_t cancelSplit = 0;           // write cancelBytes in two parts, the first this long
    unsigned eotDelayMs = 0;          // wait before answering the EOTs (it checks its flash)
    std::vector<uint8_t> eotBytes;    // if not empty: written once in answer to the EOTs, in
                                      // place of eotReply (also after silentAt)
};

struct DeviceResult {
    bool versionQueried = false;
    bool startSeen = false;
    bool startCheckOk = false;
    uint32_t address = 0, size = 0;
    int packets = 0;          // packets that passed the checks, resends included
    int badPackets = 0;       // lead byte, block number, complement or CRC wrong, or cut short
    int duplicatePackets = 0; // the block just accepted once more: answered ACK, not kept
    int eotCount = 0;
    bool hungUp = false;
    bool hostAborted = false;          // the host ended the transfer with two CAN bytes
    std::vector<uint8_t> blockNumbers; // block number of each good packet, in order, resends too
    std::vector<uint8_t> image;        // the accepted blocks, cut to the announced size
    std::vector<uint8_t> received;     // every byte from the host, in order
};

class CSimDevice {
  public:
    explicit CSimDevice(DeviceConfig config);
    ~CSimDevice();
    CSimDevice(const CSimDevice&) = delete;
    CSimDevice& operator=(const CSimDevice&) = delete;

    // Creates a pseudo-terminal (raw before anything is written; a slave descriptor kept open) and
    // returns the slave's path, or "" on failure.
    std::string OpenPty();
    // Opens a real serial device (raw 8N1 at `baud`); 1 or 0.
    int OpenSerial(const std::string& path, uint32_t baud);
    // Opens that serial device again after it hung up (a USB gadget unplugged); 1 or 0.
    int ReopenSerial();

    // Serves one update: from the version query (or the first 'C' in plain XMODEM mode) to the
    // last EOT, a refusal, a cancel, a hang-up, `stop`, or `idleTimeoutMs` without a host byte
    // once the host has begun (0: no limit). Returns 1 when an image was received completely.
    int ServeOne(const std::atomic<bool>& stop, unsigned idleTimeoutMs = 0);
    // Starts ServeOne on a thread of its own (for tests); Join() waits for it.
    void StartThread(unsigned idleTimeoutMs = 0);
    int Join();
    // Ends the running ServeOne, and any later one until the next StartThread.
    void Stop();

    const DeviceResult& Result() const { return m_result; }
    // Closes the line (an unplugged device).
    void HangUp();
    // 1 while the line is open; safe to ask from any thread while the device serves.
    int IsLineOpen() const;
    // Waits, at most maxMs, until the host has read what the device wrote: closing a
    // pseudo-terminal drops the bytes still in it (a refusal the host has not seen yet).
    void WaitDrained(unsigned maxMs);
    // For a test's clock, from any thread: true while the device waits for the host with nothing
    // to say and no time of its own running, having taken `*taken` bytes from the host and
    // written `*given` in this update. Once the host has written that many and read that many,
    // nothing more comes from the device until the host writes again.
    bool Quiet(uint64_t* taken, uint64_t* given) const;
    // From any thread: the device reads nothing more from the line in this update (stallAt).
    bool StoppedReading() const;

  private:
    struct Impl;
    Impl* m_impl;
    DeviceConfig m_config;
    DeviceResult m_result;
};

// What a run of updates on one device came to.
struct ServeSummary {
    long served = 0;         // updates told of: the host began, or the line hung up
    bool allComplete = true; // each of them received a whole image
    int lastComplete = 0;    // the last of them did
    bool hungUp = false;     // the last of them ended with the line gone
};

// Called after each update the host began, with its result and 1 when the image came whole.
using UpdateSink = std::function<void(const DeviceResult& result, int complete)>;

// Serves updates one after another until `updates` are served (0: no limit), `stop`, a hang-up,
// or one that ended before the host sent a byte and without a hang-up (stopped, or no line).
ServeSummary ServeUpdates(CSimDevice& device, const std::atomic<bool>& stop, long updates,
                          unsigned idleTimeoutMs, const UpdateSink& onUpdate);

// One update's outcome as the event lines give it: "received N bytes in P packets, ...".
std::string DescribeResult(const DeviceResult& result, int complete);

} // namespace devsim
