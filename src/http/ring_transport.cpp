/*
 * Stops traffic on request; the destructor closes the descriptor, unless a move left -1 behind.
 */
#include "http/ring_transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace qorm::http {

RingTransport::~RingTransport() {
    if (fd_ >= 0) ::close(fd_);
}

bool RingTransport::ShutdownSend() { return ::shutdown(fd_, SHUT_WR) == 0; }

void RingTransport::Close() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace qorm::http
