// The program's entry: runs the application object and ends.
#include "framework/win_app.h"
#include "platform/dll_search.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Before any window exists: system code loads DLLs by name once windows are made.
    platform::RestrictDllSearch();
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    // The window code runs entirely inside InitInstance; nothing follows it.
    app->InitInstance();
    return 0;
}
