// SPDX-License-Identifier: MIT
// The tree of processes that a JSON report of fanout-trace holds.
#include "run_tree.hpp"

#include <algorithm>
#include <map>

namespace fanout_grade {

namespace {

std::string end_of(const nlohmann::json& process)
{
    if (process.contains("exit_code") && process["exit_code"].is_number()) {
        return "exit " + std::to_string(process["exit_code"].get<int>());
    }
    if (process.contains("signal") && process["signal"].is_string()) {
        return process["signal"].get<std::string>();
    }
    return "did not end";
}

} // namespace

std::vector<fanout_trace::DrawnNode> run_nodes(const nlohmann::json& report)
{
    std::vector<fanout_trace::DrawnNode> nodes;
    if (!report.is_object() || !report.contains("processes") || !report["processes"].is_array()) {
        return nodes;
    }
    // A pid that came back within the run names, as a parent, the process
    // that had it last before its child was made: the processes are in the
    // order they were made.
    std::map<long long, std::size_t> latest;
    for (const nlohmann::json& process : report["processes"]) {
        const long long pid = process.value("pid", -1LL);
        const long long parent = process.value("parent", -1LL);
        const int pass = process.value("pass", -1);
        fanout_trace::DrawnNode node;
        node.text =
            std::to_string(pid) + (nodes.empty() ? "" : " pass " + std::to_string(pass)) + ", " + end_of(process);
        const std::size_t at = nodes.size();
        if (const auto found = latest.find(parent); found != latest.end() && !nodes.empty()) {
            nodes[found->second].children.push_back(at);
        }
        nodes.push_back(node);
        latest[pid] = at;
    }
    return nodes;
}

std::string tree_shape(const std::vector<fanout_trace::DrawnNode>& nodes)
{
    if (nodes.empty()) {
        return "";
    }
    // Bottom up: children come after their parent, so from the last node
    // back each one's children have their text.
    std::vector<std::string> shapes(nodes.size());
    for (std::size_t at = nodes.size(); at-- > 0;) {
        std::vector<std::string> below(nodes[at].children.size());
        std::transform(nodes[at].children.begin(), nodes[at].children.end(), below.begin(),
                       [&shapes](std::size_t child) { return std::move(shapes[child]); });
        std::sort(below.begin(), below.end());
        std::string shape = "(";
        for (const std::string& child : below) {
            shape += child;
        }
        shapes[at] = shape + ")";
    }
    return shapes[0];
}

std::vector<fanout_trace::DrawnNode> nodes_of_shape(const std::string& parenthesized)
{
    std::vector<fanout_trace::DrawnNode> nodes;
    std::vector<std::size_t> open;
    for (const char c : parenthesized) {
        if (c == '(') {
            if (!open.empty()) {
                nodes[open.back()].children.push_back(nodes.size());
            }
            open.push_back(nodes.size());
            nodes.push_back({nodes.empty() ? "first" : "child", {}});
        } else if (c == ')' && !open.empty()) {
            open.pop_back();
        }
    }
    return nodes;
}

std::string drawn(const std::vector<fanout_trace::DrawnNode>& nodes)
{
    if (nodes.empty()) {
        return "";
    }
    std::string text = nodes[0].text + "\n";
    for (const std::string& line : fanout_trace::drawn_below(nodes, 0, true)) {
        text += line + "\n";
    }
    return text;
}

} // namespace fanout_grade
