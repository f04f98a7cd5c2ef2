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

int PortLockName(const wchar_t* device, wchar_t* out, unsigned outLen) {
    static const wchar_t kPrefix[] = L"Local\\Kestrix.UPDATER.port.";
    const unsigned prefixLen = sizeof(kPrefix) / sizeof(kPrefix[0]) - 1;
    if (device == nullptr || out == nullptr || outLen <= prefixLen) return 0;
    // The device namespace's prefix and a DOS name's colon name the same port.
    const wchar_t* name = device;
    if (std::wcsncmp(name, L"\\\\.\\", 4) == 0 || std::wcsncmp(name, L"\\\\?\\", 4) == 0) name += 4;
    size_t len = std::wcslen(name);
    if (len > 0 && name[len - 1] == L':') --len;
    if (len == 0 || prefixLen + len + 1 > outLen) return 0;
    std::wmemcpy(out, kPrefix, prefixLen);
    for (size_t i = 0; i < len; ++i) {
        wchar_t c = name[i];
        // Device names are case-blind; a backslash would name a namespace.
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (c == L'\\') c = L'/';
        out[prefixLen + i] = c;
    }
    out[prefixLen + len] = L'\0';
    return 1;
}
