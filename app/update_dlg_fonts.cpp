// The window's fonts: the embedded user-interface font, registered for this process, and the font
// made from it at the window's DPI.
#include "app/update_dlg.h"

#include "app/resource_bytes.h"
#include "frontend/texts.h"
#include "res/resource.h"

namespace {

constexpr wchar_t kResourceTypeFont[] = L"OTF";
constexpr wchar_t kUiFontFace[] = L"Elektra Text Pro";

} // namespace

void CUpdateDlg::LoadUiFont() {
    DWORD size = 0;
    const void* data = ResourceBytes(kResourceTypeFont, IDR_FONT_BOLD, &size);
    if (!data) return;
    DWORD added = 0;
    m_hFontRes = AddFontMemResourceEx(const_cast<void*>(data), size, nullptr, &added);
}

// The controls with text of their own get the font; the hidden buttons and the bar keep the
// dialog's. The old font goes only once no control uses it.
void CUpdateDlg::SetUiFont(int dpi) {
    static_assert(texts::kCharsetAnsi == ANSI_CHARSET && texts::kCharsetGb2312 == GB2312_CHARSET &&
                      texts::kCharsetChineseBig5 == CHINESEBIG5_CHARSET,
                  "the font's character sets are the Win32 ones");
    HFONT font =
        CreateFontW(layout::UiFontHeight(dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                    texts::UiFontCharset(GetSystemDefaultLangID()), OUT_DEFAULT_PRECIS,
                    CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, kUiFontFace);
    for (int id : {IDC_UPDATE, IDCANCEL, IDC_VERSION, IDC_STATE})
        GetDlgItem(id).SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    m_fontUi.Attach(font);
}
