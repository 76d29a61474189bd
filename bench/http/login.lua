-- wrk scenario: logins, POST /auth/auth with AuthReq{gametype: "QORM"} (field 6, length 4).
wrk.method = "POST"
wrk.path = "/auth/auth"
wrk.body = "\050\004QORM"
wrk.headers["Content-Type"] = "application/x-protobuf"
