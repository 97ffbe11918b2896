// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace fanout_test {

// What headless Chromium showed of a page of fanout-trace --format=html,
// read from the page as drawn (browser_page.py).
struct PageView {
    struct Node {
        pid_t pid = -1;
        int pass = -1;
        std::string text;   // its words, as drawn
        std::string titles; // its titles, said on hover, one a line
        // Where it takes the keyboard's focus: what the tip beside it says
        // then ("-" where it shows none).
        std::optional<std::string> on_focus;
    };
    struct Edge {
        pid_t from = -1;
        pid_t to = -1;
        bool dashed = false;
        bool touches_its_nodes = false; // each end on the box of its node
        // The boxes other than its ends that it passes through: a pid, or
        // notmade-of-PID for a failed fork's leaf.
        std::vector<std::string> crosses;
        bool in_view = false; // within the SVG's viewBox, so never cut off
    };
    // What the tree, the lanes and the output pane showed at one moment.
    struct Moment {
        std::vector<pid_t> nodes;
        std::vector<pid_t> lanes;
        std::string out;
    };
    std::vector<Node> nodes;
    std::vector<pid_t> lanes;
    std::vector<Edge> edges;
    std::vector<std::pair<pid_t, int>> not_made; // the owner's pid, the pass
    std::vector<std::string> unseen;             // ids of boxes partly outside the viewBox
    // Labels drawn over what they must not be: "box ID" for words wider than
    // their box in the tree, "band ID" for an end over a lane's zombie band.
    std::vector<std::string> clashes;
    bool root_in_view = false; // the first process's box, as the page opens
    // A lane's end: where its mark is drawn, and where the words of its
    // status begin.
    struct End {
        pid_t pid = -1;
        double mark_x = 0;
        double label_x = 0;
    };
    std::vector<End> ends;
    // Play or Pause as drawn: its aria-pressed, whether it can be pressed,
    // and whether it is drawn as pressed.
    struct Button {
        bool pressed = false;
        bool enabled = false;
        bool drawn_pressed = false;
    };
    struct Controls {
        Button play;
        Button pause;
        std::string play_words;
    };
    // As the page opens ("open"), and once Play has played to the end
    // ("played").
    std::map<std::string, Controls> controls;
    // From the start (Home), then after each press of the right arrow, up
    // to the last event.
    std::vector<Moment> steps;
    Moment without_script; // the same file with script turned off
    std::string injected;  // window.injected, "-" where nothing set it
    std::vector<std::string> foreign_elements;
    int scripts = -1;
    // Each button, pressed with the space bar from the end of the run: what
    // it showed before and after (browser_page.py says what for each).
    std::map<std::string, std::pair<std::string, std::string>> buttons;
    std::vector<std::string> requests; // beyond the file itself
    std::vector<std::string> console_errors;
};

// Why pages cannot be opened in a browser here (no chromium, no python3),
// or empty.
std::string browser_missing();

// Why the build leaves the browser's checks out on purpose (a machine that
// has no Chromium, said when it was configured), or empty.
std::string browser_left_out();

// Opens the page in headless Chromium, steps it through every event with
// the keyboard, and says what it showed; nothing, and why, where the
// browser or its driver failed.
std::optional<PageView> view_in_browser(const std::string& page, std::string& why);

} // namespace fanout_test
