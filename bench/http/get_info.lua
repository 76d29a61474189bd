-- wrk scenario: logged-in players asking for the game's information, POST /qorm/slot/getInfo
-- with an empty GetInfoReq. The load scripts log the players in and export them as
-- QORM_PLAYERS="uid:token,uid:token,...". Requests go round the players, as clients do (each asks
-- when it opens the game): one player's requests take turns on that player's lock, so a single
-- player asked from every connection at once would measure the queue on that lock instead.
local players = {}
for uid, token in string.gmatch(os.getenv("QORM_PLAYERS") or "", "([^:,]+):([^,]+)") do
  players[#players + 1] = {uid = uid, token = token}
end

local n = 0
request = function()
  n = n + 1
  local p = players[(n % #players) + 1]
  local headers = {
    ["Content-Type"] = "application/x-protobuf",
    ["uid"] = p.uid,
    ["gt"] = "QORM",
    ["token"] = p.token,
  }
  return wrk.format("POST", "/qorm/slot/getInfo", headers, "")
end
