-- wrk scenario: logged-in players spinning at realistic bets, POST /qorm/slot/spin.
-- run.sh logs the players in and exports them as QORM_PLAYERS="uid:token,uid:token,...".
-- Requests go round the players, so many players spin at once, as in production; the bets
-- cycle through USD bet sizes. Every reply is 200; a player whose wallets run dry is refused in
-- the reply's `err`, which still counts as an answered request.
--
-- Every (player, bet) request is formatted once, here, not on every request (see get_info.lua).

-- SpinReq{bet = b}: field 1 (double), tag 0x09, then the 8 bytes of b, little-endian.
local bodies = {
  "\009\123\020\174\071\225\122\132\063", -- 0.01
  "\009\154\153\153\153\153\153\169\063", -- 0.05
  "\009\154\153\153\153\153\153\185\063", -- 0.1
  "\009\154\153\153\153\153\153\201\063", -- 0.2
}

-- Built in init, which wrk calls once it has set the Host header that wrk.format adds.
local requests = {} -- requests[player][bet]
function init(args)
  for uid, token in string.gmatch(os.getenv("QORM_PLAYERS") or "", "([^:,]+):([^,]+)") do
    local headers = {
      ["Content-Type"] = "application/x-protobuf",
      ["uid"] = uid,
      ["gt"] = "QORM",
      ["token"] = token,
    }
    local by_bet = {}
    for b, body in ipairs(bodies) do
      by_bet[b] = wrk.format("POST", "/qorm/slot/spin", headers, body)
    end
    requests[#requests + 1] = by_bet
  end
end

local n = 0
request = function()
  n = n + 1
  return requests[(n % #requests) + 1][(n % #bodies) + 1]
end

-- Paced (p99.sh): with QORM_PACE_MS set, each connection waits that long between a reply and its
-- next request, so that the load stays below what the server could take.
local pace = tonumber(os.getenv("QORM_PACE_MS") or "")
if pace then
  delay = function()
    return pace
  end
end
