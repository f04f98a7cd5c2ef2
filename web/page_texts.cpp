/*
 * Holds the web page's own wording as four constant tables, one per language, and looks a text up
 * in two steps: the index is checked first, then the language identifier picks the table. The
 * tables share one order, that of PageTextIndex, so a text added, removed or moved there must
 * change at the same place in all four. The returned pointers refer to static storage, so callers
 * never free them.
 */
#include "web/page_texts.h"

#include "frontend/texts.h"

namespace page_texts {
namespace {

// Adjacent literals join into one entry, and only a comma ends it. A lost comma merges two texts,
// shifts the later ones down and leaves a null pointer at index 9, which still compiles; an
// eleventh entry does not.
const char16_t* const kEnglish[kPageTextCount] = {
    u"Connect camera",
    u"This browser cannot reach a USB serial device. Open this page in Chrome or Edge "
    u"(version 89 or later) on a computer.",
    u"This page can reach the camera only when it is opened over HTTPS (or on this computer as "
    u"localhost). Open it from its https:// address.",
    u"USB state: press \"Connect camera\" and choose the camera.",
    u"No camera was chosen. Check that the cable is plugged in, that the camera is switched on, "
    u"and that no other program or browser tab is using it; then press \"Connect camera\" "
    u"again.",
    u"Try again",
    u"Do not unplug the camera until the update has finished.",
    u"no answer (an older camera)",
    u"Web page version",
    u"Save log",
};

// Entries 3 and 4 quote the button label of entry 0, here as in the other tables, so a new label
// must be changed in all three places.
const char16_t* const kSimplifiedChinese[kPageTextCount] = {
    u"连接设备",
    u"此浏览器无法访问USB串口设备。请在电脑上用Chrome或Edge（89版或更高版本）打开本页。",
    u"只有通过HTTPS（或在本机以localhost）打开本页时，才能访问设备。请用以https://"
    u"开头的地址打开本页。",
    u"USB状态: 请按“连接设备”并选择设备。",
    u"未选择设备。请检查数据线是否插好、设备是否已开机，以及是否有其他程序或浏览器标签页正在使用它"
    u"，"
    u"然后再按“连接设备”。",
    u"重试",
    u"升级完成前请勿拔下设备。",
    u"无应答（较早的设备）",
    u"网页版本",
    u"保存日志",
};

const char16_t* const kTraditionalChinese[kPageTextCount] = {
    u"連接設備",
    u"此瀏覽器無法存取USB序列埠裝置。請在電腦上用Chrome或Edge（89版或更新版本）開啟本頁。",
    u"只有透過HTTPS（或在本機以localhost）開啟本頁時，才能存取設備。請用以https://"
    u"開頭的網址開啟本頁。",
    u"USB狀態: 請按「連接設備」並選擇設備。",
    u"未選擇設備。請檢查傳輸線是否插好、設備是否已開機，以及是否有其他程式或瀏覽器分頁正在使用它，"
    u"然後再按「連接設備」。",
    u"重試",
    u"升級完成前請勿拔下設備。",
    u"無回應（較舊的設備）",
    u"網頁版本",
    u"儲存記錄檔",
};

const char16_t* const kRussian[kPageTextCount] = {
    u"Подключить камеру",
    u"Этот браузер не работает с последовательными USB-устройствами. Откройте страницу в "
    u"Chrome или Edge (версии 89 или новее) на компьютере.",
    u"Страница может работать с камерой, только если она открыта по HTTPS (или на этом "
    u"компьютере как localhost). Откройте её по адресу, который начинается с https://.",
    u"USB-статус: нажмите «Подключить камеру» и выберите камеру.",
    u"Камера не выбрана. Проверьте, что кабель подключён, камера включена и никакая другая "
    u"программа или вкладка браузера её не использует, затем снова нажмите «Подключить камеру».",
    u"Повторить",
    u"Не отключайте камеру, пока обновление не завершится.",
    u"нет ответа (старая камера)",
    u"Версия веб-страницы",
    u"Сохранить журнал",
};

} // namespace

const char16_t* PageTextFor(uint16_t langId, int index) {
    // Runs before any table is read: -1 and 10 both give the empty text, while 9 is the last valid
    // index.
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
