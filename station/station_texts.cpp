/*
 * Looks up a station text by language and index and fills its "{}" marks with the caller's values.
 * The four tables run parallel: the order of StationTextIndex decides the place of each text, so a
 * new text needs an enumerator and an entry at the same place in all four. StationText picks the
 * table, then builds the result in one pass; nothing is kept between calls.
 */
#include "station/station_texts.h"

#include "frontend/texts.h"

namespace station {
namespace {

// Also serves a language without a table of its own. One entry too many does not compile, but one
// too few does, and leaves a null pointer at the end that StationText cannot make a string of.
const char* const kEnglish[kStationTextCount] = {
    "device",
    "serial",
    "device version",
    "database",
    "time",
    "result",
    "starting",
    "waiting",
    "updating",
    "updated",
    "failed",
    "stopped",
    "{} cameras found; name one with --port, or update them all with --all:",
    "no camera found; connect it, or name the port with --port",
    "no camera matches --match {} ({} USB serial device(s) found)",
    "station: waiting for cameras (Ctrl-C ends)",
    "plugged in: updating",
    "station: {} after {} update(s)",
    "{} updated, {} failed, {} stopped",
    "{} cameras: {} running, {} updated, {} failed",
    "no camera to list",
    "Camera found on {}",
    "since the start: {} updated, {} failed",
    "not taken: the log cannot be written",
};

// Values go in by position, not by name, so each translation must keep the order of meaning: in
// the text of kStationCounts, updated, failed, stopped.
const char* const kSimplifiedChinese[kStationTextCount] = {
    "设备",
    "序列号",
    "设备版本",
    "数据库",
    "时间",
    "结果",
    "正在连接",
    "等待中",
    "升级中",
    "已升级",
    "失败",
    "已停止",
    "找到 {} 台设备；请用 --port 指定一台，或用 --all 全部升级：",
    "未找到设备；请连接设备，或用 --port 指定端口",
    "没有设备符合 --match {}（找到 {} 个USB串口设备）",
    "工作站：等待设备接入（按 Ctrl-C 结束）",
    "已接入：正在升级",
    "工作站：{}，共升级 {} 次",
    "{} 台已升级，{} 台失败，{} 台已停止",
    "{} 台设备：{} 台进行中，{} 台已升级，{} 台失败",
    "没有可列出的设备",
    "在 {} 上找到设备",
    "启动以来：{} 台已升级，{} 台失败",
    "未接收：日志无法写入",
};

// Has wording of its own, not just other characters: "updated" is 已更新 here and 已升级 in the
// simplified table.
const char* const kTraditionalChinese[kStationTextCount] = {
    "裝置",
    "序號",
    "裝置版本",
    "資料庫",
    "時間",
    "結果",
    "正在連線",
    "等待中",
    "更新中",
    "已更新",
    "失敗",
    "已停止",
    "找到 {} 台裝置；請用 --port 指定一台，或用 --all 全部更新：",
    "未找到裝置；請連接裝置，或用 --port 指定連接埠",
    "沒有裝置符合 --match {}（找到 {} 個USB序列裝置）",
    "工作站：等待裝置接入（按 Ctrl-C 結束）",
    "已接入：正在更新",
    "工作站：{}，共更新 {} 次",
    "{} 台已更新，{} 台失敗，{} 台已停止",
    "{} 台裝置：{} 台進行中，{} 台已更新，{} 台失敗",
    "沒有可列出的裝置",
    "在 {} 上找到裝置",
    "啟動以來：{} 台已更新，{} 台失敗",
    "未接收：日誌無法寫入",
};

// Counts stand after a colon, so no noun has to agree with them: "обновлено: 3, ошибок: 1".
const char* const kRussian[kStationTextCount] = {
    "устройство",
    "серийный номер",
    "версия устройства",
    "база",
    "время",
    "результат",
    "подключение",
    "ожидание",
    "обновление",
    "обновлено",
    "ошибка",
    "остановлено",
    "найдено камер: {}; укажите одну через --port или обновите все через --all:",
    "камера не найдена; подключите её или укажите порт через --port",
    "ни одна камера не подходит под --match {} (найдено USB-последовательных устройств: {})",
    "станция: ожидание камер (Ctrl-C — завершить)",
    "подключена: обновление",
    "станция: {}, обновлений: {}",
    "обновлено: {}, ошибок: {}, остановлено: {}",
    "камер: {}; идёт: {}, обновлено: {}, ошибок: {}",
    "нет камер для списка",
    "Камера найдена на {}",
    "с запуска: обновлено: {}, ошибок: {}",
    "не принята: журнал не записывается",
};

} // namespace

std::string StationText(uint16_t lang, int index, const std::vector<std::string>& values) {
    if (index < 0 || index >= kStationTextCount) return "";
    const char* const* table = kEnglish;
    if (lang == texts::kLangSimplifiedChinese)
        table = kSimplifiedChinese;
    else if (lang == texts::kLangTraditionalChinese)
        table = kTraditionalChinese;
    else if (lang == texts::kLangRussian)
        table = kRussian;
    const std::string text = table[index];
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "{}") == 0) {
            // A mark without a value leaves nothing, and values beyond the marks are ignored. A
            // value is not itself searched for marks. "station: {} after {} update(s)" with
            // "stopped" and "3" gives "station: stopped after 3 update(s)".
            if (next < values.size()) out += values[next];
            ++next;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace station
