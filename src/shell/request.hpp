#pragma once
// Reading the caller's identity from a request, order ids, amount trimming and the alert hook.
// Stateless; safe from any thread.
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/number.hpp"

namespace qorm::shell {

// A request's header set. Names match without regard to letter case.
using Headers = boost::beast::http::fields;

// The value of the "uid", "gt" or "token" header: the first one when sent more than once,
// empty when missing. Values are returned as sent, neither trimmed nor validated.
std::string GetUid(const Headers& header);
std::string GetGameType(const Headers& header);
std::string GetToken(const Headers& header);

// `uid` followed by the current time in milliseconds written in base 32 (0-9, a-v).
std::string GenOrderID(std::string_view uid);
// The same for a given millisecond time; GenOrderID reads the clock and calls this.
std::string GenOrderIDAt(std::string_view uid, int64_t unix_millis);

// The alert hook of the error middleware. Records and sends nothing.
void DingLogCatch(std::string_view service, std::string_view message, int64_t t);

}  // namespace qorm::shell
