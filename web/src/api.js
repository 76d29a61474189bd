// The game server's HTTP routes. Every body, both ways, is one protobuf message; the player's
// identity travels in the uid, gt and token headers of the game routes. Refusals come back as
// ordinary 200 replies: an `err` text on a spin, an all-empty message elsewhere.
//
// A spin's `err` says why: "server.dlgq" the server does not know the session (no such player, or
// another token), "server.bhf" the bet (or a missing uid, which this page never sends),
// "server.bz" the money, "server.busy" the store failed. The empty replies of getInfo, buyFree
// and getFreeInfo do not say: an unknown session and a store failure look alike (sessionGone).
// The history's `err` is "server.dlgq" for an unknown session, "server.busy" for a store failure
// and "server.bhf" for a limit outside 1 to 100.
import { auth2, history as rounds, slot } from "qorm-proto";

export const GAME_TYPE = "QORM";

// A request that did not get a protobuf reply (network failure, HTTP status other than 200).
export class TransportError extends Error {
    constructor(message, status = 0) {
        super(message);
        this.name = "TransportError";
        this.status = status;
    }
}

// The server that answers the page: its own origin, or the one given as ?server=http://host:port.
export function serverBase(location) {
    const asked = new URLSearchParams(location.search).get("server");
    if (!asked) return location.origin;
    const url = new URL(asked);
    if (url.protocol !== "http:" && url.protocol !== "https:") {
        throw new Error(`server must be an http(s) address: ${asked}`);
    }
    return url.origin;
}

export class Api {
    constructor(base) {
        this.base = base;
        this.session = null; // { uid, token }
    }

    async post(path, requestType, request, replyType, withIdentity = true) {
        const headers = { "Content-Type": "application/x-protobuf" };
        if (withIdentity && this.session) {
            headers.uid = this.session.uid;
            headers.gt = GAME_TYPE;
            headers.token = this.session.token;
        }
        let response;
        try {
            response = await fetch(this.base + path, {
                method: "POST",
                headers,
                body: requestType.encode(request).finish(),
            });
        } catch (err) {
            throw new TransportError(`cannot reach the server (${err.message})`);
        }
        if (response.status !== 200) {
            throw new TransportError(`the server answered ${path} with HTTP ${response.status}`, response.status);
        }
        return replyType.decode(new Uint8Array(await response.arrayBuffer()));
    }

    // A login makes a new player on the starting credit; with an operator (`ops`, and the player's
    // token at that operator, `opstoken`) it is the operator's player, on its wallet. The reply's
    // uid and token name it from then on.
    async login(operator = null) {
        const req = { gametype: GAME_TYPE };
        if (operator && operator.ops) {
            req.ops = operator.ops;
            req.opstoken = operator.opstoken || "";
        }
        const ret = await this.post("/auth/auth", auth2.AuthReq, req, auth2.AuthRet, false);
        const uid = ret.user ? ret.user.uid : "";
        if (!uid || !ret.token) throw new TransportError("the login reply carried no player");
        this.session = { uid, token: ret.token };
        return this.session;
    }

    // null when the server does not know the session (an empty reply).
    async getInfo() {
        const ret = await this.post("/qorm/slot/getInfo", slot.GetInfoReq, {}, slot.GetInfoRet);
        return ret.uid ? ret : null;
    }

    spin(bet) {
        return this.post("/qorm/slot/spin", slot.SpinReq, { bet }, slot.SpinRet);
    }

    // Whether the server has forgotten the session, after an empty reply that cannot tell. The
    // server admits a spin's caller before it looks at the bet, so a spin at bet 0 is never played
    // and its refusal answers the question: "server.dlgq" (gone) or else "server.bhf" (the session
    // holds; the empty reply was a passing store failure) or "server.busy" (the store still fails).
    async sessionGone() {
        const ret = await this.spin(0);
        return ret.err === "server.dlgq";
    }

    buyFree(bet, buyBonus) {
        return this.post("/qorm/slot/buyFree", slot.BuyFreeReq, { bet, count: 1, buyBonus }, slot.BuyFreeRet);
    }

    getFreeInfo() {
        return this.post("/qorm/slot/getFreeInfo", slot.GetFreeInfoReq, {}, slot.GetFreeInfoRet);
    }

    // The player's settled rounds, newest first: at most `limit` (1 to 100) of them, and only those
    // settled before the round whose order id is `before`, when given.
    history(limit, before = "") {
        return this.post("/qorm/slot/history", rounds.HistoryReq, { limit, before }, rounds.HistoryRet);
    }

    heart() {
        return this.post("/qorm/slot/heart", slot.HeartReq, {}, slot.HeartRet);
    }
}
