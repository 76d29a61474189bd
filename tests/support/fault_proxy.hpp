#pragma once
// A TCP proxy for tests, on a free loopback port in front of a server on this host, that can hold or
// drop the bytes of either direction: replies lost while requests arrive, requests held up in the
// network and delivered later, a link gone silent. It runs on a thread of its own.
#include <cstdint>
#include <memory>
#include <string>

namespace qorm::testing {

class FaultProxy {
  public:
    explicit FaultProxy(uint16_t targetPort);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    uint16_t Port() const;
    // "127.0.0.1:<port>".
    std::string Address() const;

    // What becomes of the bytes read from one side: forwarded, kept (and forwarded, in order, once
    // the flow passes again), or thrown away.
    enum class Flow { kPass, kHold, kDrop };
    // Sets the flow of requests (client to server) and of replies (server to client) on the
    // connections open now; with `later`, on those made from now on too (else they pass).
    void Set(Flow requests, Flow replies, bool later);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qorm::testing
