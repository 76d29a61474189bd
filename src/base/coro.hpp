#pragma once
// Asio's C++20 coroutine support, in one place: include this instead of the Asio headers below.
// (Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.)
#include <utility>
// The order matters: <utility> first.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
