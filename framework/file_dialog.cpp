#include "framework/file_dialog.h"

namespace {
// Room for the chosen path.
constexpr size_t kPathChars = 32768;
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
    BOOL chosen = m_bOpen ? ::GetOpenFileNameW(&ofn) : ::GetSaveFileNameW(&ofn);
    if (!chosen) return IDCANCEL;
    buffer.resize(buffer.find(L'\0'));
    m_file = buffer;
    return IDOK;
}
