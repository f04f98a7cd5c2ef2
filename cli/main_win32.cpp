/*
 * Restricts the DLL search before anything else, then converts the wide arguments after the
 * program's name to UTF-8 for Main, whose result becomes the exit status.
 */
#include <windows.h>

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

} // namespace

int wmain(int argc, wchar_t** argv) {
    platform::RestrictDllSearch();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(FromWide(argv[i]));
    return cli::Main(args);
}
