-- wrk scenario: POST /qorm/slot/getInfo with an empty GetInfoReq, as a logged-in player.
-- Identity from the environment, as for heart.lua: QORM_UID, QORM_TOKEN, QORM_GT.
wrk.method = "POST"
wrk.path = "/qorm/slot/getInfo"
wrk.body = ""
wrk.headers["Content-Type"] = "application/x-protobuf"
wrk.headers["uid"] = os.getenv("QORM_UID") or ""
wrk.headers["gt"] = os.getenv("QORM_GT") or "QORM"
wrk.headers["token"] = os.getenv("QORM_TOKEN") or ""
