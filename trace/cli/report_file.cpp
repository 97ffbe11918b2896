// SPDX-License-Identifier: MIT
// Puts a report into a file whole, or leaves the file as it was.
#include "report_file.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fd.hpp"

namespace fanout_trace {

namespace {

// Whether `info` is of the file that a standard stream of this process
// writes to: replacing it would take the file from under the stream.
bool is_a_standard_stream(const struct stat& info)
{
    for (int fd = 0; fd < 3; ++fd) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == info.st_dev && stream.st_ino == info.st_ino) {
            return true;
        }
    }
    return false;
}

mode_t new_file_mode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

ReportFile::ReportFile(std::string path) : path_(std::move(path))
{
    struct stat link {};
    if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // The link stays, and the file it leads to takes the report.
        const std::unique_ptr<char, decltype(&std::free)> real{::realpath(path_.c_str(), nullptr), &std::free};
        if (real) {
            path_ = real.get();
        }
    }
    struct stat info {};
    const bool exists = ::stat(path_.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) {
        error_ = errno;
        return;
    }
    const bool dangling = !exists && ::lstat(path_.c_str(), &link) == 0;
    if ((exists && (!S_ISREG(info.st_mode) || is_a_standard_stream(info))) || dangling) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        error_ = fd_ >= 0 ? 0 : errno;
        return;
    }
    // The new file would replace one that this user may not write.
    if (exists && ::access(path_.c_str(), W_OK) != 0) {
        error_ = errno;
        return;
    }
    const auto slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string{"."} : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    std::string temporary = (slash == std::string::npos ? std::string{} : dir) + "." + base + ".XXXXXX";
    fd_ = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    temporary_ = std::move(temporary);
    if (::fchmod(fd_, exists ? info.st_mode & 0777U : new_file_mode()) != 0) {
        error_ = errno;
    }
}

ReportFile::~ReportFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

bool ReportFile::commit(std::string_view text)
{
    if (error_ != 0) {
        errno = error_;
        return false;
    }
    bool written = write_all(fd_, text) && (temporary_.empty() || ::fsync(fd_) == 0);
    int failure = errno;
    if (::close(std::exchange(fd_, -1)) != 0 && written) {
        written = false;
        failure = errno;
    }
    if (written && !temporary_.empty()) {
        written = ::rename(temporary_.c_str(), path_.c_str()) == 0;
        failure = errno;
        if (written) {
            temporary_.clear();
        }
    }
    errno = failure;
    return written;
}

} // namespace fanout_trace
