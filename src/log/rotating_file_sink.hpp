#pragma once
// The rotating log file.
//
// Entries are appended to the live file `filename` (its folder is created when missing, an
// existing file is appended to). Before a write that would make the live file larger than
// the size limit, the live file is renamed to a backup, "<name>-YYYY-MM-DDTHH-MM-SS.mmm<ext>"
// stamped with the rotation time (UTC, or local time when `local_time`), and a new live file
// is started. After each rotation (and when the file is first opened) a background thread
// deletes backups beyond the `max_backups` newest and those older than `max_age_days`, then
// gzips the remaining backups when `compress` (".gz" appended). A single write larger than
// the limit is refused.
//
// Thread-safety: Write/Rotate are serialised by the sink's own lock; the background thread
// only touches backups, never the live file.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "log/log_sink.hpp"

namespace qorm::log {

struct RotatingFileOptions {
    std::string filename;         // live file path
    int64_t max_size = 0;         // in size units; 0 (or negative) means 100
    int64_t size_unit = 1 << 20;  // bytes per max_size unit: megabytes
    int64_t max_age_days = 0;     // 0 keeps backups regardless of age
    int64_t max_backups = 0;      // 0 keeps all
    bool local_time = false;      // backup stamps in local time instead of UTC
    bool compress = false;        // gzip backups
    // Time source for backup stamps and ages; null means the system clock. Must outlive the sink.
    const Clock* clock = nullptr;
    int error_fd = 2;  // where the background thread reports failures to delete or compress
};

class RotatingFileSink final : public Sink {
  public:
    explicit RotatingFileSink(RotatingFileOptions options);
    // Finishes pending backup work, then stops the background thread.
    ~RotatingFileSink() override;
    RotatingFileSink(const RotatingFileSink&) = delete;
    RotatingFileSink& operator=(const RotatingFileSink&) = delete;

    // Appends `bytes`, rotating first when the live file would outgrow the limit. Throws
    // std::length_error when `bytes` alone exceeds the limit, std::system_error on I/O failure.
    void Write(std::string_view bytes) override;
    // Rotates now (the live file becomes a backup even when small).
    void Rotate();
    // Blocks until the background thread has no pending work (used by tests and shutdown).
    void WaitIdle();

    int64_t MaxBytes() const noexcept { return max_bytes_; }

    // The backup name for a rotation at `t`.
    static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t,
                                  bool local_time);

  private:
    std::chrono::system_clock::time_point Now() const;
    void OpenExistingOrNew(size_t write_len);  // mu_ held
    void OpenNew();                            // mu_ held
    void RotateLocked();                       // mu_ held
    void RequestMill();
    void MillLoop();
    void MillOnce();
    void ReportError(const std::string& what) noexcept;

    const RotatingFileOptions opt_;
    const int64_t max_bytes_;

    std::mutex mu_;  // guards fd_ and size_
    int fd_ = -1;
    int64_t size_ = 0;

    std::mutex mill_mu_;  // guards the three flags below
    std::condition_variable mill_cv_;
    bool mill_pending_ = false;
    bool mill_busy_ = false;
    bool mill_stop_ = false;
    std::thread mill_;
};

}  // namespace qorm::log
