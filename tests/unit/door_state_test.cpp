// The rules a door with one Update button follows around its updates: what Update does and what
// the state line says after each thing an owner does or has happen to them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/status.h"
#include "frontend/door_state.h"
#include "frontend/texts.h"

namespace {

using frontend::CDoorState;
using Press = CDoorState::Press;

// One thing that happens: cameras seen on a port, an update started, or ended with a status.
struct Step {
    enum Kind { kSeen, kStarted, kEnded } kind;
    int number = 0; // cameras seen, or the status that ended the update
    std::string port = "COM7";
};
Step Seen(int cameras, const std::string& port = "COM7") {
    return {Step::kSeen, cameras, port};
}
Step Started() {
    return {Step::kStarted};
}
Step Ended(int status) {
    return {Step::kEnded, status};
}

struct RuleCase {
    const char* name;
    std::vector<Step> steps;
    Press press;      // what pressing Update does after them
    std::string line; // the state line in English
};

TEST(DoorState, EachAccidentLeavesUpdateAndTheStateLineAsTheOwnerNeedsThem) {
    const std::string connected = "USB state: connected! (COM7)";
    const std::string lastFailed = "\nThe last update did not finish: press Update to try again.";
    const std::string restart = "USB state: updated! Unplug the camera to restart it.";
    const RuleCase cases[] = {
        {"before the first look", {}, Press::NoCamera, "USB state: Searching..."},
        {"one camera", {Seen(1)}, Press::Start, connected},
        {"none", {Seen(0)}, Press::NoCamera, "USB state: disconnected!"},
        {"two cameras: which one is not known",
         {Seen(2)},
         Press::SeveralCameras,
         "USB state: 2 cameras connected, connect only one!"},
        {"running", {Seen(1), Started()}, Press::Running, "Ready, Updating..."},
        // A stray key after success starts nothing until the camera has gone and come back.
        {"updated", {Seen(1), Started(), Ended(kStatusDone)}, Press::Wait, restart},
        {"updated, still there at the next look",
         {Seen(1), Started(), Ended(kStatusDone), Seen(1)},
         Press::Wait,
         restart},
        {"updated, then unplugged",
         {Seen(1), Started(), Ended(kStatusDone), Seen(0)},
         Press::NoCamera,
         "USB state: disconnected!"},
        {"updated, unplugged and plugged back",
         {Seen(1), Started(), Ended(kStatusDone), Seen(0), Seen(1)},
         Press::Start,
         connected},
        {"updated, another camera in its place",
         {Seen(1, "COM7"), Started(), Ended(kStatusDone), Seen(2, "COM7"), Seen(1, "COM8")},
         Press::Start,
         "USB state: connected! (COM8)"},
        // A failure is remembered, through a replug, until a new update starts.
        {"failed",
         {Seen(1), Started(), Ended(kStatusLinkError)},
         Press::Start,
         connected + lastFailed},
        {"failed, unplugged",
         {Seen(1), Started(), Ended(kStatusRefused), Seen(0)},
         Press::NoCamera,
         "USB state: disconnected!" + lastFailed},
        {"failed, plugged back",
         {Seen(1), Started(), Ended(kStatusLinkError), Seen(0), Seen(1)},
         Press::Start,
         connected + lastFailed},
        {"failed, tried again",
         {Seen(1), Started(), Ended(kStatusLinkError), Started()},
         Press::Running,
         "Ready, Updating..."},
        // A camera too small for the image: no retry that cannot work, until another comes.
        {"too small",
         {Seen(1), Started(), Ended(kStatusTooLarge)},
         Press::Wait,
         connected + "\nThis camera cannot take this update: the update is larger than the "
                     "camera's memory."},
        {"too small, replaced",
         {Seen(1), Started(), Ended(kStatusTooLarge), Seen(0), Seen(1)},
         Press::Start,
         connected},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        CDoorState door;
        for (const Step& step : c.steps) {
            if (step.kind == Step::kSeen) door.Seen(step.number, step.port);
            if (step.kind == Step::kStarted) door.Started();
            if (step.kind == Step::kEnded) door.Ended(step.number);
        }
        EXPECT_EQ(door.OnPress(), c.press);
        EXPECT_EQ(door.UpdateEnabled(), c.press != Press::Wait && c.press != Press::Running);
        EXPECT_EQ(door.StateLine().Text(texts::kLangEnglish), c.line);
    }
}

TEST(DoorState, TheStateLineSpeaksTheOwnersLanguage) {
    CDoorState door;
    door.Seen(1, "COM3");
    door.Started();
    door.Ended(kStatusLinkError);
    EXPECT_EQ(door.StateLine().Text(texts::kLangRussian),
              "USB-статус: подключено！ (COM3)\nПоследнее обновление не завершено: нажмите "
              "«Обновить», чтобы повторить.");
}

} // namespace
