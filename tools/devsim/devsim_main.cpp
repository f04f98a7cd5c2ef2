// devsim: a simulated dash camera on a pseudo-terminal (or a real serial device), for demos and
// tests on a machine without the camera. It speaks the protocol with its own code, not the
// engine's, on purpose: see sim_device.h.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/devsim/camera_rack.h"
#include "tools/devsim/sim_device.h"
#include "tools/devsim/sim_link.h"

namespace {

// OnSignal sets this and nothing clears it. ServeUpdates is handed it, and the reopen wait and the
// rack's loop test it on each turn, so a signal ends them through their normal return and the
// steps after them (unplugging the cameras, closing the terminal, choosing the exit code) still
// run.
std::atomic<bool> g_stop{false};
const unsigned kLastWordsMs = 1000; // for the host to read a final refusal before we close
// ApplyNumber checks this bound, not MaxFor, so `--cameras 65` passes ParseNumber and is refused
// one step later with the same "bad value" message. It also keeps the later conversion of the
// count to int within range.
const long kMaxCameras = 64;
const int kCommandPollMs = 100; // how often the command loop looks at the stop flag
const int kReopenPollMs = 50;   // how often a hung-up device is tried again

void OnSignal(int) {
    g_stop = true;
}

// Filled by ParseOptions and read by RunSingle or RunRack. The defaults describe a plain `devsim`
// call: one update on one pseudo-terminal.
struct Options {
    devsim::DeviceConfig config;
    std::string link;
    std::string device;
    // Updates to serve, where 0 means until stopped. With a rack it applies to each camera and
    // starts afresh at each plug.
    long count = 1;
    unsigned idleMs = 0;
    // Several cameras, plugged and unplugged by commands: any of these options asks for it.
    bool rack = false;
    long cameras = 1;
    // Both lists stay text until RunRack reads them, because the number of cameras is known for
    // certain only after the last option: `--plugged 3 --cameras 4` has to work as well as the
    // other order.
    std::string plugged = "all";
    std::string faultsOn = "all";
    std::string sysfsRoot, devDir;
};

// Values start at 256, above any character code, so that no option can be mistaken for the '?'
// that getopt_long returns for an unknown option or a missing argument. A new option needs an
// entry here, a row in kOptions, a case in one of the Apply functions and its line in kUsage.
enum OptionId {
    kMajor = 256,
    kMinor,
    kCapacity,
    kSilent,
    kEcho,
    kAckFirst,
    kRefuse,
    kCancelAt,
    kNakAt,
    kNakTimes,
    kSilentAt,
    kUnknownAt,
    kUnknownByte,
    kCrcAt,
    kHangupAt,
    kStallAt,
    kReplyDelay,
    kNoise,
    kPaced,
    kBaud,
    kXmodem,
    kOutput,
    kLink,
    kDevice,
    kCount,
    kIdleTimeout,
    kCameras,
    kPlugged,
    kSysfs,
    kDevDir,
    kFaultsOn,
    kHelp,
    // faults at the end of the transfer
    kEot,
    kQuietAfterNaks,
    kSlowAt,
    kSlowMs,
    kDoubleAckAt,
    // what a hostile camera does with the version reply and its answers
    kVersionDelay,
    kVersionChunk,
    kSplitGap,
    kVersionWithOpener,
    kVersionBytes,
    kHangupOnQuery,
    kCancelBytes,
    kCancelSplit,
    kEotDelay,
    kEotBytes,
    kNoiseBytes,
    kNoiseGap,
    kUnknownBytes,
    // a camera on a real USB line
    kBanner,
};

// The third column is null throughout, which makes getopt_long return the fourth column, an
// OptionId, instead of storing it. The row of zeros ends the table. An option marked no_argument
// leaves optarg null, so its case must not read the argument.
const option kOptions[] = {
    {"major", required_argument, nullptr, kMajor},
    {"minor", required_argument, nullptr, kMinor},
    {"capacity", required_argument, nullptr, kCapacity},
    {"silent", no_argument, nullptr, kSilent},
    {"echo", no_argument, nullptr, kEcho},
    {"ack-first", no_argument, nullptr, kAckFirst},
    {"refuse", no_argument, nullptr, kRefuse},
    {"cancel-at", required_argument, nullptr, kCancelAt},
    {"nak-at", required_argument, nullptr, kNakAt},
    {"nak-times", required_argument, nullptr, kNakTimes},
    {"silent-at", required_argument, nullptr, kSilentAt},
    {"unknown-at", required_argument, nullptr, kUnknownAt},
    {"unknown-byte", required_argument, nullptr, kUnknownByte},
    {"crc-at", required_argument, nullptr, kCrcAt},
    {"hangup-at", required_argument, nullptr, kHangupAt},
    {"stall-at", required_argument, nullptr, kStallAt},
    {"reply-delay", required_argument, nullptr, kReplyDelay},
    {"noise", required_argument, nullptr, kNoise},
    {"paced", no_argument, nullptr, kPaced},
    {"baud", required_argument, nullptr, kBaud},
    {"xmodem", no_argument, nullptr, kXmodem},
    {"output", required_argument, nullptr, kOutput},
    {"link", required_argument, nullptr, kLink},
    {"device", required_argument, nullptr, kDevice},
    {"count", required_argument, nullptr, kCount},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"cameras", required_argument, nullptr, kCameras},
    {"plugged", required_argument, nullptr, kPlugged},
    {"sysfs", required_argument, nullptr, kSysfs},
    {"devdir", required_argument, nullptr, kDevDir},
    {"faults-on", required_argument, nullptr, kFaultsOn},
    {"help", no_argument, nullptr, kHelp},
    {"eot", required_argument, nullptr, kEot},
    {"quiet-after-naks", no_argument, nullptr, kQuietAfterNaks},
    {"slow-at", required_argument, nullptr, kSlowAt},
    {"slow-ms", required_argument, nullptr, kSlowMs},
    {"double-ack-at", required_argument, nullptr, kDoubleAckAt},
    {"version-delay", required_argument, nullptr, kVersionDelay},
    {"version-chunk", required_argument, nullptr, kVersionChunk},
    {"split-gap", required_argument, nullptr, kSplitGap},
    {"version-with-opener", no_argument, nullptr, kVersionWithOpener},
    {"version-bytes", required_argument, nullptr, kVersionBytes},
    {"hangup-on-query", no_argument, nullptr, kHangupOnQuery},
    {"cancel-bytes", required_argument, nullptr, kCancelBytes},
    {"cancel-split", required_argument, nullptr, kCancelSplit},
    {"eot-delay", required_argument, nullptr, kEotDelay},
    {"eot-bytes", required_argument, nullptr, kEotBytes},
    {"noise-bytes", required_argument, nullptr, kNoiseBytes},
    {"noise-gap", required_argument, nullptr, kNoiseGap},
    {"unknown-bytes", required_argument, nullptr, kUnknownBytes},
    {"banner", required_argument, nullptr, kBanner},
    {nullptr, 0, nullptr, 0},
};

// Printed with fputs, where the %d of the --output pattern stays as it is; as a printf format it
// would be taken for a conversion.
const char kUsage[] =
    "usage: devsim [options]\n"
    "  --major N --minor N --capacity N   version reply (default 2, 5, 1)\n"
    "  --silent | --echo                  no version reply, or echo the host's bytes\n"
    "  --ack-first                        open the transfer with ACK instead of 'C'\n"
    "  --refuse                           NAK the start command\n"
    "  --cancel-at K  --nak-at K --nak-times N  --silent-at K\n"
    "  --unknown-at K [--unknown-byte X | --unknown-bytes HEX]  --crc-at K  --hangup-at K\n"
    "  --stall-at K                       stop reading, keep answering ACK\n"
    "                                     faults at data packet K (1-based)\n"
    "  --reply-delay MS  --noise N        slow replies, junk before the version reply\n"
    "the end of the transfer:\n"
    "  --eot ack|none|nak|nak-ack|cancel|byte\n"
    "                                     answer to EOT (default ack: ACK the first EOT when\n"
    "                                     the whole image came, else NAK each; byte: the\n"
    "                                     --unknown-byte)\n"
    "  --quiet-after-naks                 after the NAKs of --nak-at, take and answer nothing\n"
    "  --slow-at K --slow-ms MS           wait MS before answering packet K\n"
    "  --double-ack-at K                  answer packet K with two ACKs\n"
    "a hostile camera's replies (HEX: bytes in hex, e.g. 18180808):\n"
    "  --version-delay MS                 wait before the version reply\n"
    "  --version-chunk N [--split-gap MS] write the version reply N bytes at a time, MS apart\n"
    "                                     (default 50)\n"
    "  --version-with-opener              no reply to the query, but the reply and the 'C'\n"
    "                                     in one write after the start command\n"
    "  --version-bytes HEX                these bytes as the version reply\n"
    "  --hangup-on-query                  close the line when the version query comes\n"
    "  --cancel-bytes HEX [--cancel-split N]\n"
    "                                     answer packet --cancel-at with these bytes (in two\n"
    "                                     writes, the first N long)\n"
    "  --eot-delay MS  --eot-bytes HEX    wait before answering EOT; answer it with HEX\n"
    "  --noise-bytes HEX [--noise-gap MS] junk before the version reply in place of --noise's\n"
    "                                     letters ('$' too: a prompt, a log line, a GPS\n"
    "                                     sentence), written on its own MS before the reply\n"
    "  --paced [--baud B]                 cost of a real wire (default 921600 baud)\n"
    "  --xmodem                           plain XMODEM-1K/CRC receiver (e.g. for sz)\n"
    "  --output FILE                      write the received image\n"
    "  --link PATH                        symlink to the pseudo-terminal, removed at exit\n"
    "  --device PATH                      serve a real serial device instead; one that hangs\n"
    "                                     up (a USB gadget's tty, unplugged) is opened again\n"
    "  --banner TEXT                      written at each open of the line, before the host\n"
    "                                     speaks (\\r \\n \\xHH); the update's line then tells\n"
    "                                     of host bytes before the version query (an echo)\n"
    "  --count N                          updates to serve (default 1; 0: until stopped)\n"
    "  --idle-timeout MS                  end an update when the host goes quiet\n"
    "several cameras:\n"
    "  --cameras N                        cameras 0 to N-1, each on its own pseudo-terminal;\n"
    "                                     --count then counts each camera's updates per plug\n"
    "  --plugged all|none|K,K...          cameras plugged at start (default all)\n"
    "  --faults-on all|K,K...             cameras that play the fault options, --major,\n"
    "                                     --minor and --capacity (default all); the others\n"
    "                                     answer as sound cameras of version 2.05, capacity 1\n"
    "  --output PATTERN                   each camera's image file; %d becomes its number\n"
    "  --sysfs ROOT --devdir DIR          a plugged camera K appears as ROOT/class/tty/ttyACMK\n"
    "                                     with a USB parent, and DIR/ttyACMK links to its pty\n"
    "  commands on standard input, one a line: plug K, unplug K (hangs the line up), quit\n"
    "  one line per event on standard output: camera K plugged on PTY [as ttyACMK],\n"
    "  camera K received ..., camera K unplugged. Ends on quit, a signal, or once standard\n"
    "  input has ended and no plugged camera has updates left to serve.\n";

// Base 0 lets strtol read hex and octal too: "0x18" gives 24 and "010" gives 8. Both bounds are
// inclusive, and *out keeps its old value when 0 is returned.
int ParseNumber(const char* text, long min, long max, long* out) {
    // strtol sets errno on overflow but does not reset it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 0);
    // `end == text` catches text without digits, the empty string included, and `*end` catches a
    // tail such as the "ms" of "50ms".
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) return 0;
    *out = value;
    return 1;
}

// Options that take a number: where it goes and its range.
int ApplyNumber(int id, long v, Options& o) {
    // The casts below rely on ParseOptions having checked v against 0 and MaxFor(id) first. A
    // field narrower than int needs its own limit there, or a large value would wrap silently.
    devsim::DeviceConfig& c = o.config;
    switch (id) {
    case kMajor:
        c.major = uint8_t(v);
        break;
    case kMinor:
        c.minor = uint8_t(v);
        break;
    case kCapacity:
        c.capacity = uint8_t(v);
        break;
    case kCancelAt:
        c.cancelAt = int(v);
        break;
    case kNakAt:
        c.nakAt = int(v);
        break;
    case kNakTimes:
        c.nakTimes = int(v);
        break;
    case kSilentAt:
        c.silentAt = int(v);
        break;
    case kUnknownAt:
        c.unknownAt = int(v);
        break;
    case kUnknownByte:
        c.unknownByte = uint8_t(v);
        break;
    case kCrcAt:
        c.crcAgainAt = int(v);
        break;
    case kHangupAt:
        c.hangupAt = int(v);
        break;
    case kStallAt:
        c.stallAt = int(v);
        break;
    case kReplyDelay:
        c.replyDelayMs = unsigned(v);
        break;
    case kNoise:
        c.noiseBytes = int(v);
        break;
    case kBaud:
        c.baud = uint32_t(v);
        break;
    case kCount:
        o.count = v;
        break;
    case kIdleTimeout:
        o.idleMs = unsigned(v);
        break;
    case kCameras:
        if (v < 1 || v > kMaxCameras) return 0;
        o.cameras = v;
        o.rack = true;
        break;
    // Reached by an id that no Apply function knows, for instance an option added to kOptions
    // without a case; ParseOptions then reports its value as bad.
    default:
        return 0;
    }
    return 1;
}

// The upper limits that keep ApplyNumber's casts exact: 255 is the largest value of a uint8_t, so
// `--minor 256` is refused instead of becoming 0, and INT_MAX fits the int and unsigned fields
// alike.
long MaxFor(int id) {
    switch (id) {
    case kMajor:
    case kMinor:
    case kCapacity:
    case kUnknownByte:
        return UCHAR_MAX;
    case kBaud:
        return 4000000;
    default:
        return INT_MAX;
    }
}

// Takes the switches and also the options whose argument is kept as plain text, which it reads
// from getopt's global optarg. It returns 1 for an id it handled and 0 for one that the next
// function should try; the text is not checked here, so the rack's paths and lists are judged
// later by CheckRackOptions and RunRack.
int ApplyFlag(int id, Options& o) {
    devsim::DeviceConfig& c = o.config;
    switch (id) {
    // --silent and --echo write the same field, so the later one on the command line wins.
    case kSilent:
        c.versionMode = devsim::VersionMode::Silent;
        break;
    case kEcho:
        c.versionMode = devsim::VersionMode::Echo;
        break;
    case kAckFirst:
        c.opener = devsim::Opener::Ack;
        break;
    case kRefuse:
        c.refuseStart = true;
        break;
    case kPaced:
        c.paced = true;
        break;
    case kXmodem:
        c.plainXmodem = true;
        break;
    case kOutput:
        c.outputPath = optarg;
        break;
    case kLink:
        o.link = optarg;
        break;
    case kDevice:
        o.device = optarg;
        break;
    case kPlugged:
        o.plugged = optarg;
        o.rack = true;
        break;
    case kSysfs:
        o.sysfsRoot = optarg;
        o.rack = true;
        break;
    case kDevDir:
        o.devDir = optarg;
        o.rack = true;
        break;
    case kFaultsOn:
        o.faultsOn = optarg;
        o.rack = true;
        break;
    default:
        return 0;
    }
    return 1;
}

// Runs after the last option has been read, since it compares options that may come in either
// order. If several rules are broken, the first in the chain is the one reported. A single camera
// may have an output name without %d; with more, they would share one file.
int CheckRackOptions(const Options& o) {
    const char* problem = nullptr;
    if (!o.device.empty() || !o.link.empty())
        problem = "--device and --link serve one camera; use --devdir for several";
    else if (o.sysfsRoot.empty() != o.devDir.empty())
        problem = "--sysfs and --devdir go together";
    else if (o.cameras > 1 && !o.config.outputPath.empty() &&
             o.config.outputPath.find("%d") == std::string::npos)
        problem = "--output needs %d for several cameras";
    if (problem) std::fprintf(stderr, "devsim: %s\n", problem);
    return problem ? 0 : 1;
}

// The faults at the end of the transfer: 1 taken, 0 not one of them, -1 a bad value.
int ApplyEndFault(int id, const char* arg, Options& o) {
    devsim::DeviceConfig& c = o.config;
    static const struct {
        const char* name;
        devsim::EotReply reply;
    } kEotReplies[] = {
        {"ack", devsim::EotReply::Ack},       {"none", devsim::EotReply::None},
        {"nak", devsim::EotReply::Nak},       {"nak-ack", devsim::EotReply::NakThenAck},
        {"cancel", devsim::EotReply::Cancel}, {"byte", devsim::EotReply::Byte},
    };
    // Stays unused by the cases without a number. --quiet-after-naks comes with a null arg, so its
    // case must return before anything reads arg.
    long v = 0;
    switch (id) {
    case kEot:
        for (const auto& e : kEotReplies)
            if (std::strcmp(arg, e.name) == 0) {
                c.eotReply = e.reply;
                return 1;
            }
        // A word that is not in the table is a bad value (-1), not "not mine" (0); with 0,
        // ParseOptions would go on to try the id as a number.
        return -1;
    case kQuietAfterNaks:
        c.quietAfterNaks = true;
        return 1;
    case kSlowAt:
    case kSlowMs:
    case kDoubleAckAt:
        if (!ParseNumber(arg, 0, INT_MAX, &v)) return -1;
        if (id == kSlowAt) c.slowAt = int(v);
        if (id == kSlowMs) c.slowMs = unsigned(v);
        if (id == kDoubleAckAt) c.doubleAckAt = int(v);
        return 1;
    default:
        return 0;
    }
}

// "18180808" -> {0x18, 0x18, 0x08, 0x08}; false for anything else (odd length, not hex, empty).
bool ParseHex(const char* text, std::vector<uint8_t>* out) {
    const size_t length = std::strlen(text);
    if (length == 0 || length % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < length; i += 2) {
        const char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        // strtoul alone would be too lenient: it skips a leading space and takes a sign, so " 8"
        // or "+8" would pass as one byte. The cast is needed because isxdigit is undefined for a
        // negative char.
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !std::isxdigit(static_cast<unsigned char>(pair[1])))
            return false;
        out->push_back(static_cast<uint8_t>(std::strtoul(pair, &end, 16)));
    }
    return true;
}

// A hostile camera's replies: 1 taken, 0 not one of them, -1 a bad value.
int ApplyHostileReply(int id, const char* arg, Options& o) {
    devsim::DeviceConfig& c = o.config;
    long v = 0;
    switch (id) {
    case kVersionWithOpener:
        c.versionWithOpener = true;
        return 1;
    case kHangupOnQuery:
        c.hangupOnQuery = true;
        return 1;
    case kVersionBytes:
        return ParseHex(arg, &c.versionReply) ? 1 : -1;
    case kCancelBytes:
        return ParseHex(arg, &c.cancelBytes) ? 1 : -1;
    case kEotBytes:
        return ParseHex(arg, &c.eotBytes) ? 1 : -1;
    case kNoiseBytes:
        // Mind the names: --noise-bytes fills `noise`, the bytes themselves, while the field
        // called `noiseBytes` is the count given by --noise.
        return ParseHex(arg, &c.noise) ? 1 : -1;
    case kUnknownBytes:
        return ParseHex(arg, &c.unknownBytes) ? 1 : -1;
    case kVersionDelay:
    case kVersionChunk:
    case kSplitGap:
    case kCancelSplit:
    case kEotDelay:
    case kNoiseGap:
        // One parse serves the six numeric options, and the tests below pick the field. The limit
        // of INT_MAX makes the casts to unsigned and size_t exact.
        if (!ParseNumber(arg, 0, INT_MAX, &v)) return -1;
        if (id == kVersionDelay) c.versionDelayMs = unsigned(v);
        if (id == kVersionChunk) c.versionChunk = size_t(v);
        if (id == kSplitGap) c.splitGapMs = unsigned(v);
        if (id == kCancelSplit) c.cancelSplit = size_t(v);
        if (id == kEotDelay) c.eotDelayMs = unsigned(v);
        if (id == kNoiseGap) c.noiseGapMs = unsigned(v);
        return 1;
    default:
        return 0;
    }
}

// C escapes of a banner: \r \n \t \\ \xHH. 0 when one is malformed.
int Unescape(const char* text, std::vector<uint8_t>& out) {
    out.clear();
    for (const char* p = text; *p; ++p) {
        if (*p != '\\') {
            out.push_back(uint8_t(*p));
            continue;
        }
        // After a lone backslash at the end of the text, p now stands on the terminating zero. No
        // branch below matches it, so the function returns 0 before the loop could step past the
        // end.
        ++p;
        if (*p == 'r')
            out.push_back('\r');
        else if (*p == 'n')
            out.push_back('\n');
        else if (*p == 't')
            out.push_back('\t');
        else if (*p == '\\')
            out.push_back('\\');
        else if (*p == 'x' && std::isxdigit(uint8_t(p[1])) && std::isxdigit(uint8_t(p[2]))) {
            // Exactly two digits are copied out first, because strtol on the text itself would
            // also swallow hex digits that follow: "\x0D1" must give 0x0D and then the character
            // '1'. The test above reads p[2] only when p[1] is a digit, so it stays inside the
            // text.
            out.push_back(uint8_t(std::strtol(std::string(p + 1, 2).c_str(), nullptr, 16)));
            p += 2;
        } else
            return 0;
    }
    return 1;
}

// The options of a camera on a real USB line: 1 taken, 0 not one of them, -1 a bad value.
int ApplyUsbOption(int id, const char* arg, Options& o) {
    if (id != kBanner) return 0;
    return Unescape(arg, o.config.banner) ? 1 : -1;
}

// 1 parsed, 0 bad usage.
int ParseOptions(int argc, char** argv, Options& o) {
    // Each id is offered in turn to ApplyFlag, ApplyEndFault, ApplyHostileReply and
    // ApplyUsbOption, and what they all decline is treated as a number. The first answer other
    // than 0 settles it, so an id belongs in just one of them.
    int id;
    while ((id = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
        if (id == kHelp) {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (ApplyFlag(id, o)) continue;
        int endFault = ApplyEndFault(id, optarg, o);
        if (endFault == 0) endFault = ApplyHostileReply(id, optarg, o);
        const int usb = endFault == 0 ? ApplyUsbOption(id, optarg, o) : 0;
        if (endFault > 0 || usb > 0) continue;
        // Only options that require an argument can answer -1, so optarg is not null here.
        if (endFault < 0 || usb < 0) {
            std::fprintf(stderr, "devsim: bad value '%s'\n", optarg);
            return 0;
        }
        long v = 0;
        // optarg is null after the '?' of getopt_long, which has already printed its own message.
        // The test keeps ParseNumber from a null pointer, and the code below then fails without a
        // second message.
        const bool numeric = optarg && ParseNumber(optarg, 0, MaxFor(id), &v);
        if (!numeric || !ApplyNumber(id, v, o)) {
            if (optarg) std::fprintf(stderr, "devsim: bad value '%s'\n", optarg);
            return 0;
        }
    }
    // getopt_long moves words that are not options to the end, so whatever is left from optind on
    // is a stray argument, such as a path given without --link.
    if (optind != argc) {
        std::fprintf(stderr, "devsim: unexpected argument '%s'\n", argv[optind]);
        return 0;
    }
    return o.rack ? CheckRackOptions(o) : 1;
}

// Must run before a line is opened: once the pseudo-terminal is our controlling terminal, closing
// it raises SIGHUP, whose default action would end the process.
void InstallSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnSignal; // no SA_RESTART: waits wake up and look at the flag
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Closing the line (a hang-up fault) hangs up our own controlling terminal.
    signal(SIGHUP, SIG_IGN);
    // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE instead of
    // killing the simulator.
    signal(SIGPIPE, SIG_IGN);
}

// The slave becomes our controlling terminal, so that it cannot become the one of whoever opens
// it next (wineserver opens COM devices without O_NOCTTY). Returns the descriptor, or -1.
int TakeControllingTerminal(const std::string& slave) {
    // Only a session leader without a controlling terminal can take one, and setsid makes us that.
    // It fails when the process already leads its process group, as a job started directly from an
    // interactive shell does. That is reported but not fatal.
    if (setsid() < 0)
        std::fprintf(stderr, "devsim: setsid failed (%s); start devsim without job control\n",
                     std::strerror(errno));
    // O_NOCTTY leaves the taking of the terminal to the ioctl below, where a failure can be
    // reported. The descriptor is returned even if the ioctl fails.
    const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0 && ioctl(fd, TIOCSCTTY, 0) != 0)
        std::fprintf(stderr, "devsim: cannot make %s the controlling terminal (%s)\n",
                     slave.c_str(), std::strerror(errno));
    return fd;
}

void PrintLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Standard output is block-buffered when it goes to a pipe, so without the flush a program
    // waiting for "listening on" or an event line would not see it in time.
    std::fflush(stdout);
}

void PrintSummary(const devsim::DeviceResult& r, int complete) {
    PrintLine("devsim: " + devsim::DescribeResult(r, complete));
}

// What the host sent before its version query: nothing, unless the line echoed the camera's own
// bytes back (a cooked terminal) or the host wrote something else first.
std::string BeforeQuery(const devsim::DeviceResult& r) {
    // The search finds the first complete occurrence of these six bytes. If a query was noted but
    // this exact sequence is absent, `at` is the end and everything received counts as coming
    // before it.
    static const uint8_t kQuery[] = {'$', 'V', 0, 'V', '?', '?'};
    const auto at =
        std::search(r.received.begin(), r.received.end(), std::begin(kQuery), std::end(kQuery));
    if (at == r.received.begin() || !r.versionQueried) return "";
    std::string text = ", " + std::to_string(at - r.received.begin()) + " bytes before the query:";
    char hex[4];
    // The count in the text is the full one, but at most 32 bytes are listed. Two bytes 4F 4B
    // ahead of the query give ", 2 bytes before the query: 4F 4B".
    for (auto b = r.received.begin(); b != at && b - r.received.begin() < 32; ++b) {
        std::snprintf(hex, sizeof hex, " %02X", unsigned(*b));
        text += hex;
    }
    return text;
}

// A real device that may hang up between or during updates (a USB gadget's tty when the camera
// is unplugged): it is opened again, as often as it takes, and serving goes on. An unplug before
// the host began is no update.
devsim::ServeSummary ServeDevice(devsim::CSimDevice& device, const Options& o) {
    devsim::ServeSummary total;
    // Called with each result that ServeUpdates reports. Totals are kept here across hang-ups, and
    // a result without a single received byte leaves them alone, so pulling the plug on an idle
    // device uses up nothing of --count.
    const auto tell = [&total](const devsim::DeviceResult& r, int complete) {
        if (r.received.empty()) return;
        ++total.served;
        total.allComplete = total.allComplete && complete;
        total.lastComplete = complete;
        PrintLine("devsim: " + devsim::DescribeResult(r, complete) + BeforeQuery(r));
    };
    for (;;) {
        // With --count 3 and one update done, 2 are left. Since 0 stands for no limit, a
        // subtraction that reached 0 would serve forever; the return below, taken once served
        // reaches the count, prevents that.
        const long left = o.count == 0 ? 0 : o.count - total.served;
        const devsim::ServeSummary s = devsim::ServeUpdates(device, g_stop, left, o.idleMs, tell);
        total.hungUp = s.hungUp;
        // Only a hang-up with updates still owed goes on to the reopening; a stop signal, a
        // reached count or another end of ServeUpdates returns the totals.
        if (g_stop || !s.hungUp || (o.count > 0 && total.served >= o.count)) return total;
        PrintLine("devsim: " + o.device + " hung up");
        while (!g_stop && !device.ReopenSerial())
            poll(nullptr, 0, kReopenPollMs);
        if (g_stop) return total;
        PrintLine("devsim: listening on " + o.device + " again");
    }
}

// One camera on its own line: its pty becomes our controlling terminal, so that it cannot become
// the one of the program that opens it (TakeControllingTerminal).
int RunSingle(const Options& o) {
    devsim::CSimDevice device(o.config);
    std::string path = o.device;
    int ctty = -1;
    if (path.empty()) {
        path = device.OpenPty();
        if (path.empty()) {
            std::fprintf(stderr, "devsim: cannot create a pseudo-terminal\n");
            return 1;
        }
        // Done before the link is made and the path is printed, so that no program can learn the
        // path and open the terminal ahead of us. A failure gives -1, and serving goes on without
        // it.
        ctty = TakeControllingTerminal(path);
    } else if (!device.OpenSerial(path, o.config.baud)) {
        std::fprintf(stderr, "devsim: cannot open %s at %u baud\n", path.c_str(),
                     unsigned(o.config.baud));
        return 1;
    }
    // Like ln -sfn, but a file or folder that is no link is never replaced: it may be someone's.
    devsim::CLink link;
    if (!o.link.empty() && !link.Make(o.link, path, devsim::CLink::Replace::AnyLink)) {
        std::fprintf(stderr, "devsim: cannot make the link %s (%s)\n", o.link.c_str(),
                     std::strerror(errno));
        return 1;
    }
    std::printf("devsim: listening on %s\n", path.c_str());
    std::fflush(stdout);

    const devsim::ServeSummary summary =
        o.device.empty() ? devsim::ServeUpdates(device, g_stop, o.count, o.idleMs, PrintSummary)
                         : ServeDevice(device, o);
    // After a complete update the host reads nothing more; after a refusal or a cancel it may.
    if (summary.served > 0 && !summary.lastComplete && !g_stop) device.WaitDrained(kLastWordsMs);
    // Held open through the whole of serving. On Linux the master side reads EIO once no slave
    // descriptor is open, and this one keeps the slave open after a host closes its own.
    if (ctty >= 0) close(ctty);
    // Success needs at least one update: ending by signal or idle timeout before a host came gives
    // 1, as an incomplete image does.
    return (summary.served > 0 && summary.allComplete) ? 0 : 1;
}

// The cameras named by --plugged or --faults-on; 0 when the list is malformed or names no camera
// of the rack.
int CameraList(const std::string& list, long cameras, std::vector<int>& out) {
    // Valid numbers run from 0 to cameras - 1. An empty item as in "1,,2" is refused by
    // ParseNumber, and an empty list by the last line. Duplicates are kept, so "1,1" for --plugged
    // stops the start-up, as Plug returns 0 for a camera already plugged.
    out.clear();
    if (list == "none") return 1;
    if (list == "all") {
        for (int k = 0; k < cameras; ++k)
            out.push_back(k);
        return 1;
    }
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
        long k = 0;
        if (!ParseNumber(item.c_str(), 0, cameras - 1, &k)) return 0;
        out.push_back(int(k));
    }
    return out.empty() ? 0 : 1;
}

enum class Command { Continue, Quit };

// A bad or impossible command prints a message and the rack keeps running; just a bare `quit`
// gives Command::Quit. A third word makes a command invalid, and a missing number fails in
// ParseNumber as empty text. PtyPath is asked before Plug because Plug returns 0 both for a
// plugged camera and for a real failure.
Command RunCommand(const std::string& line, devsim::CCameraRack& rack) {
    std::istringstream words(line);
    std::string verb, number, extra;
    words >> verb >> number >> extra;
    if (verb.empty()) return Command::Continue;
    if (verb == "quit" && number.empty()) return Command::Quit;
    long k = -1;
    const bool valid = (verb == "plug" || verb == "unplug") && extra.empty() &&
                       ParseNumber(number.c_str(), 0, rack.Count() - 1, &k);
    if (!valid)
        std::fprintf(stderr, "devsim: bad command '%s' (plug K, unplug K, quit)\n", line.c_str());
    else if (verb == "plug" && !rack.PtyPath(int(k)).empty())
        std::fprintf(stderr, "devsim: camera %ld is already plugged\n", k);
    else if (verb == "plug" && !rack.Plug(int(k)))
        std::fprintf(stderr, "devsim: camera %ld cannot be plugged (%s)\n", k,
                     std::strerror(errno));
    else if (verb == "unplug" && !rack.Unplug(int(k)))
        std::fprintf(stderr, "devsim: camera %ld is not plugged\n", k);
    return Command::Continue;
}

// Reads the commands that arrived; false once standard input has ended.
bool ReadCommands(std::string& pending, devsim::CCameraRack& rack, bool& quit) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    // A timeout and a wait broken by a signal both count as "nothing yet", which takes the caller
    // back to its test of g_stop.
    if (poll(&pfd, 1, kCommandPollMs) <= 0) return true;
    char buffer[512];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
        // The last line may lack its newline, as with `printf quit | devsim ...`, so what is left
        // is run as a command before the end is reported.
        if (!pending.empty()) quit = RunCommand(pending, rack) == Command::Quit;
        pending.clear();
        return false;
    }
    pending.append(buffer, size_t(n));
    // Several lines can arrive in one read. The loop stops at `quit`, leaving later lines in the
    // buffer unrun.
    for (size_t end; !quit && (end = pending.find('\n')) != std::string::npos;) {
        quit = RunCommand(pending.substr(0, end), rack) == Command::Quit;
        pending.erase(0, end + 1);
    }
    return true;
}

int RunRack(const Options& o) {
    std::vector<int> atStart;
    // `--faults-on none` is refused below because an empty `faulty` list means every camera to the
    // rack, the opposite of what was asked.
    devsim::RackConfig config;
    // No camera with faults is said by giving no fault options.
    if (!CameraList(o.plugged, o.cameras, atStart) || o.faultsOn == "none" ||
        !CameraList(o.faultsOn, o.cameras, config.faulty)) {
        std::fprintf(stderr, "devsim: bad --plugged or --faults-on list\n");
        return 2;
    }
    config.device = o.config;
    config.outputPattern = o.config.outputPath;
    config.sysfsRoot = o.sysfsRoot;
    config.devDir = o.devDir;
    config.updates = o.count;
    config.idleMs = o.idleMs;
    // From here on the rack cleans up after itself: if a camera cannot be plugged below, the early
    // return destroys it, and its destructor unplugs those that were already in.
    devsim::CCameraRack rack(config, int(o.cameras), PrintLine);
    for (int k : atStart)
        if (!rack.Plug(k)) {
            std::fprintf(stderr, "devsim: camera %d cannot be plugged (%s)\n", k,
                         std::strerror(errno));
            return 1;
        }
    std::string pending;
    bool input = true, quit = false;
    // The end of standard input alone does not stop the rack, so `devsim --cameras 2 < /dev/null`
    // still serves its updates. With --count 0 a plugged camera keeps it going until a signal.
    while (!g_stop && !quit && (input || rack.IsServing())) {
        if (input)
            input = ReadCommands(pending, rack, quit);
        else
            poll(nullptr, 0, kCommandPollMs);
    }
    // Cameras already unplugged by command make Unplug return 0, which is ignored here. The totals
    // for the exit code are read afterwards.
    for (int k = 0; k < rack.Count(); ++k)
        rack.Unplug(k);
    return (rack.Served() > 0 && rack.AllComplete()) ? 0 : 1;
}

} // namespace

// Exit codes: 2 for bad usage, 0 when at least one update was served and each brought a whole
// image, and 1 otherwise. --help leaves from inside ParseOptions with 0.
int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    InstallSignals();
    return o.rack ? RunRack(o) : RunSingle(o);
}
