#include "frontend/cause.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "engine/protocol.h"
#include "platform/os.h"

namespace frontend {

namespace {

using flash::EndReason;
using flash::EndStep;

// 4190208 -> "4,190,208"
std::string Grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// 0x43 ('C'), 0x15 (NAK)
std::string ByteText(int b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(b) & 0xFFu);
    const char* name = nullptr;
    switch (b) {
    case protocol::kACK:
        name = "ACK";
        break;
    case protocol::kNAK:
        name = "NAK";
        break;
    case protocol::kCAN:
        name = "CAN";
        break;
    case protocol::kEOT:
        name = "EOT";
        break;
    case protocol::kSTX:
        name = "STX";
        break;
    default:
        break;
    }
    if (name) return std::string(hex) + " (" + name + ")";
    if (b >= 0x20 && b < 0x7F) return std::string(hex) + " ('" + static_cast<char>(b) + "')";
    return hex;
}

std::string Times(int count) {
    return count == protocol::kNakLimit ? std::string("ten times")
                                        : std::to_string(count) + " times";
}

// "block 17 of 1358", "the start command", "the end of the transfer (EOT)"
std::string Where(const flash::EndCause& end) {
    switch (end.step) {
    case EndStep::Query:
        return "the version query";
    case EndStep::Start:
        return "the start command";
    case EndStep::Block:
        return "block " + std::to_string(end.block) + " of " + std::to_string(end.blocks);
    case EndStep::Eot:
        return "the end of the transfer (EOT)";
    default:
        return "the update";
    }
}

std::string TooLarge(const flash::EndCause& end) {
    if (end.capacityCode < 0)
        return "the image has " + Grouped(end.imageSize) + " bytes; no camera takes more than " +
               Grouped(end.capacityLimit);
    const std::string code = std::to_string(end.capacityCode);
    if (end.capacityLimit == 0)
        return "the camera reports capacity code " + code + ", which takes no image";
    return "the camera takes at most " + Grouped(end.capacityLimit) + " bytes (capacity code " +
           code + "); the image has " + Grouped(end.imageSize);
}

std::string WriteFailure(const flash::EndCause& end) {
    if (end.sysError == 0) return "the camera took no data for " + Where(end);
    return Where(end) + " could not be written: " + platform::SystemErrorText(end.sysError);
}

} // namespace

std::string DescribeEnd(const flash::EndCause& end) {
    switch (end.reason) {
    case EndReason::OpenFailed:
        return "cannot open the port: " + platform::SystemErrorText(end.sysError);
    case EndReason::WriteFailed:
        return WriteFailure(end);
    case EndReason::HungUp:
        return "the camera hung up during " + Where(end);
    case EndReason::NoReply:
        return "no reply to " + Where(end) + " within " + std::to_string(end.seconds) + " s";
    case EndReason::Unexpected:
        if (end.step == EndStep::Eot)
            return "the camera answered " + Where(end) + " with " + ByteText(end.byte) +
                   " and did not confirm it";
        return "the camera answered " + Where(end) + " with " + ByteText(end.byte);
    case EndReason::Refused:
        if (end.byte == protocol::kNAK) return "the camera refused the start command (NAK)";
        return "the camera cancelled the update (CAN) in reply to " + Where(end);
    case EndReason::NakLimit:
        return "the camera refused " + Where(end) + " " + Times(end.count);
    case EndReason::ImageUnreadable:
        if (end.step == EndStep::Block)
            return "block " + std::to_string(end.block) + " of the image cannot be read";
        return "the image cannot be read";
    case EndReason::ImageTooLarge:
        return TooLarge(end);
    case EndReason::VersionUnanswered:
        return "no answer to the version query: not updated (an old camera? use --allow-old)";
    case EndReason::Unconfirmed:
        return "the camera confirmed neither the last block nor the end of the transfer";
    case EndReason::VersionDamaged:
        return "the camera's answer to the version query was damaged";
    case EndReason::Echoed:
        return "the port echoes what is sent: not a camera";
    case EndReason::VersionLate:
        return "the camera answered the version query too late: not sent to the old cameras' "
               "address";
    default:
        return ""; // done, stopped by the user, or nothing recorded
    }
}

} // namespace frontend
