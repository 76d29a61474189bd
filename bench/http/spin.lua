-- wrk scenario: logged-in players spinning at realistic bets, POST /qorm/slot/spin.
-- run.sh logs the players in and exports them as QORM_PLAYERS="uid:token,uid:token,...".
-- Requests go round the players, so many players spin at once, as in production; the bets
-- cycle through USD bet sizes. Every reply is 200; a player whose wallets run dry is refused in
-- the reply's `err`, which still counts as an answered request.
local players = {}
for uid, token in string.gmatch(os.getenv("QORM_PLAYERS") or "", "([^:,]+):([^,]+)") do
  players[#players + 1] = {uid = uid, token = token}
end

-- SpinReq{bet = b}: field 1 (double), tag 0x09, then the 8 bytes of b, little-endian.
local bodies = {
  "\009\123\020\174\071\225\122\132\063", -- 0.01
  "\009\154\153\153\153\153\153\169\063", -- 0.05
  "\009\154\153\153\153\153\153\185\063", -- 0.1
  "\009\154\153\153\153\153\153\201\063", -- 0.2
}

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
  return wrk.format("POST", "/qorm/slot/spin", headers, bodies[(n % #bodies) + 1])
end
