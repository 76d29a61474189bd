/*
 * Builds the caller from three header lookups; a missing header gives an empty string, the same as
 * a header sent with no value.
 */
#include "http/caller.hpp"

namespace qorm::http {
namespace {

std::string HeaderValue(const Headers& header, std::string_view name) {
    auto it = header.find(boost::beast::string_view(name.data(), name.size()));
    if (it == header.end()) return {};
    auto v = it->value();
    return std::string(v.data(), v.size());
}

}  // namespace

ops::Caller CallerOf(const Headers& header) {
    return {HeaderValue(header, "uid"), HeaderValue(header, "gt"), HeaderValue(header, "token")};
}

}  // namespace qorm::http
