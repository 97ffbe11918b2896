// SPDX-License-Identifier: MIT
#include "browser_page.hpp"

#include <sstream>

#include "program_run.hpp"

namespace fanout_test {

namespace {

// Runs a Python driver that opens a page in Chromium and turns its printed report into a PageView.
// The report is text, one fact a line: the first word names the kind, and the fields after it are
// parted by spaces. view_in_browser starts the driver and hands each line to read_line, which
// picks the branch for its kind and adds to the one view they share. Text that may hold spaces
// comes as hex or as the last field, and "-" stands for an empty field, so that the fields behind
// it keep their places.
std::string unhexed(const std::string& hex)
{
    std::string bytes;
    if (hex == "-") {
        return bytes;
    }
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    }
    return bytes;
}

// Splits a list at its commas: "41,42" gives 41 and 42, and "-" gives none. An item that does not
// start with a number makes std::stoi throw.
std::vector<pid_t> pids(const std::string& listed)
{
    std::vector<pid_t> all;
    if (listed == "-") {
        return all;
    }
    std::istringstream items{listed};
    for (std::string item; std::getline(items, item, ',');) {
        all.push_back(std::stoi(item));
    }
    return all;
}

// Takes three fields from where the stream stands, so the caller must have read the kind and
// whatever else comes before them. "41,42 41 6869" gives nodes 41 and 42, lane 41 and the output
// "hi".
PageView::Moment moment(std::istringstream& fields)
{
    std::string nodes;
    std::string lanes;
    std::string out;
    fields >> nodes >> lanes >> out;
    return PageView::Moment{pids(nodes), pids(lanes), unhexed(out)};
}

// Reads three words joined by commas: "true,enabled,pressed" sets all three flags. A word that is
// missing or different leaves its flag false.
PageView::Button button(const std::string& state)
{
    std::istringstream parts{state};
    std::string pressed;
    std::string enabled;
    std::string drawn;
    std::getline(parts, pressed, ',');
    std::getline(parts, enabled, ',');
    std::getline(parts, drawn, ',');
    return PageView::Button{pressed == "true", enabled == "enabled", drawn == "pressed"};
}

// Takes the rest of the line as one text, its inner spaces kept, where >> would stop at the first.
// A line with nothing after its kind gives an empty text.
std::string rest(std::istringstream& fields)
{
    std::string text;
    std::getline(fields >> std::ws, text);
    return text;
}

// What the tip beside a process said when it had the focus.
void read_focus(std::istringstream& fields, PageView& view)
{
    pid_t pid = -1;
    std::string tip;
    fields >> pid >> tip;
    // Only nodes already in the view can match, so a node's line must come before its focus line.
    // Every node with this pid gets the tip, whatever its pass.
    for (PageView::Node& node : view.nodes) {
        if (node.pid == pid) {
            node.on_focus = tip == "-" ? "-" : unhexed(tip);
        }
    }
}

// Adds what one line says to the view. A line of an unknown kind, or an empty one, changes
// nothing.
void read_line(const std::string& line, PageView& view)
{
    std::istringstream fields{line};
    std::string kind;
    fields >> kind;
    if (kind == "node") {
        PageView::Node node;
        std::string text;
        std::string titles;
        fields >> node.pid >> node.pass >> text >> titles;
        node.text = unhexed(text);
        node.titles = unhexed(titles);
        view.nodes.push_back(node);
    } else if (kind == "focus") {
        read_focus(fields, view);
    } else if (kind == "lane") {
        pid_t pid = -1;
        fields >> pid;
        view.lanes.push_back(pid);
    } else if (kind == "edge") {
        PageView::Edge edge;
        std::string style;
        std::string fit;
        std::string crossed;
        std::string view_fit;
        fields >> edge.from >> edge.to >> style >> fit >> crossed >> view_fit;
        edge.dashed = style == "dashed";
        edge.touches_its_nodes = fit == "ok";
        // An empty stream yields no name, so "-" leaves the edge with nothing crossed.
        std::istringstream names{crossed == "-" ? std::string{} : crossed};
        for (std::string name; std::getline(names, name, ',');) {
            edge.crosses.push_back(name);
        }
        edge.in_view = view_fit == "in";
        view.edges.push_back(edge);
    } else if (kind == "unseen") {
        view.unseen.push_back(rest(fields));
    } else if (kind == "clash") {
        view.clashes.push_back(rest(fields));
    } else if (kind == "root") {
        std::string where;
        fields >> where;
        view.root_in_view = where == "in";
    } else if (kind == "end") {
        PageView::End end;
        fields >> end.pid >> end.mark_x >> end.label_x;
        view.ends.push_back(end);
    } else if (kind == "controls") {
        std::string when;
        std::string play;
        std::string pause;
        std::string words;
        fields >> when >> play >> pause >> words;
        // Keyed by the moment, so a second line for the same moment would replace the first.
        view.controls[when] = PageView::Controls{button(play), button(pause), unhexed(words)};
    } else if (kind == "notmade") {
        pid_t pid = -1;
        int pass = -1;
        fields >> pid >> pass;
        view.not_made.emplace_back(pid, pass);
    } else if (kind == "step") {
        // The step's number is read only to move past it: the steps keep the order in which their
        // lines come.
        std::size_t k = 0;
        fields >> k;
        view.steps.push_back(moment(fields));
    } else if (kind == "noscript") {
        view.without_script = moment(fields);
    } else if (kind == "injected") {
        fields >> view.injected;
    } else if (kind == "foreign") {
        // This kind has no fixed count of fields, so the loop takes words until the line runs out.
        for (std::string tag; fields >> tag;) {
            view.foreign_elements.push_back(tag);
        }
    } else if (kind == "scripts") {
        fields >> view.scripts;
    } else if (kind == "button") {
        std::string name;
        std::string before;
        std::string after;
        fields >> name >> before >> after;
        view.buttons[name] = {before, after};
    } else if (kind == "request") {
        view.requests.push_back(rest(fields));
    } else if (kind == "console") {
        view.console_errors.push_back(rest(fields));
    }
}

} // namespace

// Each path is a string set by the build, and an empty one means the program was not found. Python
// is looked at first, so its message is the one given when both are absent.
std::string browser_missing()
{
    if (std::string{FANOUT_PYTHON}.empty()) {
        return "python3 is not installed, and it drives the browser";
    }
    if (std::string{FANOUT_CHROMIUM}.empty()) {
        return "chromium is not installed (apt-get install chromium, or bash .ci/run packages), and the web "
               "pages are checked in it; reconfigure the build once it is there";
    }
    return "";
}

std::string browser_left_out()
{
    return FANOUT_BROWSER_LEFT_OUT;
}

std::optional<PageView> view_in_browser(const std::string& page, std::string& why)
{
    LaunchOptions options;
    options.args = {FANOUT_BROWSER_PAGE_SCRIPT, FANOUT_CHROMIUM, page, "check"};
    const RunResult run = run_program(FANOUT_PYTHON, Stdout::pipe, options);
    // Both must hold: run_program reported no problem, and the driver ended with status 0. The
    // output is parsed only after that, so a failed run never passes for a view that is merely
    // short of facts.
    const bool ok = run.problem.empty() && exited_with_status_zero(wait_status_of(run.exits, run.first));
    if (!ok) {
        // The reason joins what run_program reported with the driver's own error output. On
        // success `why` is left as it was.
        why = "the browser's driver failed: " + run.problem + run.err;
        return std::nullopt;
    }
    PageView view;
    std::istringstream lines{run.out};
    for (std::string line; std::getline(lines, line);) {
        read_line(line, view);
    }
    return view;
}

} // namespace fanout_test
