#include "frontend/cause.h"

#include <cstdio>

#include "engine/protocol.h"
#include "frontend/texts.h"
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

// The words of one cause in one language.
class CWords {
  public:
    CWords(const flash::EndCause& end, uint16_t lang) : m_end(end), m_lang(lang) {}

    std::string Say(int index, const std::vector<std::string>& values = {}) const {
        return texts::Format(m_lang, index, values);
    }
    // Where the update was: "block 17 of 1358", "the start command"; `of` for what it was of.
    std::string Where(bool of = false) const {
        const int offset = of ? 1 : 0;
        switch (m_end.step) {
        case EndStep::Query:
            return Say(texts::kWhereQuery + offset);
        case EndStep::Start:
            return Say(texts::kWhereStart + offset);
        case EndStep::Block:
            return Say(texts::kWhereBlock + offset,
                       {std::to_string(m_end.block), std::to_string(m_end.blocks)});
        case EndStep::Eot:
            return Say(texts::kWhereEot + offset);
        default:
            return Say(texts::kWhereUpdate + offset);
        }
    }
    std::string TooLarge() const {
        if (m_end.capacityCode < 0)
            return Say(texts::kCauseImageTooLarge,
                       {Grouped(m_end.imageSize), Grouped(m_end.capacityLimit)});
        const std::string code = std::to_string(m_end.capacityCode);
        if (m_end.capacityLimit == 0) return Say(texts::kCauseNoCapacity, {code});
        return Say(texts::kCauseCapacity,
                   {Grouped(m_end.capacityLimit), code, Grouped(m_end.imageSize)});
    }
    std::string WriteFailure() const {
        if (m_end.sysError == 0) return Say(texts::kCauseNoData, {Where(true)});
        return Say(texts::kCauseNotWritten, {Where(), platform::SystemErrorText(m_end.sysError)});
    }
    std::string Refusal() const {
        if (m_end.byte == protocol::kNAK) return Say(texts::kCauseRefusedStart);
        return Say(texts::kCauseCancelled, {Where()});
    }
    std::string NakLimit() const {
        if (m_end.count == protocol::kNakLimit) return Say(texts::kCauseRefusedTenTimes, {Where()});
        return Say(texts::kCauseRefusedTimes, {Where(), std::to_string(m_end.count)});
    }
    std::string Unreadable() const {
        if (m_end.step == EndStep::Block)
            return Say(texts::kCauseBlockUnreadable, {std::to_string(m_end.block)});
        return Say(texts::kCauseImageUnreadable);
    }
    std::string Unexpected() const {
        const int index =
            m_end.step == EndStep::Eot ? texts::kCauseAnsweredUnconfirmed : texts::kCauseAnswered;
        return Say(index, {Where(), ByteText(m_end.byte)});
    }

  private:
    const flash::EndCause& m_end;
    uint16_t m_lang;
};

} // namespace

std::string DescribeEnd(const flash::EndCause& end, uint16_t lang) {
    const CWords words(end, lang);
    switch (end.reason) {
    case EndReason::OpenFailed:
        return words.Say(texts::kCauseCannotOpen, {platform::SystemErrorText(end.sysError)});
    case EndReason::WriteFailed:
        return words.WriteFailure();
    case EndReason::HungUp:
        return words.Say(texts::kCauseHungUp, {words.Where(true)});
    case EndReason::NoReply:
        return words.Say(texts::kCauseNoReply, {words.Where(), std::to_string(end.seconds)});
    case EndReason::Unexpected:
        return words.Unexpected();
    case EndReason::Refused:
        return words.Refusal();
    case EndReason::NakLimit:
        return words.NakLimit();
    case EndReason::ImageUnreadable:
        return words.Unreadable();
    case EndReason::ImageTooLarge:
        return words.TooLarge();
    case EndReason::VersionUnanswered:
        return words.Say(texts::kCauseVersionUnanswered);
    case EndReason::Unconfirmed:
        return words.Say(texts::kCauseUnconfirmed);
    case EndReason::VersionDamaged:
        return words.Say(texts::kCauseVersionDamaged);
    case EndReason::Echoed:
        return words.Say(texts::kCauseEchoed);
    case EndReason::VersionLate:
        return words.Say(texts::kCauseVersionLate);
    default:
        return ""; // done, stopped by the user, or nothing recorded
    }
}

} // namespace frontend
