/*
 * Stamps status and content type on the response, then encodes the message straight into its body.
 */
#include "http/controller.hpp"

namespace qorm::http {

std::string& ProtobufBody(Context& ctx) {
    Response& res = ctx.response;
    res.result(boost::beast::http::status::ok);
    res.set(boost::beast::http::field::content_type, ToBeast(kProtobufType));
    return res.body();
}

void WriteProtobuf(Context& ctx, const google::protobuf::Message& reply) {
    std::string& body = ProtobufBody(ctx);
    // Whatever a failed encode left is dropped; the status stays 200.
    if (!Encode(reply, body)) body.clear();
}

}  // namespace qorm::http
