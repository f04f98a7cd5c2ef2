#include "serial/com_name.h"

#include <cwchar>

#include "serial/serial_port.h"

namespace {

// The part of a port's device name that names the port: without the device namespace's prefix
// ("\\.\", "\\?\") or a DOS name's colon, which name the same port. Its length in `*length`.
template <class Ch> const Ch* PortNameCore(const Ch* name, size_t* length) {
    if (name[0] == Ch('\\') && name[1] == Ch('\\') && (name[2] == Ch('.') || name[2] == Ch('?')) &&
        name[3] == Ch('\\'))
        name += 4;
    size_t len = 0;
    while (name[len] != Ch(0))
        ++len;
    if (len > 0 && name[len - 1] == Ch(':')) --len;
    *length = len;
    return name;
}

// Device names are case-blind.
template <class Ch> Ch Upper(Ch c) {
    return c >= Ch('a') && c <= Ch('z') ? static_cast<Ch>(c - Ch('a') + Ch('A')) : c;
}

} // namespace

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
    size_t len = 0;
    const wchar_t* name = PortNameCore(device, &len);
    if (len == 0 || prefixLen + len + 1 > outLen) return 0;
    std::wmemcpy(out, kPrefix, prefixLen);
    for (size_t i = 0; i < len; ++i)
        // A backslash would name a namespace.
        out[prefixLen + i] = name[i] == L'\\' ? L'/' : Upper(name[i]);
    out[prefixLen + len] = L'\0';
    return 1;
}

int ComPortNumber(const std::string& port) {
    size_t len = 0;
    const char* name = PortNameCore(port.c_str(), &len);
    if (len < 4 || Upper(name[0]) != 'C' || Upper(name[1]) != 'O' || Upper(name[2]) != 'M')
        return 0;
    int n = 0;
    for (size_t i = 3; i < len; ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 9999) return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}
