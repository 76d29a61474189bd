/*
 * Forwards the free logging functions to the one installed logger, and holds the text helpers that
 * prepare client-supplied text and fault counts for an entry. The functions that need the logger
 * load the shared pointer anew on each call and treat null as "not started", so entries, flushes
 * and level queries then do nothing. Text from a client goes through Clip, which picks the cut and
 * lets AppendEscaped rewrite what remains.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>

#include "log/log_core.hpp"
#include "log/log_format.hpp"

namespace qorm::log {
namespace detail {
// The installed logger; written by InitLoggerWithConfig (log_core.cpp), read on every entry.
std::atomic<Logger*> g_logger{nullptr};
}  // namespace detail

bool Enabled(Level level) noexcept {
    // The acquire load pairs with a releasing store of the pointer, so a thread that sees the
    // logger also sees its constructed fields.
    const Logger* l = detail::g_logger.load(std::memory_order_acquire);
    return l != nullptr && l->Enabled(level);
}

void Write(Level level, Site site, std::string_view message) noexcept {
    Logger* l = detail::g_logger.load(std::memory_order_acquire);
    if (l != nullptr) l->Log(level, site, message);
}

void AppendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Bytes from 0x80 up count as plain, so UTF-8 text passes through unchanged.
    const auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7f && c != '"' && c != '\\'; };
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (plain(c)) continue;
        // Copies the run of plain bytes since the last escape in one piece. For a"b the run is a,
        // then the quote (0x22) becomes \x22, and b is appended after the loop.
        out.append(text.substr(from, i - from));
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        from = i + 1;
    }
    out.append(text.substr(from));
}

std::string Clip(std::string_view text, std::size_t limit) {
    std::size_t cut = text.size();
    if (cut > limit) {
        // With three-byte characters and limit 4, text[4] is a continuation byte, so the cut backs
        // off to 3 and one whole character is kept.
        cut = limit;
        // Not inside a UTF-8 sequence: back off to the first byte of the character.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    std::string out;
    out.reserve(cut + 24);
    AppendEscaped(out, text.substr(0, cut));
    if (cut < text.size()) out.append(fmt::format("...(+{} bytes)", text.size() - cut));
    return out;
}

void Flush() noexcept {
    if (Logger* l = detail::g_logger.load(std::memory_order_acquire)) l->Flush();
}

std::optional<int64_t> AdmitClientFault() noexcept {
    Logger* l = detail::g_logger.load(std::memory_order_acquire);
    // Zero, not nullopt: without a logger there is no limit to apply, and the Write that follows
    // drops the entry anyway.
    if (l == nullptr) return 0;
    try {
        return l->AdmitClientFault();
    } catch (...) {  // a lock that cannot be had: the entry is left out
        return std::nullopt;
    }
}

std::string WithHeldBack(std::string message, int64_t heldBack) {
    if (heldBack <= 0) return message;
    // The line break is taken off and put back so that the count stays on the message's own line.
    const bool lineBreak = !message.empty() && message.back() == '\n';
    if (lineBreak) message.pop_back();
    message += fmt::format(" ({} more client faults since the last entry)", heldBack);
    if (lineBreak) message.push_back('\n');
    return message;
}

Logger* CurrentLogger() noexcept { return detail::g_logger.load(std::memory_order_acquire); }

Level getLogLevel(std::string_view level) noexcept {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"debug", Level::Debug},   {"info", Level::Info},   {"warn", Level::Warn},   {"error", Level::Error},
        {"dpanic", Level::DPanic}, {"panic", Level::Panic}, {"fatal", Level::Fatal},
    };
    if (level.empty()) return Level::Info;
    for (const auto& [name, value] : kNames) {
        // Equal lengths are required first, which keeps level[i] in range and rejects mere
        // prefixes such as "warning" for "warn".
        if (name.size() != level.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(level[i])) == name[i];
        }
        if (same) return value;
    }
    return Level::Debug;
}

int64_t goId() noexcept {
    // Cached per thread, so the system call is made once for each thread and not for each entry.
    thread_local const int64_t id = ::gettid();
    return id;
}

std::string StackTrace() { return CaptureStack(); }

}  // namespace qorm::log
