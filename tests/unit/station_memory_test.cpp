// What the station keeps: its state across restarts (the plugs it updated, its counts) in a file
// that only a whole write replaces, and the lines kept for a log that cannot be written for now.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "station/station_log.h"
#include "station/station_state.h"
#include "tests/unit/temp_dir.h"

namespace {

using station::PlugMark;
using station::StationState;

// A file that cannot be opened reads as an empty string, just as an empty file does. A test that
// must tell the two apart has to look at the folder itself, with access() or the list of its
// entries.
std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream is a temporary, closed at the end of the statement, so the text is in the file when
// this returns. A file already there is cut to the new text, and a failure is not reported.
void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Hash and time are fixed, so two marks made with the same arguments are equal, and a test that
// wants a single difference changes just that field.
PlugMark Mark(const std::string& serial, unsigned long devnum, const std::string& port = "1-1.4") {
    PlugMark mark;
    mark.usbPort = port;
    mark.devnum = devnum;
    mark.serial = serial;
    mark.imageSha256 = std::string(64, 'a');
    mark.unixTime = 1799100000;
    return mark;
}

// Noon of 2027-01-04 (a Monday) and of the days around it, in local time.
int64_t Noon(int day) {
    std::tm t{};
    t.tm_year = 2027 - 1900;
    t.tm_mon = 0;
    t.tm_mday = day;
    t.tm_hour = 12;
    // With -1, mktime works out for itself whether daylight saving holds on that day. A fixed 0 or
    // 1 could move the time by an hour in some zones.
    t.tm_isdst = -1;
    return int64_t(std::mktime(&t));
}

// The serials are chosen against the file's format, whose fields stand apart by blanks and whose
// escapes begin with a percent sign. The blank, the tab and the percent sign must not split or
// change a field, and an empty serial must not come back as the one that is a single dash.
TEST(StationState, ItsFileGivesBackWhatWasWrittenWhateverTheSerialHolds) {
    StationState state;
    for (const std::string serial : {"KX 12%", "-", "", "Серия\t7", "plain"})
        station::AddPlug(state, Mark(serial, 5));
    station::AddPlug(state, Mark("other-port", 5, "1-1.4.2"));
    station::CountEnd(state, true, Noon(4));
    station::CountEnd(state, false, Noon(4));
    StationState back;
    // Starts at -1, which is no count of lines, so that the 0 expected below can only have been
    // set by the parser.
    int damaged = -1;
    ASSERT_EQ(station::StateFromText(station::StateAsText(state), &back, &damaged), 1);
    EXPECT_EQ(damaged, 0);
    // The loop indexes both lists by the same number, so a difference in length has to end the
    // test here.
    ASSERT_EQ(back.plugs.size(), state.plugs.size());
    for (size_t i = 0; i < state.plugs.size(); ++i) {
        EXPECT_EQ(back.plugs[i].serial, state.plugs[i].serial) << i;
        EXPECT_EQ(back.plugs[i].usbPort, state.plugs[i].usbPort) << i;
        EXPECT_EQ(back.plugs[i].devnum, 5u);
        EXPECT_NE(station::FindPlug(back, state.plugs[i]), nullptr) << i;
    }
    EXPECT_EQ(back.all.updated, 1);
    EXPECT_EQ(back.all.failed, 1);
    EXPECT_EQ(back.since, state.since);
    EXPECT_EQ(station::TodayOf(back, Noon(4)).updated, 1);
}

// Each lookup differs from the remembered mark in one field only: the bus number, then the port,
// then the image's hash. A miss shows that this field alone is enough to make it another plug.
TEST(StationState, AnotherPlugOrImageIsNotTheOneRemembered) {
    StationState state;
    station::AddPlug(state, Mark("KX1", 5));
    PlugMark other = Mark("KX1", 6); // plugged in again: the bus numbers it anew
    EXPECT_EQ(station::FindPlug(state, other), nullptr);
    other = Mark("KX1", 5, "1-2"); // the same number on another port
    EXPECT_EQ(station::FindPlug(state, other), nullptr);
    other = Mark("KX1", 5);
    other.imageSha256 = std::string(64, 'b'); // a station with another image
    EXPECT_EQ(station::FindPlug(state, other), nullptr);
    EXPECT_TRUE(station::ForgetPlug(state, Mark("KX1", 5)));
    // The return value tells whether an entry was removed, so forgetting the same plug a second
    // time gives false.
    EXPECT_FALSE(station::ForgetPlug(state, Mark("KX1", 5)));
    EXPECT_TRUE(state.plugs.empty());
}

TEST(StationState, ThePlugsRememberedAreBoundedTheOldestForgottenFirst) {
    StationState state;
    // Ten more than the bound go in, so KX1 to KX10 are pushed out and KX11 is left as the oldest.
    for (unsigned long n = 1; n <= station::kMaxPlugMarks + 10; ++n)
        station::AddPlug(state, Mark("KX" + std::to_string(n), n));
    // The same plug again is not a second entry.
    station::AddPlug(state, Mark("KX11", 11));
    ASSERT_EQ(state.plugs.size(), station::kMaxPlugMarks);
    EXPECT_EQ(station::FindPlug(state, Mark("KX10", 10)), nullptr);
    // KX11 has moved to the end, which makes KX12 the oldest now. It must still be there:
    // remembering a known plug again may not cost another one its place.
    EXPECT_NE(station::FindPlug(state, Mark("KX12", 12)), nullptr);
    EXPECT_EQ(state.plugs.back().serial, "KX11") << "remembered anew, as the newest";
}

TEST(StationState, TheDaysAndTheWeeksCountsStartAgainWhenTheyAreOver) {
    StationState state;
    station::CountEnd(state, true, Noon(3)); // Sunday: the week before
    station::CountEnd(state, true, Noon(4)); // Monday
    station::CountEnd(state, false, Noon(5));
    EXPECT_EQ(state.since, "2027-01-03");
    // Both successes count in the total, while this week's count below has only Monday's, because
    // Sunday the 3rd closes the week before.
    EXPECT_EQ(state.all.updated, 2);
    EXPECT_EQ(station::TodayOf(state, Noon(5)).updated, 0);
    EXPECT_EQ(station::TodayOf(state, Noon(5)).failed, 1);
    EXPECT_EQ(station::ThisWeekOf(state, Noon(5)).updated, 1);
    EXPECT_EQ(station::ThisWeekOf(state, Noon(5)).failed, 1);
    // Read a day later, with no update since: nothing today, the week goes on.
    EXPECT_EQ(station::TodayOf(state, Noon(6)).failed, 0);
    EXPECT_EQ(station::ThisWeekOf(state, Noon(6)).updated, 1);
    // The 11th is the next Monday, the first day on which the week's count is back at 0.
    EXPECT_EQ(station::ThisWeekOf(state, Noon(11)).updated, 0);
    EXPECT_EQ(station::DayOf(Noon(4)), "2027-01-04");
    // An ISO week belongs to the year that holds its Thursday. The Thursday before this Sunday is
    // 2026-12-31, so the day still counts to week 53 of 2026.
    EXPECT_EQ(station::WeekOf(Noon(3)), "2026-W53");
    EXPECT_EQ(station::WeekOf(Noon(4)), "2027-W01");
}

TEST(StationState, DamagedLinesAreLeftOutAndAForeignFileIsNoState) {
    const std::string sha(64, 'c');
    // The fields are port, device number, serial, hash and time. The row that is cut short keeps
    // 30 characters of this line, which end after 15 of the hash's 64 digits.
    const std::string good = "plug 1-1 5 KX1 " + sha + " 1799100000";
    // `read` is the parser's result, `damaged` the number of lines it left out, and `plugs` the
    // marks that remain. A bad line costs only itself: with the number too large in the `all`
    // line, the plug after it is still read. The header line decides alone whether the text is a
    // state at all.
    struct Case {
        const char* what;
        std::string text;
        int read;
        int damaged;
        size_t plugs;
    } cases[] = {
        {"whole", "kestrix-station-state 1\nall 3 1\n" + good + "\n", 1, 0, 1},
        {"cut short", "kestrix-station-state 1\nall 3 1\n" + good.substr(0, 30), 1, 1, 0},
        {"a number too large", "kestrix-station-state 1\nall 99999999999 1\n" + good + "\n", 1, 1,
         1},
        {"no device number", "kestrix-station-state 1\nplug 1-1 0 KX1 " + sha + " 1\n", 1, 1, 0},
        {"a hash that is none", "kestrix-station-state 1\nplug 1-1 5 KX1 xyz 1\n", 1, 1, 0},
        {"a bad escape", "kestrix-station-state 1\nplug 1-1 5 KX%4 " + sha + " 1\n", 1, 1, 0},
        {"a day that is none", "kestrix-station-state 1\nday 2027-1-4 1 0\n", 1, 1, 0},
        {"unknown lines", "kestrix-station-state 1\nhello\n\n" + good + "\n", 1, 2, 1},
        {"another version", "kestrix-station-state 2\n" + good + "\n", 0, 0, 0},
        {"another program's", "[Unit]\nDescription=x\n", 0, 0, 0},
        {"garbage", std::string("\0\xff\x01", 3), 0, 0, 0},
        {"empty", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        StationState state;
        int damaged = -1;
        EXPECT_EQ(station::StateFromText(c.text, &state, &damaged), c.read) << c.what;
        // For a text that is no state only the result is checked; the zeros in its row stand for
        // nothing.
        if (!c.read) continue;
        EXPECT_EQ(damaged, c.damaged) << c.what;
        EXPECT_EQ(state.plugs.size(), c.plugs) << c.what;
    }
}

TEST(StationStateFile, IsReplacedWholeAndANewOneIsMadeWhereNoneIs) {
    testsupport::CTempDir dir;
    const std::string path = dir.File("station.state");
    station::CStateFile file;
    std::string said;
    file.Open(path, &said);
    EXPECT_EQ(said, "");
    ASSERT_TRUE(file.IsOpen());
    // The argument says whether the state has changed since the last save. An empty answer means
    // that there is nothing to report, not that something was written.
    EXPECT_EQ(file.Save(false), "") << "nothing changed: nothing written";
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    station::AddPlug(file.State(), Mark("KX1", 5));
    EXPECT_EQ(file.Save(true), "");
    EXPECT_EQ(Read(path), station::StateAsText(file.State()));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"station.state"}) << "no file left beside it";
    // The first object is still alive, so the plug can reach this one only through the file on
    // disk.
    station::CStateFile again;
    again.Open(path, &said);
    EXPECT_EQ(said, "");
    EXPECT_NE(station::FindPlug(again.State(), Mark("KX1", 5)), nullptr);
}

// Each row makes something at the path before it is opened. Where a file can be kept, the next
// save must leave a whole and valid state there; where none can, the object still works, with an
// empty state in memory.
TEST(StationStateFile, AFileThatIsNoStateIsSetAsideAndNothingElseIsOpened) {
    testsupport::CTempDir dir;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* said;
        bool kept; // a file to keep the state in
    } cases[] = {
        {"another program's file", [](const std::string& p) { Write(p, "[Unit]\nx=1\n"); },
         "is not one: set aside as", true},
        {"a file with a damaged line",
         [](const std::string& p) { Write(p, "kestrix-station-state 1\nall 2 x\n"); },
         "has 1 damaged line(s): left out", true},
        {"a file longer than any state",
         [](const std::string& p) {
             // The header is valid, so it is the length alone, the header's more than the bound,
             // that makes this file no state.
             Write(p, "kestrix-station-state 1\n" + std::string(station::kMaxStateBytes, '#'));
         },
         "is not one: set aside as", true},
        {"a folder", [](const std::string& p) { mkdir(p.c_str(), 0755); },
         "not a regular file; it is kept in memory only", false},
        {"a FIFO that nobody writes", [](const std::string& p) { mkfifo(p.c_str(), 0600); },
         "not a regular file; it is kept in memory only", false},
    };
    // Gives each row a path of its own. The first row's is state-0, which the last check of the
    // test relies on.
    int k = 0;
    for (const Case& c : cases) {
        const std::string path = dir.File("state-" + std::to_string(k++));
        c.make(path);
        station::CStateFile file;
        std::string said;
        // An open that waited for a writer would hang here on the FIFO's row.
        file.Open(path, &said);
        EXPECT_NE(said.find(c.said), std::string::npos) << c.what << ": " << said;
        EXPECT_EQ(file.IsOpen(), c.kept) << c.what;
        EXPECT_TRUE(file.State().plugs.empty()) << c.what;
        if (!c.kept) continue;
        EXPECT_EQ(file.Save(true), "") << c.what;
        StationState back;
        int damaged = -1;
        EXPECT_EQ(station::StateFromText(Read(path), &back, &damaged), 1) << c.what;
        EXPECT_EQ(damaged, 0) << c.what;
    }
    EXPECT_EQ(Read(dir.File("state-0.damaged")), "[Unit]\nx=1\n") << "the other file, as it was";
}

TEST(StationStateFile, AWriteThatFailsIsSaidOnceAndTriedAgainAtTheNextChange) {
    testsupport::CTempDir dir;
    const std::string folder = dir.File("state");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    station::CStateFile file;
    std::string said;
    file.Open(folder + "/station.state", &said);
    ASSERT_TRUE(file.IsOpen()) << said;
    // A file where its folder was: no one writes there, root neither.
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    Write(folder, "");
    station::AddPlug(file.State(), Mark("KX1", 5));
    // The changed state stays in memory when the write fails, and the answer is the message for
    // the log.
    const std::string failed = file.Save(true);
    EXPECT_NE(failed.find("cannot write the station's state"), std::string::npos) << failed;
    EXPECT_EQ(file.Save(true), "") << "said once";
    ASSERT_EQ(unlink(folder.c_str()), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // False says that nothing has changed since, and after a good save that writes nothing. Here
    // the earlier failure must be remembered for the file to appear.
    EXPECT_EQ(file.Save(false), "") << "what did not get written is written at the next chance";
    EXPECT_EQ(Read(folder + "/station.state"), station::StateAsText(file.State()));
}

TEST(LogBacklog, KeepsItsLinesInOrderUpToItsBoundAndWritesEachOnce) {
    testsupport::CTempDir dir;
    station::CLogBacklog backlog;
    for (size_t i = 0; i < station::CLogBacklog::kMaxLines + 3; ++i)
        backlog.Keep("line " + std::to_string(i));
    EXPECT_EQ(backlog.Kept(), station::CLogBacklog::kMaxLines);
    EXPECT_EQ(backlog.Dropped(), 3u);
    // A log that cannot take them (a FIFO that nobody reads: EPIPE, as a full disk's ENOSPC):
    // none is lost, none is written twice.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string fifo = dir.File("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading without blocking, a FIFO needs no writer. The reader must come first,
    // since an open for writing would wait for one or fail.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    station::CStationLog gone;
    ASSERT_EQ(gone.Open(fifo, false), 1);
    // With its last reader gone, a write to the FIFO fails with EPIPE. SIGPIPE is ignored above,
    // or that write would end the test program.
    close(reader);
    EXPECT_FALSE(backlog.WriteTo(gone));
    EXPECT_EQ(backlog.Kept(), station::CLogBacklog::kMaxLines);
    station::CStationLog log;
    ASSERT_EQ(log.Open(dir.File("station.log"), false), 1);
    EXPECT_TRUE(backlog.WriteTo(log));
    EXPECT_EQ(backlog.Kept(), 0u);
    // Counts only the lines that reached a log, so the failed try before adds nothing.
    EXPECT_EQ(backlog.Written(), station::CLogBacklog::kMaxLines);
    const std::string text = Read(dir.File("station.log"));
    // Two lines of 7 characters each, with their newlines, make the 14.
    EXPECT_EQ(text.substr(0, 14), "line 0\nline 1\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), long(station::CLogBacklog::kMaxLines));
}

} // namespace
