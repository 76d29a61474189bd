#pragma once
#include <boost/beast/http/fields.hpp>
#include <memory_resource>

namespace qorm::http {

// A request's header set. Names match without regard to letter case. Its memory comes from the
// resource its allocator names: a connection reads each request's header into an arena of its
// own, released when the next request begins; elsewhere it is the heap.
using HeaderAllocator = std::pmr::polymorphic_allocator<char>;
using Headers = boost::beast::http::basic_fields<HeaderAllocator>;

}  // namespace qorm::http
