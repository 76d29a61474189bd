-- wrk scenario: a client's mistake on every request, POST /qorm/slot/getInfo without a uid header
-- (the server answers its empty refusal and logs the mistake, a few a second). Formatted once, in
-- init, as the other scripts are.
local formatted
function init(args)
  formatted = wrk.format("POST", "/qorm/slot/getInfo", {
    ["Content-Type"] = "application/x-protobuf",
    ["gt"] = "QORM",
    ["token"] = "x",
  }, "")
end

request = function()
  return formatted
end
