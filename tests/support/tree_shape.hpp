// SPDX-License-Identifier: MIT
// Process trees as nested parentheses, one pair a process holding its
// children, with the children in one order, so that two trees that differ
// only in the order of children read the same.
#pragma once

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace fanout_test {

// The tree below `root`, from each process's children.
inline std::string tree_shape(const std::map<pid_t, std::vector<pid_t>>& children, pid_t root)
{
    // Every process after its parent; turned round, every process after its
    // children, whose shapes it then finds made.
    std::vector<pid_t> order{root};
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (const auto it = children.find(order[i]); it != children.end()) {
            order.insert(order.end(), it->second.begin(), it->second.end());
        }
    }
    std::map<pid_t, std::string> shapes;
    std::reverse(order.begin(), order.end());
    for (const pid_t process : order) {
        std::vector<std::string> below;
        if (const auto found = children.find(process); found != children.end()) {
            std::transform(found->second.begin(), found->second.end(), std::back_inserter(below),
                           [&shapes](pid_t child) { return shapes.at(child); });
        }
        std::sort(below.begin(), below.end());
        std::string shape = "(";
        for (const auto& child : below) {
            shape += child;
        }
        shapes[process] = shape + ")";
    }
    return shapes.at(root);
}

// The same tree with its children in that order; nothing where the text is
// not balanced parentheses with one pair outermost.
inline std::optional<std::string> tree_shape(const std::string& parentheses)
{
    std::map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> open;
    pid_t next = 0;
    for (std::size_t i = 0; i < parentheses.size(); ++i) {
        if (parentheses[i] == '(') {
            if (open.empty() && i != 0) {
                return std::nullopt;
            }
            if (!open.empty()) {
                children[open.back()].push_back(next);
            }
            open.push_back(next++);
        } else if (parentheses[i] == ')' && !open.empty()) {
            open.pop_back();
        } else {
            return std::nullopt;
        }
    }
    if (!open.empty() || next == 0) {
        return std::nullopt;
    }
    return tree_shape(children, 0);
}

// The named shapes: chain:N (each the only child of the one before), fan:N
// (the first and N-1 children without any), binomial:N (N fork passes that
// every process goes on with, 2^N processes); nothing for another name.
inline std::optional<std::string> named_shape(const std::string& kind, int n)
{
    if (n < 1 && kind != "binomial") {
        return std::nullopt;
    }
    if (kind == "chain") {
        return std::string(static_cast<std::size_t>(n), '(') + std::string(static_cast<std::size_t>(n), ')');
    }
    if (kind == "fan") {
        std::string shape = "(";
        for (int i = 1; i < n; ++i) {
            shape += "()";
        }
        return tree_shape(shape + ")");
    }
    if (kind == "binomial" && n >= 0) {
        // The tree of k passes is that of k-1 passes with one more child,
        // itself the tree of k-1 passes.
        std::string shape = "()";
        for (int k = 1; k <= n; ++k) {
            std::string grown = shape.substr(0, shape.size() - 1);
            grown += shape;
            grown += ")";
            shape = grown;
        }
        return tree_shape(shape);
    }
    return std::nullopt;
}

} // namespace fanout_test
