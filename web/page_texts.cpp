/*
 * Finds a page text by language, then by index, in one array per language whose entries follow the
 * order of PageTextIndex.
 */
#include "web/page_texts.h"

#include "app/texts.h"

namespace page_texts {
namespace {

// A missing entry would still compile and leave a null pointer at the end, so a new index needs a
// text in all four arrays.
const char16_t* const kEnglish[kPageTextCount] = {
    u"Connect camera",
    u"This browser cannot reach a USB serial device. Open this page in Chrome or Edge "
    u"(version 89 or later) on a computer.",
};

const char16_t* const kSimplifiedChinese[kPageTextCount] = {
    u"连接设备",
    u"此浏览器无法访问USB串口设备。请在电脑上用Chrome或Edge（89版或更高版本）打开本页。",
};

const char16_t* const kTraditionalChinese[kPageTextCount] = {
    u"連接設備",
    u"此瀏覽器無法存取USB序列埠裝置。請在電腦上用Chrome或Edge（89版或更新版本）開啟本頁。",
};

const char16_t* const kRussian[kPageTextCount] = {
    u"Подключить камеру",
    u"Этот браузер не работает с последовательными USB-устройствами. Откройте страницу в "
    u"Chrome или Edge (версии 89 или новее) на компьютере.",
};

} // namespace

const char16_t* PageTextFor(uint16_t langId, int index) {
    // Bounds every array read below: 1 is the last valid index, 2 already gives the empty text.
    if (index < 0 || index >= kPageTextCount) return u"";
    switch (langId) {
    case texts::kLangSimplifiedChinese:
        return kSimplifiedChinese[index];
    case texts::kLangTraditionalChinese:
        return kTraditionalChinese[index];
    case texts::kLangRussian:
        return kRussian[index];
    default:
        return kEnglish[index];
    }
}

} // namespace page_texts
