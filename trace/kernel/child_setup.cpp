// SPDX-License-Identifier: MIT
// The launched child's set-up before exec: its environment and its streams.
#include "child_setup.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace fanout_trace {

// Prepares the strings, pointer array and descriptors an exec needs. The pointers refer into the
// strings, so those must stay alive and unchanged until the exec. Building both allocates memory,
// so it belongs before the fork.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides)
{
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text{*entry};
        // The '=' stays in the name, so an override "PATH=/bin" replaces "PATH=/usr/bin" but not
        // "PATHEXT=x".
        const auto name = text.substr(0, text.find('=') + 1);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [name](const std::string& o) { return o.starts_with(name); });
        if (!replaced) {
            env.emplace_back(text);
        }
    }
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    // The extra last slot stays null and ends the array, even with no strings.
    std::vector<char*> pointers(strings.size() + 1, nullptr);
    std::transform(strings.begin(), strings.end(), pointers.begin(), [](std::string& s) { return s.data(); });
    return pointers;
}

int install_streams(const int (&wanted)[3])
{
    if (wanted[0] == 0 && wanted[1] == 1 && wanted[2] == 2) {
        return 0;
    }
    int high[3] = {-1, -1, -1};
    for (int fd = 0; fd < 3; ++fd) {
        // With {1, 0, 2} and 3 to 5 free, the copies are 3, 4 and 5.
        if (wanted[fd] >= 0 && (high[fd] = ::fcntl(wanted[fd], F_DUPFD_CLOEXEC, 3)) < 0) {
            return errno;
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (high[fd] >= 0) {
            // dup2 leaves close-on-exec off on the new descriptor, so it survives the exec while
            // the high copy closes.
            if (::dup2(high[fd], fd) < 0) {
                return errno;
            }
        } else {
            ::close(fd);
        }
    }
    return 0;
}

} // namespace fanout_trace
