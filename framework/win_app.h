// The application object: the one global object whose InitInstance the entry point runs.
#pragma once

#include <windows.h>

#include "framework/wnd.h"

class CWinApp {
  public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // FALSE: the program ends when it returns, without a message loop of the application.
    virtual BOOL InitInstance() { return FALSE; }

    CWnd* m_pMainWnd = nullptr;
};

// The application object constructed during static initialisation, or null.
CWinApp* AfxGetApp();
