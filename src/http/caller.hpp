#pragma once
// The caller of a game route, read from the request's headers once.
// Stateless; safe from any thread.
#include <string>

#include "http/headers.hpp"
#include "ops/caller.hpp"

namespace qorm::http {

// The "uid", "gt" and "token" headers: for each the first value when sent more than once, empty
// when missing; as sent, neither trimmed nor validated.
ops::Caller CallerOf(const Headers& header);

}  // namespace qorm::http
