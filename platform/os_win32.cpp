/*
 * Answers the same questions through Win32 and the wide-character C runtime. UTF-8 names pass
 * through ToPath before a file is opened, and two files are compared by the identity the file
 * system reports for their open handles. System errors here are GetLastError codes, not errno
 * values, and are worded for a serial port.
 */
#include "platform/os.h"

#include <windows.h>

namespace platform {

platform::PathString ToPath(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    // The length -1 makes the count include the terminating null, which the resize drops: "ab"
    // gives n = 3 and a path of 2. UTF-16 never needs more units than UTF-8 has bytes, so the
    // buffer suffices; a failed conversion yields an empty path.
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], static_cast<int>(w.size()));
    w.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
    return w;
}

std::string HostName() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    // On success size has become the name's length without its null.
    return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
}

namespace {

// The volume and index of an existing file or folder; false when it cannot be opened.
bool FileIdOf(const std::string& utf8, BY_HANDLE_FILE_INFORMATION* info) {
    // Access 0 asks for no reading or writing, only for the file's data about itself; the backup
    // flag is what lets a folder be opened.
    HANDLE file =
        CreateFileW(ToPath(utf8).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, info) != 0;
    CloseHandle(file);
    return known;
}

} // namespace

int SameFile(const std::string& a, const std::string& b) {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    if (!FileIdOf(a, &first) || !FileIdOf(b, &second)) return 0;
    // An index is unique only within its volume, so the serial number must match too.
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
                   first.nFileIndexHigh == second.nFileIndexHigh &&
                   first.nFileIndexLow == second.nFileIndexLow
               ? 1
               : 0;
}

std::FILE* CreateForWriting(const std::string& utf8) {
    return _wfopen(ToPath(utf8).c_str(), L"wb");
}

std::FILE* OpenForReading(const platform::PathString& path) {
    return _wfopen(path.c_str(), L"rb");
}

std::tm BrokenDownTime(int64_t unixTime, bool utc) {
    // 64-bit times on both systems, whatever width time_t has there.
    const __time64_t t = unixTime;
    std::tm out{};
    if (utc)
        _gmtime64_s(&out, &t);
    else
        _localtime64_s(&out, &t);
    return out;
}

std::string SystemErrorText(int error) {
    switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such port";
    case ERROR_ACCESS_DENIED:
    // Opening a serial port that is already open is refused with access denied, hence the shared
    // wording.
    case ERROR_SHARING_VIOLATION:
        return "busy: another program is using it";
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_BROKEN_PIPE:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_NOT_CONNECTED:
        return "the device is gone (system error " + std::to_string(error) + ")";
    default:
        return "system error " + std::to_string(error);
    }
}

int IsBusyError(int error) {
    const DWORD code = static_cast<DWORD>(error);
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? 1 : 0;
}

} // namespace platform
