// The program's entry: runs the application object and ends.
#include "framework/win_app.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    // The window code runs entirely inside InitInstance; nothing follows it.
    app->InitInstance();
    return 0;
}
