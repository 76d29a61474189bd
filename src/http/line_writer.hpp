#pragma once
// Lines for standard output, gathered per thread and written together.
//
// The request log writes a line for every request. Written one write(2) each, the lines cost
// as much as a request's own reply; gathered, a burst of them goes in one write. Each thread
// appends to a buffer of its own (under a lock only the flusher ever contends for); a buffer is
// written when it would pass PIPE_BUF (64 KiB when standard output is a regular file, which takes
// a write of any size whole), and a background thread writes every buffer `kLinePeriod` after its
// first line. A write holds whole lines and at most PIPE_BUF bytes to a pipe, so lines of several
// threads never interleave. A thread's lines keep their order;
// lines of two threads may be written up to a period apart from the order they were made in.
//
// Thread-safety: every function may be called from any thread.
#include <chrono>
#include <string_view>

namespace qorm::http {

inline constexpr std::chrono::milliseconds kLinePeriod{10};

// Writes all of `text` to `fd` now (short writes and interruptions resumed; given up on another
// failure).
void WriteWhole(int fd, std::string_view text);

// Adds complete lines (each ending in a newline) for standard output.
void WriteStdoutLines(std::string_view lines);

// Writes what every thread has gathered, now. Also done at exit.
void FlushStdoutLines();

}  // namespace qorm::http
