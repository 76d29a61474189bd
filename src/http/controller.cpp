#include "http/controller.hpp"

namespace qorm::http {

void WriteProtobuf(Context& ctx, const google::protobuf::Message& reply) {
    Response& res = ctx.response;
    res.result(boost::beast::http::status::ok);
    res.set(boost::beast::http::field::content_type, ToBeast(kProtobufType));
    if (!Encode(reply, res.body())) res.body().clear();
}

}  // namespace qorm::http
