// SPDX-License-Identifier: MIT
// The text of the source lines that call sites name.
#include "source_lines.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

namespace fanout_trace {

namespace {

// A source file longer than this is not read: no learner's is, and a
// report shows only a few of its lines.
constexpr std::streamoff largest_source = std::streamoff{16} * 1024 * 1024;

std::string base_name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool newer(const struct stat& a, const struct stat& b)
{
    return a.st_mtim.tv_sec != b.st_mtim.tv_sec ? a.st_mtim.tv_sec > b.st_mtim.tv_sec
                                                : a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

} // namespace

const SourceLines::File& SourceLines::file(const std::string& path, const std::string& program)
{
    if (const auto found = files_.find(path); found != files_.end()) {
        return found->second;
    }
    File& file = files_[path];
    if (!path.starts_with('/')) {
        // Built with a prefix map (-ffile-prefix-map, as Debian's packages
        // are), the program names its source from a folder it does not
        // name: another file of that name here may not be it.
        file.not_shown = "the program names it from the folder it was built in, which it does not name";
        return file;
    }
    struct stat source {};
    struct stat built {};
    if (::stat(path.c_str(), &source) != 0) {
        file.not_shown = std::string{"it cannot be read here ("} + std::strerror(errno) + ")";
        return file;
    }
    if (::stat(program.c_str(), &built) == 0 && newer(source, built)) {
        file.not_shown = "it has changed since " + base_name_of(program) +
                         " was built from it, so its lines may not be the program's; build it again to see them";
        return file;
    }
    if (!S_ISREG(source.st_mode) || source.st_size > largest_source) {
        file.not_shown = "it is not a source file of a size that fanout-trace reads";
        return file;
    }
    std::ifstream in{path};
    if (!in) {
        file.not_shown = std::string{"it cannot be read here ("} + std::strerror(errno) + ")";
        return file;
    }
    for (std::string text; std::getline(in, text);) {
        file.lines.push_back(std::move(text));
    }
    return file;
}

SourceLines::Found SourceLines::line_of(const std::string& path, int line, const std::string& program)
{
    const File& found = file(path, program);
    if (!found.not_shown.empty()) {
        return {false, found.not_shown};
    }
    if (line < 1 || static_cast<std::size_t>(line) > found.lines.size()) {
        return {false, "it has fewer lines than the program names, so it is not the source the program was built from"};
    }
    return {true, found.lines[static_cast<std::size_t>(line) - 1]};
}

} // namespace fanout_trace
