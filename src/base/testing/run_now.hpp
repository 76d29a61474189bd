#pragma once
// Runs a coroutine to its end on a context of its own, on the calling thread (tests).
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "base/coro.hpp"

namespace qorm::testing_support {

template <typename T>
T RunNow(boost::asio::awaitable<T> task) {
    boost::asio::io_context ctx(1);
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void RunNow(boost::asio::awaitable<void> task) {
    boost::asio::io_context ctx(1);
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace qorm::testing_support
