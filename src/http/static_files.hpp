#pragma once
// The files of one folder, served read-only: the browser client's pages under /play/.
//
// A request names a file by its path below the URL prefix; "" and paths ending in '/' name that
// folder's index.html. Only regular files inside the folder are served: a path with an empty,
// "." or ".." segment, a segment starting with '.', a backslash or a NUL is refused, and a path
// that resolves (through links) to anything outside the folder is refused too. Folders are never
// listed. Content types are fixed by the file's extension.
//
// Thread-safety: `Serve` may be called from any thread. Files are checked when asked for, so a
// rebuilt client is served without a restart; their contents are kept, one copy shared by every
// reply that carries them (up to kKeptBytes in all), while the file stays the same (its inode,
// size and modification time).
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/context.hpp"

namespace qorm::http {

class StaticFiles {
  public:
    // Throws std::runtime_error naming the folder when it is not an existing directory.
    explicit StaticFiles(const std::filesystem::path& folder);

    // Answers a GET or HEAD for `path` (percent-decoded, relative to the prefix): 200 with the
    // file, or 404 "404 page not found". With `shared`, the file's body is left there instead of
    // copied into `res`.
    void Serve(std::string_view path, Response& res,
               std::shared_ptr<const std::string>* shared = nullptr) const;

    const std::string& root() const { return root_; }

    static constexpr size_t kKeptBytes = size_t{64} << 20;

  private:
    struct Kept {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        std::shared_ptr<const std::string> body;
    };
    // The body of the open file `fd` (`st` its status) at `real`, kept or read now.
    std::shared_ptr<const std::string> Contents(const std::string& real, int fd, const struct stat& st) const;

    std::string root_;  // canonical, without a trailing '/'
    mutable std::mutex mu_;
    mutable std::unordered_map<std::string, Kept> kept_;  // by real path; guarded by mu_
    mutable size_t keptBytes_ = 0;                        // guarded by mu_
};

// The content type served for a file name, by its extension (lower case only).
std::string_view ContentTypeOf(std::string_view name);

}  // namespace qorm::http
