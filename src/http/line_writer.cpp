#include "http/line_writer.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorm::http {
namespace {

// A regular file takes a write of any size whole (the kernel holds the file for the write), and
// each write costs far more than the bytes it carries: lines bound for a file are gathered up to
// this much. A pipe or a terminal gets writes of at most PIPE_BUF, which it never interleaves.
constexpr std::size_t kFileWrite = 64 * 1024;

std::size_t WriteLimit() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) return kFileWrite;
    return PIPE_BUF;
}

struct Buffer {
    std::mutex mutex;
    std::string text;
};

class Gatherer {
  public:
    Gatherer() : limit_(WriteLimit()), flusher_([this] { Run(); }) {}
    ~Gatherer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        flusher_.join();
        Flush();
    }

    void Add(std::string_view lines) {
        Buffer& b = Mine();
        const std::size_t limit = limit_.load(std::memory_order_relaxed);
        bool first = false;
        {
            std::lock_guard lock(b.mutex);
            if (b.text.size() + lines.size() > limit) {
                WriteWhole(STDOUT_FILENO, b.text);
                b.text.clear();
            }
            if (lines.size() > limit) {
                WriteWhole(STDOUT_FILENO, lines);  // a line longer than one gathered write
                return;
            }
            first = b.text.empty();
            b.text.append(lines);
        }
        if (first && !pending_.exchange(true)) {
            std::lock_guard lock(mutex_);
            wake_.notify_one();
        }
    }

    void Flush() {
        std::vector<std::shared_ptr<Buffer>> all;
        {
            std::lock_guard lock(mutex_);
            all = buffers_;
        }
        for (const auto& b : all) {
            // Written under the buffer's lock: its thread may write the buffer itself when it
            // fills, and its lines must not overtake the ones taken here.
            std::lock_guard lock(b->mutex);
            WriteWhole(STDOUT_FILENO, b->text);
            b->text.clear();
        }
    }

  private:
    Buffer& Mine() {
        thread_local std::shared_ptr<Buffer> mine;
        if (!mine) {
            mine = std::make_shared<Buffer>();
            mine->text.reserve(PIPE_BUF);
            std::lock_guard lock(mutex_);
            buffers_.push_back(mine);
        }
        return *mine;
    }

    void Run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            wake_.wait(lock, [this] { return stopping_ || pending_.load(); });
            if (stopping_) break;
            // Let the burst gather, then write it.
            wake_.wait_for(lock, kLinePeriod, [this] { return stopping_; });
            pending_ = false;
            lock.unlock();
            limit_.store(WriteLimit(), std::memory_order_relaxed);  // standard output may change
            Flush();
            lock.lock();
        }
    }

    std::mutex mutex_;  // buffers_, stopping_, and the flusher's sleep
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Buffer>> buffers_;
    bool stopping_ = false;
    std::atomic<bool> pending_{false};  // lines wait for the flusher
    std::atomic<std::size_t> limit_;    // gathered bytes written at once
    std::thread flusher_;
};

Gatherer& Instance() {
    static Gatherer gatherer;
    return gatherer;
}

}  // namespace

void WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void WriteStdoutLines(std::string_view lines) { Instance().Add(lines); }

void FlushStdoutLines() { Instance().Flush(); }

}  // namespace qorm::http
