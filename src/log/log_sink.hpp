#pragma once
// Byte destinations of the logger's outputs.
//
// A sink receives one encoded entry at a time and writes it whole or throws: a failure is
// reported by an exception whose what() says why (the logger turns it into one line on
// standard error and goes on with its other outputs). Every sink serialises its own writes,
// so Write may be called from any thread.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qorm::log {

class Sink {
  public:
    virtual ~Sink() = default;
    // Writes `bytes` whole. Throws std::exception on failure.
    virtual void Write(std::string_view bytes) = 0;
    // Hands whatever the sink still holds to its destination (at a clean stop). Never throws.
    virtual void Flush() noexcept {}
    // Whether the sink can tell by itself that its destination takes entries (Unready); when it
    // cannot, only the outcome of its last write tells.
    virtual bool Probes() const noexcept { return false; }
    // Why the destination cannot take entries now; nothing when it can. May block for a bounded
    // time. Never throws.
    virtual std::optional<std::string> Unready() noexcept { return std::nullopt; }
    // For a sink whose writes may fail after Write returned: `report` is called, from any
    // thread, with each such failure (null: none). Set before writing, and cleared before the
    // receiver goes away.
    virtual void OnLateFailure(std::function<void(std::string_view)> /*report*/) {}
};

// Writes all of `bytes` to `fd`, resuming after partial writes and EINTR. Throws
// std::system_error on failure.
void WriteAll(int fd, std::string_view bytes);

// A file descriptor: the process's standard output or error, or a file opened for appending.
// One write(2) per entry under the sink's lock, so lines of different threads never interleave.
class FdSink final : public Sink {
  public:
    // Writes to `fd`; closes it on destruction when `owned`.
    FdSink(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}
    ~FdSink() override;
    FdSink(const FdSink&) = delete;
    FdSink& operator=(const FdSink&) = delete;

    // Opens `path` for appending, creating the file (not its folder) when missing.
    // Returns nullptr with `error` set when it cannot be opened.
    static std::unique_ptr<FdSink> OpenAppend(const std::string& path, std::string& error);

    void Write(std::string_view bytes) override;
    int fd() const noexcept { return fd_; }

  private:
    std::mutex mu_;  // guards the descriptor's writes
    int fd_;
    bool owned_;
};

}  // namespace qorm::log
