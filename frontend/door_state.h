// What a door with one Update button shows around its updates (the window, the page): the state
// line, whether Update may start now, and what the last update left behind. One set of rules, so
// that an owner's accidents (a stray key after success, a replug after a failure, two cameras)
// cost the same nothing in both.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

class CDoorState {
  public:
    // What pressing Update does now.
    enum class Press {
        Start,          // update the one camera there
        NoCamera,       // none is there
        SeveralCameras, // more than one is there: which one is meant is not known
        Wait,           // the last update succeeded, or this camera cannot take the image: the
                        // camera has to go and come back first (it restarts to take the image)
        Running,        // an update runs
    };
    // The state line: a text of the table with its values, the port it names, and a second text
    // that follows it on a line of its own (-1 none).
    struct Line {
        int text = -1;
        std::vector<std::string> values;
        std::string port; // "" none
        int then = -1;
        // In `lang`, UTF-8: "USB state: connected! (COM7)", the second text after a line break.
        std::string Text(uint16_t lang) const;
    };

    // What the search sees now: how many cameras, and the port of the one it would update.
    void Seen(int cameras, const std::string& port);
    void Started();
    // The update's status that ended it (kStatusDone, or a failure's).
    void Ended(int status);

    Press OnPress() const;
    // Update is enabled: pressing it does something (it starts, or says why it cannot).
    bool UpdateEnabled() const;
    Line StateLine() const;

  private:
    enum class Last { None, Updated, Failed, CannotTake };

    int m_cameras = -1; // not looked yet
    std::string m_port;
    Last m_last = Last::None;
    bool m_running = false;
    // The port of the last update, and whether its camera has been gone since: a camera on
    // another port is another plug.
    std::string m_updatedPort;
    bool m_gone = false;
};

} // namespace frontend
