// The system's open-file dialog.
#pragma once

#include <windows.h>

#include <commdlg.h>

#include "framework/string.h"
#include "framework/wnd.h"

// The filter in the dialog's form: every '|' of `bars` becomes a string end, and the list ends
// with an empty string.
CString FilterFromBars(const wchar_t* bars);

class CFileDialog {
  public:
    // `open` 1 for the open dialog; `defExt`, `fileName` and `filter` may be null.
    CFileDialog(BOOL open, const wchar_t* defExt, const wchar_t* fileName, DWORD flags,
                const wchar_t* filter, const CWnd* parent);
    CFileDialog(const CFileDialog&) = delete;
    CFileDialog& operator=(const CFileDialog&) = delete;

    // IDOK when the user chose a file, IDCANCEL otherwise.
    INT_PTR DoModal();
    CString GetPathName() const { return m_file; }

  private:
    BOOL m_bOpen;
    CString m_defExt;
    CString m_filter;
    CString m_file;
    DWORD m_flags;
    HWND m_hOwner;
};
