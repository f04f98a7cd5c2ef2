#include <cwchar>

#include "serial/serial_port.h"

void ComDeviceName(int port, wchar_t* out, unsigned outLen) {
    if (out == nullptr || outLen == 0) return;
    // Only COM1..COM9 are reserved DOS names; higher numbers are reached through the device
    // namespace, where no colon follows.
    const int firstLongName = 10;
    const wchar_t* format = port < firstLongName ? L"COM%d:" : L"\\\\.\\COM%d";
    if (std::swprintf(out, outLen, format, port) < 0) out[0] = L'\0';
}
