// CRC-16/XMODEM: polynomial 0x1021, initial value 0, most significant bit first.
#include <array>

#include "engine/flash.h"

namespace {

constexpr std::array<uint16_t, 256> MakeCrcTable() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t reg = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            reg = static_cast<uint16_t>((reg & 0x8000) ? (reg << 1) ^ 0x1021 : reg << 1);
        table[i] = reg;
    }
    return table;
}

// Computed by the compiler, so it sits in the program as constant data.
constexpr std::array<uint16_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x1021 && kCrcTable[2] == 0x2042 && kCrcTable[3] == 0x3063);

} // namespace

uint16_t CFLASH::Crc16(const uint8_t* data, int length) {
    uint16_t reg = 0;
    for (int i = 0; i < length; ++i)
        reg = static_cast<uint16_t>((reg << 8) ^ kCrcTable[((reg >> 8) ^ data[i]) & 0xFF]);
    return reg;
}
