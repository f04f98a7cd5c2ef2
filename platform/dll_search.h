// Where the process takes DLLs from. A program started from a Downloads folder must not run a DLL
// that someone left beside it, so everything it loads by name comes from the system folder.
#pragma once

#ifdef _WIN32
#include <windows.h>

namespace platform {

// Restricts the DLL search of every later load by name, the system's own included, to the system
// folder. Without the loader's search-flag update (an unpatched Windows 7) it at least takes the
// current directory out. Returns 1 when the search is limited to the system folder, 0 otherwise.
int RestrictDllSearch();

// Loads the DLL `name` (a bare file name) from the system folder and never from anywhere else;
// its own dependencies are looked for there first. Null when that fails.
HMODULE LoadSystemLibrary(const wchar_t* name);

} // namespace platform
#endif
