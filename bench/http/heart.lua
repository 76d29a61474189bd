-- wrk scenario: the client's keep-alive, POST /qorm/slot/heart with an empty HeartReq.
-- The player's identity comes from the environment (run.sh logs in once and exports it):
--   QORM_UID, QORM_TOKEN, QORM_GT (default "QORM").
wrk.method = "POST"
wrk.path = "/qorm/slot/heart"
wrk.body = ""
wrk.headers["Content-Type"] = "application/x-protobuf"
wrk.headers["uid"] = os.getenv("QORM_UID") or ""
wrk.headers["gt"] = os.getenv("QORM_GT") or "QORM"
wrk.headers["token"] = os.getenv("QORM_TOKEN") or ""
