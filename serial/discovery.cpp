#include "serial/discovery.h"

#include <climits>

namespace discovery {
namespace {

template <class Ch> unsigned FoldAscii(Ch c) {
    unsigned u = static_cast<unsigned>(c);
    return (u >= 'A' && u <= 'Z') ? u + ('a' - 'A') : u;
}

template <class Ch> int DigitValue(Ch c) {
    unsigned u = static_cast<unsigned>(c);
    return (u >= '0' && u <= '9') ? static_cast<int>(u - '0') : -1;
}

// Saturates instead of overflowing: an absurdly long run of digits names no port that opens.
int AppendDigit(int number, int digit) {
    if (number > (INT_MAX - digit) / 10) return INT_MAX;
    return number * 10 + digit;
}

// 1 when `number` is the device's port: the remembered one, or one that opens.
int TakeNumber(int number, const PortProbe& probe, std::atomic<int>& port) {
    if (number == port.load()) return 1;
    if (!probe(number)) return 0;
    port.store(number);
    return 1;
}

// Scans the name behind the description up to and including its terminator; a name that fills the
// whole buffer without one ends at the buffer's end.
template <class Ch>
int ScanNumbers(const Ch* name, const PortProbe& probe, std::atomic<int>& port) {
    int number = 0;
    for (int i = kDescriptionLength; i < kNameChars; ++i) {
        const Ch c = name[i];
        const int digit = DigitValue(c);
        if (digit >= 0) {
            number = AppendDigit(number, digit);
            if (i + 1 < kNameChars) continue;
        }
        if (number > 0 && TakeNumber(number, probe, port)) return 1;
        number = 0;
        if (c == Ch(0)) break;
    }
    return 0;
}

// Windows names every port "<description> (COMn)" and a second device of a kind
// "<description> #2 (COMn)": when the name ends in "(COMn)", n is the port and the other digits are
// not. 1 when it does, with the number (0 for "(COM0)", which names no port) in `number`.
template <class Ch> int TrailingComNumber(const Ch* name, int* number) {
    static const char kOpen[] = "(com";
    const int openLength = sizeof(kOpen) - 1;
    int end = kDescriptionLength;
    while (end < kNameChars && name[end] != Ch(0))
        ++end;
    if (end == kDescriptionLength || name[end - 1] != Ch(')')) return 0;
    int first = end - 1;
    while (first > kDescriptionLength && DigitValue(name[first - 1]) >= 0)
        --first;
    if (first == end - 1 || first - openLength < kDescriptionLength) return 0;
    for (int i = 0; i < openLength; ++i) {
        if (FoldAscii(name[first - openLength + i]) != static_cast<unsigned>(kOpen[i])) return 0;
    }
    *number = 0;
    for (int i = first; i < end - 1; ++i)
        *number = AppendDigit(*number, DigitValue(name[i]));
    return 1;
}

template <class Ch> int ScanName(const Ch* name, const PortProbe& probe, std::atomic<int>& port) {
    int number = 0;
    if (!TrailingComNumber(name, &number)) return ScanNumbers(name, probe, port);
    return number > 0 && TakeNumber(number, probe, port) ? 1 : 0;
}

} // namespace

template <class Ch> int MatchesDescription(const Ch* name) {
    for (int i = 0; i < kDescriptionLength; ++i) {
        if (FoldAscii(name[i]) != FoldAscii(kDeviceDescription[i])) return 0;
    }
    return 1;
}

template <class Ch>
int FindDevicePort(const NameSource<Ch>& names, const PortProbe& probe, std::atomic<int>& port,
                   int* cameras) {
    Ch name[kNameChars];
    int found = 0;
    int matching = 0;
    for (uint32_t index = 0;; ++index) {
        name[0] = Ch(0);
        const int result = names(index, name);
        if (result == kNoName) continue;
        if (result != kNameOk) break;
        if (!MatchesDescription(name)) continue;
        ++matching;
        if (!found) found = ScanName(name, probe, port);
        if (found && !cameras) break;
    }
    if (cameras) *cameras = matching;
    return found;
}

void MonitorScan(std::atomic<int>& connected, const MonitorHooks& hooks) {
    if (hooks.findDevice()) {
        // The port number is already stored, so a reader that sees the flag also sees the number.
        if (connected.load() == 0) {
            connected.store(1);
            hooks.onFound();
        }
        return;
    }
    connected.store(0);
    hooks.onLost();
}

template int MatchesDescription<char16_t>(const char16_t*);
template int MatchesDescription<wchar_t>(const wchar_t*);
template int FindDevicePort<char16_t>(const NameSource<char16_t>&, const PortProbe&,
                                      std::atomic<int>&, int*);
template int FindDevicePort<wchar_t>(const NameSource<wchar_t>&, const PortProbe&,
                                     std::atomic<int>&, int*);

} // namespace discovery
