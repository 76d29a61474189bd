#pragma once
#include <boost/beast/http/fields.hpp>

namespace qorm::http {

// A request's header set. Names match without regard to letter case.
using Headers = boost::beast::http::fields;

}  // namespace qorm::http
