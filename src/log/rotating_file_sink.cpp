/*
 * Appends log bytes to one live file and, when the next write would not fit, renames it to a
 * time-stamped backup and starts a new one. Write opens the file on first use through
 * OpenExistingOrNew and later calls RotateLocked when needed; both can lead to OpenNew, which does
 * the renaming. Rotation then sets a flag that wakes the background thread, where MillLoop runs
 * MillOnce to delete and compress backups. mu_ covers the live file and mill_mu_ the flags.
 * RequestMill takes mill_mu_ while mu_ is held and the background thread never takes mu_, so the
 * lock order is fixed.
 */
#include "log/rotating_file_sink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qorm::log {
namespace fs = std::filesystem;
namespace {

constexpr char kStampFormat[] = "{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}";
constexpr size_t kStampLen = 23;  // 2006-01-02T15-04-05.000
constexpr int64_t kDefaultMaxSize = 100;

[[noreturn]] void ThrowErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The live file's name split as the backups are named: folder, stem and extension (from the
// last '.' of the file name, empty when there is none).
struct NameParts {
    std::string dir;
    std::string stem;
    std::string ext;
};

// A bare file name gets the folder ".", so that callers have a folder to create and list.
// "app.v1.txt" splits into "app.v1" and ".txt".
NameParts SplitName(const std::string& filename) {
    const fs::path p(filename);
    std::string base = p.filename().string();
    const auto dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
    base.resize(base.size() - ext.size());
    std::string dir = p.parent_path().string();
    return {dir.empty() ? std::string(".") : dir, base, ext};
}

std::string Stamp(std::chrono::system_clock::time_point t, bool local_time) {
    const auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    int64_t sec = ms_total / 1000;
    int64_t ms = ms_total % 1000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms
    // becomes second -1 and 999 ms.
    if (ms < 0) {
        ms += 1000;
        --sec;
    }
    const auto tt = static_cast<std::time_t>(sec);
    std::tm tm{};
    if (local_time) {
        localtime_r(&tt, &tm);
    } else {
        gmtime_r(&tt, &tm);
    }
    return fmt::format(kStampFormat, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, ms);
}

// Parses a backup stamp; false when `s` is not one.
bool ParseStamp(std::string_view s, bool local_time, std::chrono::system_clock::time_point& out) {
    if (s.size() != kStampLen) return false;
    std::tm tm{};
    int ms = 0;
    int consumed = 0;
    const std::string text(s);
    // %n does not count among the seven conversions and is only reached when all of them matched,
    // so the second test rejects text that matches but uses fewer than the 23 characters.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &consumed) != 7 ||
        consumed != static_cast<int>(kStampLen)) {
        return false;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t tt = local_time ? std::mktime(&tm) : timegm(&tm);
    out = std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(ms);
    return true;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// gzips `src` into `src`.gz through a temporary name, then removes `src`.
void CompressFile(const std::string& src) {
    const std::string dst = src + ".gz";
    // MillOnce never takes a name ending in ".gz.tmp" for a backup, so an archive cut short by a
    // crash is not counted as one; the next attempt truncates it and starts again from `src`.
    const std::string tmp = dst + ".tmp";
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) ThrowErrno("open " + src);
    struct stat st {};
    ::fstat(in, &st);
    gzFile out = gzopen(tmp.c_str(), "wb");
    if (out == nullptr) {
        ::close(in);
        ThrowErrno("create " + tmp);
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    std::string why;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            why = "read " + src + ": " + std::generic_category().message(errno);
            break;
        }
        if (n == 0) break;
        if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            int zerr = 0;
            ok = false;
            why = "gzip " + tmp + ": " + gzerror(out, &zerr);
            break;
        }
    }
    ::close(in);
    // gzclose writes out what zlib still buffers, so the archive is complete only if it succeeds.
    // It stands first in the condition so that the handle is released after an earlier error too,
    // whose message is then kept.
    if (gzclose(out) != Z_OK && ok) {
        ok = false;
        why = "gzip close " + tmp;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        throw std::runtime_error(why);
    }
    ::chmod(tmp.c_str(), st.st_mode & 0777);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        ::unlink(tmp.c_str());
        ThrowErrno("rename " + tmp);
    }
    // The source goes last: a crash before this leaves both forms of the backup, which MillOnce
    // groups by stamp as one rotation and compresses again.
    if (::unlink(src.c_str()) != 0) ThrowErrno("remove " + src);
}

}  // namespace

// Opens no file; the first Write or Rotate does. mill_ is the last member declared, so the thread
// starts only once the locks and flags it uses exist.
RotatingFileSink::RotatingFileSink(RotatingFileOptions options)
    : opt_(std::move(options)),
      max_bytes_((opt_.max_size > 0 ? opt_.max_size : kDefaultMaxSize) * opt_.size_unit),
      mill_([this] { MillLoop(); }) {}

RotatingFileSink::~RotatingFileSink() {
    {
        std::lock_guard lock(mill_mu_);
        mill_stop_ = true;
    }
    mill_cv_.notify_all();
    mill_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::chrono::system_clock::time_point RotatingFileSink::Now() const {
    return opt_.clock != nullptr ? opt_.clock->Now() : SystemClock().Now();
}

std::string RotatingFileSink::BackupName(const std::string& filename, std::chrono::system_clock::time_point t,
                                         bool local_time) {
    const NameParts parts = SplitName(filename);
    return (fs::path(parts.dir) / (parts.stem + "-" + Stamp(t, local_time) + parts.ext)).string();
}

void RotatingFileSink::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    const auto n = static_cast<int64_t>(bytes.size());
    // Checked before anything is opened or rotated, so a refused write leaves the live file and
    // its backups as they were.
    if (n > max_bytes_) {
        throw std::length_error(fmt::format("write length {} exceeds maximum file size {}", n, max_bytes_));
    }
    if (fd_ < 0) {
        OpenExistingOrNew(bytes.size());
    } else if (size_ + n > max_bytes_) {
        RotateLocked();
    }
    WriteAll(fd_, bytes);
    size_ += n;
}

// Works before the first Write as well: a file left by an earlier run becomes a backup, and with
// none there an empty live file is created.
void RotatingFileSink::Rotate() {
    std::lock_guard lock(mu_);
    RotateLocked();
}

void RotatingFileSink::OpenExistingOrNew(size_t write_len) {
    // Asked for up front so that backups left by an earlier run are pruned and compressed even if
    // this sink never rotates.
    RequestMill();
    struct stat st {};
    if (::stat(opt_.filename.c_str(), &st) != 0) {
        if (errno != ENOENT) ThrowErrno("stat " + opt_.filename);
        OpenNew();
        return;
    }
    if (st.st_size + static_cast<int64_t>(write_len) > max_bytes_) {
        RotateLocked();
        return;
    }
    fd_ = ::open(opt_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) {
        OpenNew();  // cannot append: start afresh, the old file becomes a backup
        return;
    }
    size_ = st.st_size;
}

// Expects fd_ to be closed already, since it is overwritten here. A live file that exists is moved
// aside, and its permission bits are passed on to the new one.
void RotatingFileSink::OpenNew() {
    const NameParts parts = SplitName(opt_.filename);
    std::error_code ec;
    fs::create_directories(parts.dir, ec);
    if (ec) throw std::system_error(ec, "create log folder " + parts.dir);

    mode_t mode = 0644;
    struct stat st {};
    if (::stat(opt_.filename.c_str(), &st) == 0) {
        mode = st.st_mode & 0777;
        // Two rotations within one millisecond must not overwrite a backup.
        auto t = Now();
        std::string backup = BackupName(opt_.filename, t, opt_.local_time);
        // Both forms are looked for because the earlier backup may already be compressed. With
        // .045 and .046 taken, the stamp moves on to .047.
        for (int i = 0; i < 1000 && (Exists(backup) || Exists(backup + ".gz")); ++i) {
            t += std::chrono::milliseconds(1);
            backup = BackupName(opt_.filename, t, opt_.local_time);
        }
        if (::rename(opt_.filename.c_str(), backup.c_str()) != 0) ThrowErrno("rotate " + opt_.filename);
    }
    const int fd = ::open(opt_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd < 0) ThrowErrno("open " + opt_.filename);
    fd_ = fd;
    size_ = 0;
}

void RotatingFileSink::RotateLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        // If OpenNew throws, fd_ stays negative and the next Write tries to open the file again
        // instead of using a closed descriptor.
        fd_ = -1;
    }
    OpenNew();
    // Comes after OpenNew so that the new backup is already in the folder when the background
    // thread lists it.
    RequestMill();
}

// Pending is a flag, not a count: requests made before the thread wakes merge into one pass, which
// is enough because a pass lists the whole folder.
void RotatingFileSink::RequestMill() {
    {
        std::lock_guard lock(mill_mu_);
        mill_pending_ = true;
    }
    mill_cv_.notify_all();
}

void RotatingFileSink::WaitIdle() {
    std::unique_lock lock(mill_mu_);
    // Both flags are needed, as pending is cleared before the pass begins and busy covers the pass
    // itself.
    mill_cv_.wait(lock, [this] { return !mill_pending_ && !mill_busy_; });
}

void RotatingFileSink::MillLoop() {
    std::unique_lock lock(mill_mu_);
    for (;;) {
        mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
        // Pending is tested before stopping, so work requested before destruction still gets its
        // pass.
        if (!mill_pending_) return;  // stopping with nothing left to do
        // Cleared before the pass, so a rotation that happens during it sets the flag again and
        // causes another pass.
        mill_pending_ = false;
        mill_busy_ = true;
        // Released during the pass; otherwise a Write that rotates would wait in RequestMill until
        // compression ended.
        lock.unlock();
        try {
            MillOnce();
        } catch (const std::exception& e) {
            // An exception leaving the thread function would end the process, so it is reported
            // and the loop goes on.
            ReportError(e.what());
        }
        lock.lock();
        mill_busy_ = false;
        mill_cv_.notify_all();
    }
}

void RotatingFileSink::MillOnce() {
    if (opt_.max_backups <= 0 && opt_.max_age_days <= 0 && !opt_.compress) return;
    const NameParts parts = SplitName(opt_.filename);
    const std::string prefix = parts.stem + "-";

    struct Backup {
        std::chrono::system_clock::time_point time;
        std::string stamp;
        std::vector<std::string> paths;  // the plain and/or the compressed file of one rotation
        bool plain = false;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    for (const auto& de : fs::directory_iterator(parts.dir, ec)) {
        const std::string name = de.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string_view rest(name);
        rest.remove_prefix(prefix.size());
        bool gz = false;
        // The compressed form is tested first: with an empty extension the plain test matches
        // every name and would leave ".gz" in the stamp. The 3 is the length of ".gz".
        if (rest.ends_with(parts.ext + ".gz")) {
            gz = true;
            rest.remove_suffix(parts.ext.size() + 3);
        } else if (rest.ends_with(parts.ext)) {
            rest.remove_suffix(parts.ext.size());
        } else {
            continue;
        }
        std::chrono::system_clock::time_point t;
        // A name that merely shares the prefix, such as "app-notastamp.log", is no backup and is
        // left alone.
        if (!ParseStamp(rest, opt_.local_time, t)) continue;
        auto it =
            std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return b.stamp == rest; });
        if (it == backups.end()) {
            backups.push_back({t, std::string(rest), {}, false});
            it = backups.end() - 1;
        }
        it->paths.push_back(de.path().string());
        if (!gz) it->plain = true;
    }
    // A folder that cannot be opened yields an end iterator, so the loop does not run and the
    // error is seen here.
    if (ec) throw std::system_error(ec, "list log folder " + parts.dir);
    // Newest first, so that `kept` counts the newest backups: with max_backups 2, the third and
    // later ones are deleted.
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return a.time > b.time; });

    const auto cutoff = Now() - std::chrono::hours(24) * opt_.max_age_days;
    size_t kept = 0;
    for (const Backup& b : backups) {
        const bool too_many = opt_.max_backups > 0 && kept >= static_cast<uint64_t>(opt_.max_backups);
        const bool too_old = opt_.max_age_days > 0 && b.time < cutoff;
        if (too_many || too_old) {
            for (const auto& p : b.paths) {
                if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
                    ReportError("remove " + p + ": " + std::generic_category().message(errno));
                }
            }
            continue;
        }
        ++kept;
        if (opt_.compress && b.plain) {
            try {
                // The plain path is rebuilt from the stamp because `paths` may also hold the
                // compressed file, in either order.
                CompressFile((fs::path(parts.dir) / (prefix + b.stamp + parts.ext)).string());
            } catch (const std::exception& e) {
                ReportError(e.what());
            }
        }
    }
}

// Also called from catch blocks on the background thread, so nothing may escape from it.
void RotatingFileSink::ReportError(const std::string& what) noexcept {
    try {
        WriteAll(opt_.error_fd, "log file cleanup: " + what + "\n");
    } catch (...) {  // nowhere left to report to
    }
}

}  // namespace qorm::log
