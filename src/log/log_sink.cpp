/*
 * Writes bytes to file descriptors in full; a sink holds its lock across the whole loop, so after
 * a partial write no other thread's entry can slip in through the same sink.
 */
#include "log/log_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qorm::log {

void WriteAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        // If 60 of 100 bytes went out, the next pass writes the last 40 from offset 60.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

FdSink::~FdSink() {
    if (owned_ && fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FdSink> FdSink::OpenAppend(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return nullptr;
    }
    return std::make_unique<FdSink>(fd, true);
}

void FdSink::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    WriteAll(fd_, bytes);
}

}  // namespace qorm::log
