#include "app/update_app.h"

#include "app/update_dlg.h"

CUpdateApp theApp;

// The process keeps the privileges its token was given enabled or not as they were: nothing here
// needs more than an ordinary user's rights.
BOOL CUpdateApp::InitInstance() {
    CUpdateDlg dlg(nullptr);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return FALSE;
}
