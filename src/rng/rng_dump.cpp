// qorm-rng-dump STREAM: writes the raw outputs of one stream, made exactly as the server makes
// its streams, to standard output as 32-bit words (each 64-bit output low half first, in the
// machine's byte order) until standard output is closed. For statistical test suites, e.g.
//   qorm-rng-dump RealAxisCol1 | dieharder -g 200 -a
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "rng/random_ops.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qorm-rng-dump STREAM\n  streams: the default set's names");
        for (const auto& name : qorm::rng::DefaultStreamNames()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, " (any other name: the set's default stream)\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a closed pipe ends the run through fwrite's error
    qorm::rng::RandomRegistry registry(qorm::rng::RandomRegistry::Hooks{nullptr, [](const std::string&) {}});
    registry.InitRandom(qorm::rng::DefaultStreamNames());
    qorm::rng::RandItem& stream = registry.GetRandomOps("")->Stream(argv[1]);
    std::vector<uint32_t> buf(1 << 14);
    for (;;) {
        for (size_t i = 0; i < buf.size(); i += 2) {
            const uint64_t v = stream.Uint64();
            buf[i] = static_cast<uint32_t>(v);
            buf[i + 1] = static_cast<uint32_t>(v >> 32);
        }
        if (std::fwrite(buf.data(), sizeof buf[0], buf.size(), stdout) != buf.size()) {
            // The reader closed the pipe: the normal end.
            return errno == EPIPE ? 0 : 1;
        }
    }
}
