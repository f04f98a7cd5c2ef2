#include "framework/file_dialog.h"

#include "platform/dll_search.h"

namespace {
// Room for the chosen path.
constexpr size_t kPathChars = 32768;

using FileNameFn = BOOL(WINAPI*)(OPENFILENAMEW*);

// comdlg32 is loaded when a dialog is first asked for rather than imported: an import brings its
// own dependencies (comctl32 among them) in at start-up, before the program can limit where DLLs
// come from. It stays loaded for the dialogs to come.
FileNameFn FileDialogCall(BOOL open) {
    static const HMODULE comdlg = platform::LoadSystemLibrary(L"comdlg32.dll");
    if (!comdlg) return nullptr;
    return reinterpret_cast<FileNameFn>(reinterpret_cast<void*>(
        ::GetProcAddress(comdlg, open ? "GetOpenFileNameW" : "GetSaveFileNameW")));
}
} // namespace

CString FilterFromBars(const wchar_t* bars) {
    CString filter = bars ? bars : L"";
    for (wchar_t& ch : filter)
        if (ch == L'|') ch = L'\0';
    // The string's own terminator then closes the list with an empty string.
    if (filter.empty() || filter.back() != L'\0') filter.push_back(L'\0');
    return filter;
}

CFileDialog::CFileDialog(BOOL open, const wchar_t* defExt, const wchar_t* fileName, DWORD flags,
                         const wchar_t* filter, const CWnd* parent)
    : m_bOpen(open), m_defExt(defExt ? defExt : L""), m_filter(FilterFromBars(filter)),
      m_file(fileName ? fileName : L""), m_flags(flags),
      m_hOwner(parent ? parent->GetSafeHwnd() : nullptr) {}

INT_PTR CFileDialog::DoModal() {
    CString buffer = m_file;
    buffer.resize(kPathChars, L'\0');
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hOwner;
    ofn.lpstrFilter = m_filter.c_str();
    ofn.lpstrFile = &buffer[0];
    ofn.nMaxFile = static_cast<DWORD>(kPathChars);
    ofn.lpstrDefExt = m_defExt.empty() ? nullptr : m_defExt.c_str();
    ofn.Flags = m_flags;
    FileNameFn show = FileDialogCall(m_bOpen);
    if (!show || !show(&ofn)) return IDCANCEL;
    buffer.resize(buffer.find(L'\0'));
    m_file = buffer;
    return IDOK;
}
