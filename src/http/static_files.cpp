/*
 * Turns a request path into a reply carrying one file from disk. Serve filters the path as text,
 * resolves its links, compares the result with root_, opens it and checks the open descriptor;
 * Contents then returns a kept body or reads a new one. Each step relies on the one before it, so
 * their order matters, and a failed check ends in the same 404. The only state that threads change
 * is kept_ and keptBytes_, both under mu_, and no file is read while that lock is held.
 */
#include "http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/beast/http/field.hpp>
#include <climits>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qorm::http {
namespace bhttp = boost::beast::http;

namespace {

// The client's files are a few hundred kilobytes; anything far larger is not one of them.
constexpr off_t kMaxFileBytes = off_t{32} << 20;

// Writes into `res` itself: on a 404, Serve leaves the caller's `shared` pointer as it was.
void NotFound(Response& res) {
    res.result(bhttp::status::not_found);
    res.set(bhttp::field::content_type, "text/plain");
    res.body() = "404 page not found";
}

// Every segment a plain name: nothing that climbs, hides or means something else to a file system.
bool PlainRelativePath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
    size_t start = 0;
    // "a//b" is refused for its empty second segment, "a/../b" for the leading dot of its second.
    // A trailing '/' would end the loop unnoticed, which is why Serve appends index.html before
    // calling.
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view segment = path.substr(start, end - start);
        if (segment.empty() || segment.front() == '.') return false;
        start = end + 1;
    }
    return true;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string_view ContentTypeOf(std::string_view name) {
    struct Type {
        std::string_view extension;
        std::string_view type;
    };
    // The count must equal the number of rows: a spare slot would hold an empty extension, which
    // every name ends with. Row order is free, since no extension here is a suffix of another
    // (".mjs" does not end in ".js").
    static constexpr std::array<Type, 11> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    for (const Type& t : kTypes) {
        if (name.ends_with(t.extension)) return t.type;
    }
    return "application/octet-stream";
}

StaticFiles::StaticFiles(const std::filesystem::path& folder) {
    std::error_code ec;
    // Serve compares realpath results with root_ as text, so root_ must have its own links
    // resolved too.
    const auto canonical = std::filesystem::canonical(folder, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec))
        throw std::runtime_error("web folder " + folder.string() + " is not a readable folder");
    root_ = canonical.string();
    if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::shared_ptr<const std::string> StaticFiles::Contents(const std::string& real, int fd,
                                                         const struct stat& st) const {
    // A file replaced by a rename normally shows a new inode, and one edited in place a new size
    // or modification time; a difference in any field forces a fresh read.
    const auto same = [&](const Kept& k) {
        return k.dev == st.st_dev && k.ino == st.st_ino && k.size == st.st_size &&
               k.mtime.tv_sec == st.st_mtim.tv_sec && k.mtime.tv_nsec == st.st_mtim.tv_nsec;
    };
    {
        std::lock_guard lock(mu_);
        if (auto it = kept_.find(real); it != kept_.end() && same(it->second)) return it->second.body;
    }
    // Sized from the descriptor's status, so bytes appended after that fstat are not read.
    auto body = std::make_shared<std::string>(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    // read may return fewer bytes than asked, so it repeats from `done`. A signal retries; end of
    // file or an error stops with what has arrived.
    while (done < body->size()) {
        const ssize_t n = ::read(fd, body->data() + done, body->size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    body->resize(done);
    std::shared_ptr<const std::string> shared = std::move(body);
    if (done != static_cast<size_t>(st.st_size)) return shared;  // changing under us: not kept
    std::lock_guard lock(mu_);
    // The lock was free during the read, so the entry may be a stale one or one another thread has
    // just stored. Its size is subtracted first, or keptBytes_ would count this path twice.
    if (auto it = kept_.find(real); it != kept_.end()) {
        keptBytes_ -= it->second.body->size();
        kept_.erase(it);
    }
    // Over the limit, everything is dropped rather than the oldest entry: with 60 MiB kept, a 10
    // MiB file empties the map and leaves 10 MiB. Replies still holding a dropped body keep it
    // alive through their shared_ptr.
    if (keptBytes_ + done > kKeptBytes) {
        kept_.clear();
        keptBytes_ = 0;
    }
    if (done <= kKeptBytes) {
        kept_.emplace(real, Kept{st.st_dev, st.st_ino, st.st_size, st.st_mtim, shared});
        keptBytes_ += done;
    }
    return shared;
}

void StaticFiles::Serve(std::string_view path, Response& res,
                        std::shared_ptr<const std::string>* shared) const {
    std::string relative(path);
    if (relative.empty() || relative.back() == '/') relative += "index.html";
    if (!PlainRelativePath(relative)) return NotFound(res);
    const std::string candidate = root_ + "/" + relative;
    // Resolve every link, then insist the file is still inside the folder.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(candidate.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return NotFound(res);
    const std::string_view real(resolved.get());
    // The character after the prefix must be '/': with root_ "/srv/web", the path "/srv/web2/a.js"
    // also starts with root_ but has '2' there.
    if (!real.starts_with(root_) || real.size() <= root_.size() || real[root_.size()] != '/')
        return NotFound(res);
    // Opened without waiting: a FIFO (or a device) put in the folder must not hold a serving thread
    // in open(); only a regular file is served.
    const FdCloser file{::open(resolved.get(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes)
        return NotFound(res);
    std::shared_ptr<const std::string> body = Contents(std::string(real), file.fd, st);
    res.result(bhttp::status::ok);
    // The type follows the requested name, not the link's target: "a.js" linked to "b.txt" goes
    // out as JavaScript.
    res.set(bhttp::field::content_type, ToBeast(ContentTypeOf(relative)));
    res.set(bhttp::field::cache_control, "no-cache");
    res.set("X-Content-Type-Options", "nosniff");
    if (shared != nullptr) {
        *shared = std::move(body);
    } else {
        res.body() = *body;
    }
}

}  // namespace qorm::http
