// A device's strings on arbitrary bytes: what is shown is valid UTF-8 without a control character,
// showing it again changes nothing, and the live view's cut never exceeds its width.
#include <cstdlib>
#include <string>

#include "serial/device_text.h"
#include "station/live_board.h"

namespace {

// 1 when `s` is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF) with no
// C0, DEL or C1 control character.
int IsCleanUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return 0;
        unsigned cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return 0;
            cp = cp << 6 | (t & 0x3F);
        }
        const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return 0;
        i += n;
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string shown = devicetext::Shown(raw);
    if (!IsCleanUtf8(shown) || devicetext::Shown(shown) != shown) std::abort();
    const int columns = size > 0 ? data[0] % 100 : 0;
    const std::string cut = station::CutToWidth(shown, columns);
    if (shown.compare(0, cut.size(), cut) != 0 || station::DisplayWidth(cut) > columns)
        std::abort();
    return 0;
}
