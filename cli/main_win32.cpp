#include <windows.h>

#include <cstdio>
#include <io.h>

#include "cli/main.h"
#include "platform/dll_search.h"

namespace {

// The length -1 makes the count include the terminating zero, which the last resize drops: L"ab"
// gives n = 3 and a string of size 2. A failed conversion gives n = 0 and an empty string.
std::string FromWide(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    s.resize(s.size() - 1);
    return s;
}

bool IsFolder(HANDLE handle) {
    FILE_STANDARD_INFO info{};
    return GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info) &&
           info.Directory;
}

// A standard handle that is not there (a parent that gave none) or not the caller's goes to NUL,
// as /dev/null takes a closed descriptor on POSIX: what we print then goes nowhere.
//
// Started from a Unix shell with standard descriptors closed (`>&- 2>&-`), Wine gives the numbers
// to its own descriptors, its working folder first and then the pipe to its server, and makes the
// standard handles of them: text written to that pipe breaks Wine's protocol with its server,
// which ends the process (status 1) in the middle of the transfer, before any CAN. No caller gives
// a folder as a standard handle: from one on, a pipe is Wine's too.
void FillMissingStandardHandles() {
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    FILE* const streams[] = {stdin, stdout, stderr};
    bool wines = false;
    for (int i = 0; i < 3; ++i) {
        HANDLE handle = GetStdHandle(ids[i]);
        const bool folder = handle != nullptr && handle != INVALID_HANDLE_VALUE && IsFolder(handle);
        wines = wines || folder;
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE && !folder &&
            !(wines && GetFileType(handle) == FILE_TYPE_PIPE))
            continue;
        if (!std::freopen("NUL", i == 0 ? "r" : "w", streams[i])) continue;
        SetStdHandle(ids[i], reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(streams[i]))));
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    platform::RestrictDllSearch();
    FillMissingStandardHandles();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(FromWide(argv[i]));
    return cli::Main(args);
}
