#pragma once
// The files of one folder, served read-only: the browser client's pages under /play/.
//
// A request names a file by its path below the URL prefix; "" and paths ending in '/' name that
// folder's index.html. Only regular files inside the folder are served: a path with an empty,
// "." or ".." segment, a segment starting with '.', a backslash or a NUL is refused, and a path
// that resolves (through links) to anything outside the folder is refused too. Folders are never
// listed. Content types are fixed by the file's extension.
//
// Thread-safety: immutable after construction; `Serve` may be called from any thread. Files are
// read when asked for, so a rebuilt client is served without a restart.
#include <filesystem>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace qorm::http {

class StaticFiles {
  public:
    // Throws std::runtime_error naming the folder when it is not an existing directory.
    explicit StaticFiles(const std::filesystem::path& folder);

    // Answers a GET or HEAD for `path` (percent-decoded, relative to the prefix): 200 with the
    // file, or 404 "404 page not found".
    void Serve(std::string_view path, Response& res) const;

    const std::string& root() const { return root_; }

  private:
    std::string root_;  // canonical, without a trailing '/'
};

// The content type served for a file name, by its extension (lower case only).
std::string_view ContentTypeOf(std::string_view name);

}  // namespace qorm::http
