-- wrk scenario: logged-in players asking for the game's information, POST /qorm/slot/getInfo
-- with an empty GetInfoReq. The load scripts log the players in and export them as
-- QORM_PLAYERS="uid:token,uid:token,...". Requests go round the players, as clients do (each asks
-- when it opens the game): one player's requests take turns on that player's lock, so a single
-- player asked from every connection at once would measure the queue on that lock instead.
--
-- Each player's request is formatted once, here: formatting it in Lua on every request costs wrk
-- about 3 us of CPU a request on the two cores it shares with the server, which the static
-- script nginx is measured with does not pay.
-- Built in init, which wrk calls once it has set the Host header that wrk.format adds.
local requests = {}
function init(args)
  for uid, token in string.gmatch(os.getenv("QORM_PLAYERS") or "", "([^:,]+):([^,]+)") do
    requests[#requests + 1] = wrk.format("POST", "/qorm/slot/getInfo", {
      ["Content-Type"] = "application/x-protobuf",
      ["uid"] = uid,
      ["gt"] = "QORM",
      ["token"] = token,
    }, "")
  end
end

local n = 0
request = function()
  n = n + 1
  return requests[(n % #requests) + 1]
end
