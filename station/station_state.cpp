/*
 * Keeps the station's counts and remembered plugs, and carries them to and from a text file of one
 * item a line. CStateFile::Open reads the text, StateFromText checks the header and LineInto takes
 * each line; the state then changes through CountEnd, AddPlug and ForgetPlug, and Save writes it
 * whole through StateAsText and ReplaceFile. Writer and reader must agree on the fields, so a
 * change to one needs the other. An empty m_path means memory only, and Save then writes nothing.
 */
#include "station/station_state.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "platform/os.h"
#include "station/station_os.h"

namespace station {

namespace {

// Must fill the first line exactly: a file with any other first line, even this one ending in CR
// LF, is set aside by Open as no state.
constexpr char kHeader[] = "kestrix-station-state 1";

std::string Calendar(int64_t unixTime, const char* format) {
    const std::tm local = platform::BrokenDownTime(unixTime, false);
    char text[32];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// unixTime and seen take no part, so a plug updated again matches its older mark.
bool Same(const PlugMark& a, const PlugMark& b) {
    return a.devnum == b.devnum && a.usbPort == b.usbPort && a.serial == b.serial &&
           a.imageSha256 == b.imageSha256;
}

// A field that holds no space: "-" for none, '%' and what is not printable ASCII (and a "-" of
// its own) as %XX.
std::string Encoded(const std::string& text) {
    if (text.empty()) return "-";
    std::string out;
    for (char c : text) {
        // Unsigned first: a UTF-8 byte above 0x7F may be a negative char, and would not print as
        // two hex digits. "A B%" becomes "A%20B%25", and a lone "-" becomes "%2D".
        const unsigned char u = static_cast<unsigned char>(c);
        if (u > 0x20 && u < 0x7F && c != '%' && !(c == '-' && text.size() == 1)) {
            out += c;
            continue;
        }
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", u);
        out += escape;
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool Decoded(const std::string& field, std::string* out) {
    out->clear();
    if (field == "-") return true;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            *out += field[i];
            continue;
        }
        // Both digits must lie within the field: "%20" passes with i = 0, as 2 < 3, while "%2"
        // fails, as its size is only 2.
        const int high = i + 2 < field.size() ? HexDigit(field[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(field[i + 2]) : -1;
        if (low < 0) return false;
        *out += char(high * 16 + low);
        i += 2;
    }
    return !out->empty();
}

// Digits only, no sign, within `max`.
bool Number(const std::string& field, long long max, long long* out) {
    if (field.empty() || field.size() > 19) return false;
    long long value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > max) return false;
    }
    *out = value;
    return true;
}

bool Count(const std::string& field, int* out) {
    long long value = 0;
    if (!Number(field, INT_MAX, &value)) return false;
    *out = int(value);
    return true;
}

// "2027-01-04", or "2027-W01" with `week`.
bool CalendarKey(const std::string& field, bool week) {
    // Each d stands for a digit, any other character for itself.
    const std::string shape = week ? "dddd-Wdd" : "dddd-dd-dd";
    if (field.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? (field[i] < '0' || field[i] > '9') : field[i] != shape[i])
            return false;
    return true;
}

bool TallyFrom(const std::vector<std::string>& f, size_t at, Tally* out) {
    // Exactly two numbers must follow the fields before `at`: "day 2027-01-04 5 1" has 4 fields,
    // and at = 2 gives updated 5, failed 1.
    return f.size() == at + 2 && Count(f[at], &out->updated) && Count(f[at + 1], &out->failed);
}

bool PlugFrom(const std::vector<std::string>& f, PlugMark* mark) {
    long long devnum = 0, when = 0;
    // The field count comes first, since it guards the indexing after it. The serial may be empty
    // ("-"), the place may not, and the bus's number must be above 0 and fit the 32 bits of an
    // unsigned long on Windows.
    if (f.size() != 6 || !Decoded(f[1], &mark->usbPort) || mark->usbPort.empty() ||
        !Number(f[2], 0xFFFFFFFFll, &devnum) || devnum == 0 || !Decoded(f[3], &mark->serial) ||
        f[4].size() != 64 || !Number(f[5], LLONG_MAX, &when))
        return false;
    for (char c : f[4])
        if (HexDigit(c) < 0) return false;
    mark->devnum = static_cast<unsigned long>(devnum);
    mark->imageSha256 = f[4];
    mark->unixTime = when;
    return true;
}

// One line of the file into `state`; false when it cannot be read.
bool LineInto(const std::string& line, StationState* state) {
    std::vector<std::string> f;
    std::istringstream words(line);
    for (std::string word; words >> word;)
        f.push_back(word);
    if (f.empty()) return false;
    const std::string& kind = f[0];
    if (kind == "since" && f.size() == 2 && CalendarKey(f[1], false)) {
        state->since = f[1];
        return true;
    }
    if (kind == "all") return TallyFrom(f, 1, &state->all);
    if ((kind == "day" || kind == "week") && f.size() == 4 && CalendarKey(f[1], kind == "week")) {
        (kind == "day" ? state->day : state->week) = f[1];
        return TallyFrom(f, 2, kind == "day" ? &state->today : &state->thisWeek);
    }
    PlugMark mark;
    if (kind != "plug" || !PlugFrom(f, &mark)) return false;
    // Through AddPlug, so that a file with repeated or too many plugs still yields one of each and
    // no more than the last kMaxPlugMarks.
    AddPlug(*state, mark);
    return true;
}

} // namespace

std::string DayOf(int64_t unixTime) {
    return Calendar(unixTime, "%Y-%m-%d");
}

std::string WeekOf(int64_t unixTime) {
    // %G is the year the ISO week belongs to, not the calendar's: 2027-01-01, a Friday, is in
    // "2026-W53".
    return Calendar(unixTime, "%G-W%V");
}

void CountEnd(StationState& state, bool updated, int64_t unixTime) {
    const std::string day = DayOf(unixTime), week = WeekOf(unixTime);
    // Compared before the new keys are stored below. With day "2027-01-04" and today at 5 and 1, a
    // success on the 5th leaves today at 1 and 0, while all and thisWeek go up by one.
    if (state.day != day) state.today = {};
    if (state.week != week) state.thisWeek = {};
    state.day = day;
    state.week = week;
    if (state.since.empty()) state.since = day;
    for (Tally* tally : {&state.all, &state.today, &state.thisWeek})
        ++(updated ? tally->updated : tally->failed);
}

Tally TodayOf(const StationState& state, int64_t unixTime) {
    // Nothing is reset here, so an idle station shows 0 after midnight without a change to save.
    return state.day == DayOf(unixTime) ? state.today : Tally{};
}

Tally ThisWeekOf(const StationState& state, int64_t unixTime) {
    return state.week == WeekOf(unixTime) ? state.thisWeek : Tally{};
}

// The pointer goes into state.plugs: AddPlug and ForgetPlug may invalidate it.
PlugMark* FindPlug(StationState& state, const PlugMark& mark) {
    for (PlugMark& plug : state.plugs)
        if (Same(plug, mark)) return &plug;
    return nullptr;
}

void AddPlug(StationState& state, const PlugMark& mark) {
    // An older mark of the same plug goes first, so the new one stands at the end as the newest.
    // `mark` must not itself be an element of state.plugs, since this would erase it.
    ForgetPlug(state, mark);
    state.plugs.push_back(mark);
    if (state.plugs.size() > kMaxPlugMarks)
        state.plugs.erase(state.plugs.begin(),
                          state.plugs.begin() + long(state.plugs.size() - kMaxPlugMarks));
}

bool ForgetPlug(StationState& state, const PlugMark& mark) {
    for (auto it = state.plugs.begin(); it != state.plugs.end(); ++it)
        if (Same(*it, mark)) {
            state.plugs.erase(it);
            return true;
        }
    return false;
}

std::string StateAsText(const StationState& s) {
    std::string text = std::string(kHeader) + "\n";
    // Empty dates are left out, as LineInto would refuse a line without its key.
    if (!s.since.empty()) text += "since " + s.since + "\n";
    const auto tally = [](const Tally& t) {
        return std::to_string(t.updated) + " " + std::to_string(t.failed) + "\n";
    };
    text += "all " + tally(s.all);
    if (!s.day.empty()) text += "day " + s.day + " " + tally(s.today);
    if (!s.week.empty()) text += "week " + s.week + " " + tally(s.thisWeek);
    for (const PlugMark& p : s.plugs)
        text += "plug " + Encoded(p.usbPort) + " " + std::to_string(p.devnum) + " " +
                Encoded(p.serial) + " " + p.imageSha256 + " " + std::to_string(p.unixTime) + "\n";
    return text;
}

int StateFromText(const std::string& text, StationState* state, int* damaged) {
    *state = StationState{};
    *damaged = 0;
    const size_t end = text.find('\n');
    if (end == std::string::npos || text.compare(0, end, kHeader) != 0) return 0;
    std::istringstream lines(text.substr(end + 1));
    for (std::string line; std::getline(lines, line);)
        if (!LineInto(line, state)) ++*damaged;
    // A day or week without its count, or the other way round, is read as none.
    if (state->day.empty()) state->today = {};
    if (state->week.empty()) state->thisWeek = {};
    return 1;
}

void CStateFile::Open(const std::string& path, std::string* said) {
    said->clear();
    m_path = path;
    std::string text;
    const bool read = ReadSmallFile(path, kMaxStateBytes, &text) != 0;
    const int error = errno;
    // No file yet is a normal first start: m_path stays, and the first Save with a change creates
    // it.
    if (!read && error == ENOENT) return;
    if (!read && error != EFBIG) {
        // Nothing is written over what cannot even be read.
        *said = "cannot read the station's state " + path + ": " +
                (error == EINVAL ? "not a regular file" : platform::ErrnoText(error)) +
                "; it is kept in memory only";
        m_path.clear();
        return;
    }
    int damaged = 0;
    if (read && StateFromText(text, &m_state, &damaged)) {
        if (damaged)
            *said = "the station's state " + path + " has " + std::to_string(damaged) +
                    " damaged line(s): left out";
        // Makes the next Save rewrite the file without the damaged lines, even when nothing else
        // changed.
        m_dirty = damaged > 0;
        return;
    }
    // Another program's file, or garbage: kept as it was, beside a state made anew.
    m_state = StationState{};
    const std::string aside = path + ".damaged";
    if (!RenameFile(path, aside)) {
        *said = "the station's state " + path + " is not one, and cannot be set aside (" +
                platform::ErrnoText(errno) + "); it is kept in memory only";
        m_path.clear();
        return;
    }
    *said =
        "the station's state " + path + " is not one: set aside as " + aside + ", and made anew";
}

std::string CStateFile::Save(bool changed) {
    // m_dirty stays set after a failed write, so the next call tries again even with `changed`
    // false.
    m_dirty = m_dirty || changed;
    if (!IsOpen() || !m_dirty) return "";
    if (!ReplaceFile(m_path, StateAsText(m_state))) {
        const std::string why = platform::ErrnoText(errno);
        if (m_failing) return "";
        m_failing = true;
        return "cannot write the station's state " + m_path + ": " + why +
               " (tried again at its next change)";
    }
    m_dirty = false;
    m_failing = false;
    return "";
}

} // namespace station
