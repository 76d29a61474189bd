// Load driver of the soak test; bench/soak/run.sh starts the server, its Kafka broker and Redis,
// then runs this with their addresses, pids and paths in the environment.
//
// PLAYERS players, each one client with one request at a time, log in and play for SOAK_SECONDS:
// mostly spins, with heartbeats, getInfo, getFreeInfo and now and then a bought feature played out
// to its last free spin. Every reply is checked against the money rules of the game (a spin costs
// its bet, nothing during free spins, 100 bets for the spin that starts a bought series; the win is
// mul × bet; it is settled on the second wallet when that covers the cost, else on the main one, to
// nine decimals), and at the end each player's balance on the server must equal the chain of its
// replies. Meanwhile the faults are injected and undone, and the server's resident memory sampled.
// Writes OUT_DIR/summary.txt and summary.json; exits 1 when a check failed.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";

const env = process.env;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const SECONDS = Number(env.SOAK_SECONDS ?? 600);
const PLAYERS = Number(env.PLAYERS ?? 1000);
const STORE = env.STORE ?? "memory";
const SOCKETS = Number(env.SOCKETS ?? 64);
const STORE_TIMEOUT_MS = 1000;  // the server's TimeoutMs, as run.sh configures it
// A reply later than this is a request held beyond bounds: three times the store's timeout.
const LATENCY_BOUND_MS = Number(env.LATENCY_BOUND_MS ?? 3 * STORE_TIMEOUT_MS);
// A refusal may come this long after its fault was undone (the request was already waiting).
const GRACE_MS = 2 * STORE_TIMEOUT_MS;
const BETS = [0.1, 0.2, 0.5, 1, 2, 5];
const START_BALANCE = 100000, BUY_BONUS = 100, EPS = 1e-6;

// Wire codecs from proto/ with protobufjs (the browser client's package); 64-bit integers as numbers.
const require = createRequire(path.join(repo, "web", "package.json"));
const protobuf = require("protobufjs");
protobuf.util.Long = undefined;
protobuf.configure();
const root = protobuf.loadSync(["auth2.proto", "slot.proto"].map((f) => path.join(repo, "proto", f)));
const pb = (name) => root.lookupType(name);
const Msg = {
    AuthReq: pb("auth2.AuthReq"), AuthRet: pb("auth2.AuthRet"),
    GetInfoRet: pb("slot.GetInfoRet"), SpinReq: pb("slot.SpinReq"), SpinRet: pb("slot.SpinRet"),
    BuyFreeReq: pb("slot.BuyFreeReq"), BuyFreeRet: pb("slot.BuyFreeRet"), HeartRet: pb("slot.HeartRet"),
    GetFreeInfoRet: pb("slot.GetFreeInfoRet"),
};

const t0 = performance.now();
const now = () => performance.now() - t0;  // ms since the start of the run
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nine = (v) => Number(v.toFixed(9));
const secs = (ms) => (ms / 1000).toFixed(1);

// ---- counters --------------------------------------------------------------------------------
const stats = { requests: 0, byRoute: {}, non2xx: {}, transport: {}, replyErrors: {}, unforced: {}, unknownSettled: 0 };
const mismatches = { count: 0, byKind: {}, examples: [] };
const bump = (o, k, n = 1) => (o[k] = (o[k] ?? 0) + n);
// Latency per route: a histogram in milliseconds (the last bucket holds everything slower) and the
// largest.
const latency = {};
const faults = [];  // {name, start, end (ms), requests and maxMs around it, forcesErrors, notes, failed}

function mismatch(kind, p, detail) {
    mismatches.count++;
    bump(mismatches.byKind, kind);
    const before = p.refused ? `; refused before: ${p.refused.kind} at ${secs(p.refused.t0)}-${secs(p.refused.t1)} s` : "";
    if (mismatches.examples.length < 20) mismatches.examples.push(`${secs(now())} s ${kind} uid ${p.uid}: ${detail}${before}`);
}

// A refusal (a reply with err set, or an empty reply where the route refuses that way) is expected
// only while a fault can force it: the Redis pause, and the grace after it.
function refusal(kind, r, p) {
    bump(stats.replyErrors, kind);
    if (p) p.refused = { kind, t0: r.t0, t1: r.t1 };
    const forced = faults.some((f) => f.forcesErrors && r.t1 >= f.start && r.t0 <= (f.end ?? Infinity) + GRACE_MS);
    if (!forced) bump(stats.unforced, kind);
}

// ---- HTTP ------------------------------------------------------------------------------------
const base = new URL(env.SERVER_URL);
const agent = new http.Agent({ keepAlive: true, maxSockets: SOCKETS, maxFreeSockets: SOCKETS });

// Posts a body; resolves {status, body, t0, t1} or {error, t0, t1}. The latency runs from the moment
// the request has a connection (not while it waits for one of the agent's sockets) to its last byte.
function post(route, body, headers = {}) {
    return new Promise((resolve) => {
        let start;
        const done = (r) => {
            r.t0 = start ?? now();
            r.t1 = now();
            resolve(r);
        };
        const req = http.request({
            host: base.hostname, port: base.port, path: route, method: "POST", agent, timeout: 120000,
            headers: { "Content-Type": "application/x-protobuf", "Content-Length": body.length, ...headers },
        }, (res) => {
            const chunks = [];
            res.on("data", (c) => chunks.push(c));
            res.on("end", () => done({ status: res.statusCode, body: Buffer.concat(chunks) }));
            res.on("error", (e) => done({ error: e.code ?? e.message }));
        });
        req.on("socket", () => { start = now(); });
        req.on("timeout", () => req.destroy(Object.assign(new Error("timeout"), { code: "TIMEOUT" })));
        req.on("error", (e) => done({ error: e.code ?? e.message }));
        req.end(body);
    });
}

// One call of a route: counted, timed, checked for transport errors and non-2xx; the decoded
// reply, or null when there is none to check.
async function call(route, reqType, fields, retType, headers) {
    const body = reqType ? Buffer.from(reqType.encode(reqType.create(fields)).finish()) : Buffer.alloc(0);
    const r = await post(route, body, headers);
    const ms = r.t1 - r.t0;
    stats.requests++;
    bump(stats.byRoute, route);
    const l = (latency[route] ??= { h: new Uint32Array(10001), max: 0 });
    l.h[Math.min(10000, Math.floor(ms))]++;
    l.max = Math.max(l.max, ms);
    for (const f of faults) {
        if (r.t1 >= f.start && r.t0 <= (f.end ?? Infinity) + GRACE_MS) {
            f.requests++;
            f.maxMs = Math.max(f.maxMs, ms);
        }
    }
    if (r.error) {
        bump(stats.transport, `${route} ${r.error}`);
        await sleep(100);  // no tight loop against a server that is gone
        return null;
    }
    if (r.status < 200 || r.status > 299) { bump(stats.non2xx, `${route} ${r.status}`); return null; }
    try {
        return Object.assign(retType.decode(r.body), { t0: r.t0, t1: r.t1 });
    } catch {
        bump(stats.transport, `${route} undecodable reply`);
        return null;
    }
}

// ---- players ---------------------------------------------------------------------------------
// A player's view of its money: the balance of its last reply (which the next one must follow), its
// two wallets as of that reply, and the chain of every settled spin's cost and mul × bet since login.
// mul has nine decimals, so at bets other than 1 it may stand up to half a billionth of the bet off
// the win, and the chain, rounded to nine decimals too, may drift from the server by about a
// billionth of (bet + 1) per spin, and no more.
function newPlayer(i) {
    return { uid: "", headers: null, bet: BETS[i % BETS.length], main: START_BALANCE, second: 0,
             last: START_BALANCE, chain: START_BALANCE, fg: 0, buying: false, hadFeature: false, settled: 0, refused: null,
             unknown: null };
}

async function login(p) {
    for (let attempt = 0; attempt < 5; attempt++) {
        const r = await call("/auth/auth", Msg.AuthReq, { gametype: "QORM" }, Msg.AuthRet);
        if (r?.token && r.user?.uid) {
            p.uid = r.user.uid;
            p.headers = { uid: r.user.uid, gt: "QORM", token: r.token };
            return true;
        }
        if (r) refusal("/auth/auth: empty reply", r);
        await sleep(200);
    }
    return false;
}

async function spin(p) {
    const cost = p.buying ? p.bet * BUY_BONUS : p.fg > 0 ? 0 : p.bet;
    const r = await call("/qorm/slot/spin", Msg.SpinReq, { bet: p.bet, mode: 0 }, Msg.SpinRet, p.headers);
    if (!r) return;
    if (r.err) {
        // A failure answer from a store that stopped answering may come after the spin's commit
        // reached the store: its outcome is unknown to the server too (it is never played again).
        if (r.err === "server.busy") p.unknown = { cost, fg: p.fg, buying: p.buying };
        return refusal(`spin: ${r.err}`, r, p);
    }
    const win = r.mul * p.bet;
    const expected = p.last - cost + win;
    if (Math.abs(r.balance - expected) > EPS) {
        // Right after a failure answer of unknown outcome, the spin it answered may have been
        // settled: at most once, so the difference is that spin's win less its cost, never below
        // minus its cost. The chain goes on from this reply.
        const d = r.balance - expected;
        if (p.unknown && d >= -Math.max(p.unknown.cost, cost) - EPS) {
            stats.unknownSettled++;
            p.chain = nine(p.chain + d);
        } else {
            mismatch("spin balance", p, `reply ${r.balance}, previous ${p.last} - cost ${cost} + mul ${r.mul} × bet ${p.bet} = ${expected}`);
        }
    }
    p.unknown = null;
    if (r.bet !== Math.fround(p.bet)) mismatch("spin bet", p, `reply bet ${r.bet}, sent ${p.bet}`);
    if (!r.OrderID) mismatch("spin order id", p, "empty OrderID");
    // The settled wallet now holds what the reply says; the chain goes on from mul × bet alone.
    if (cost <= p.second) p.second = nine(r.balance - p.main);
    else p.main = nine(r.balance - p.second);
    p.chain = nine(p.chain + (nine(win) - cost));
    p.settled++;
    p.last = r.balance;
    if (p.buying || (p.fg === 0 && r.free > 0)) p.hadFeature = true;
    p.buying = false;
    p.fg = r.free;
}

async function getInfo(p) {
    const r = await call("/qorm/slot/getInfo", null, null, Msg.GetInfoRet, p.headers);
    if (!r) return null;
    if (r.uid !== p.uid) { refusal("getInfo: empty reply", r, p); return null; }
    if (Math.abs(r.balance - p.last) > EPS) mismatch("getInfo balance", p, `getInfo ${r.balance}, last spin reply ${p.last}`);
    if (r.freeSpCount !== p.fg) mismatch("getInfo free spins", p, `getInfo ${r.freeSpCount}, last spin reply ${p.fg}`);
    return r;
}

async function getFreeInfo(p) {
    const r = await call("/qorm/slot/getFreeInfo", null, null, Msg.GetFreeInfoRet, p.headers);
    if (!r) return;
    if (r.status > 0) {
        // The main wallet alone.
        if (Math.abs(r.balance - p.main) > EPS) mismatch("getFreeInfo balance", p, `getFreeInfo ${r.balance}, main wallet ${p.main}`);
        if (!p.hadFeature) mismatch("getFreeInfo status", p, `status ${r.status} before any feature`);
    } else if (p.hadFeature) {
        refusal("getFreeInfo: empty reply", r, p);
    }
}

async function heart(p, headers = p.headers) {
    const r = await call("/qorm/slot/heart", null, null, Msg.HeartRet, headers);
    if (r && Number(r.code) !== 0) mismatch("heart code", p, `code ${r.code}`);
}

// Clients that go wrong now and then, so that the log outputs have work during the faults, and the
// server's first error entries (whose call stacks take their memory once) fall in the warm-up.
// A heartbeat with a token the server never gave (a tab left open from an older login) logs a
// warning and is answered as any; a getInfo without the identity headers logs an error and gets
// the empty reply.
const staleHeart = (p) => heart(p, { ...p.headers, token: "stale" });
async function anonymousInfo(p) {
    const r = await call("/qorm/slot/getInfo", null, null, Msg.GetInfoRet, {});
    if (r && (r.uid || r.balance)) mismatch("anonymous getInfo", p, `answered uid "${r.uid}" balance ${r.balance}`);
}

async function buy(p) {
    const r = await call("/qorm/slot/buyFree", Msg.BuyFreeReq, { bet: p.bet, count: 1, buyBonus: BUY_BONUS },
                         Msg.BuyFreeRet, p.headers);
    if (!r) return;
    if (r.buyBonus !== BUY_BONUS) return refusal("buyFree: empty reply", r, p);
    if (r.count !== 1 || r.bet !== p.bet) return mismatch("buyFree", p, `reply count ${r.count} bet ${r.bet}, bought 1 at ${p.bet}`);
    p.buying = true;
}

// A player's next action outside a feature, by share; during a feature (bought or won) it only
// spins, as a client plays its free spins out.
const MIX = [[0.80, spin], [0.075, heart], [0.059, getInfo], [0.05, getFreeInfo], [0.01, buy],
             [0.005, staleHeart], [0.001, anonymousInfo]];

async function play(p, until) {
    if (!(await login(p))) return;
    while (now() < until && !serverGone) {
        if (p.buying || p.fg > 0) { await spin(p); continue; }
        let x = Math.random();
        const [, action] = MIX.find(([share]) => (x -= share) < 0) ?? MIX[0];
        await action(p);
    }
}

// ---- the admin listener ----------------------------------------------------------------------
function adminGet(route) {
    return new Promise((resolve) => {
        const req = http.get(env.ADMIN_URL + route, { agent: false, timeout: 10000 }, (res) => {
            let text = "";
            res.on("data", (c) => (text += c));
            res.on("end", () => resolve({ status: res.statusCode, text: text.trim() }));
        });
        req.on("timeout", () => req.destroy(new Error("timeout")));
        req.on("error", (e) => resolve({ status: 0, text: e.message }));
    });
}

async function metric(name, labels) {
    const { text } = await adminGet("/metrics");
    const line = text.split("\n").find((l) => l.startsWith(`${name}{`) && l.includes(labels));
    return line ? Number(line.slice(line.lastIndexOf(" ") + 1)) : 0;
}

// Polls /readyz until it answers `status`; the seconds it took, or null.
async function readyzBecomes(status, withinMs) {
    const from = now();
    while (now() - from < withinMs) {
        if ((await adminGet("/readyz")).status === status) return (now() - from) / 1000;
        await sleep(250);
    }
    return null;
}

// ---- faults ----------------------------------------------------------------------------------
let kafkaAnswers = 0;
async function kafka(command) {
    fs.appendFileSync(env.KAFKA_IN, command + "\n");
    const from = now();
    while (now() - from < 10000) {
        const lines = fs.readFileSync(env.KAFKA_OUT, "utf8").split("\n").slice(1).filter(Boolean);
        if (lines.length > kafkaAnswers) {
            kafkaAnswers = lines.length;
            if (lines.at(-1) !== "ok") throw new Error(`Kafka broker answered ${command}: ${lines.at(-1)}`);
            return;
        }
        await sleep(50);
    }
    throw new Error(`Kafka broker did not answer ${command}`);
}

// The log folder and every file in it immutable (root ignores permission bits, not this): writes
// to the open log file fail, and no file can be made there.
// False when the file system has no immutable flag (chattr fails): the fault is then left out.
function logsImmutable(on) {
    const files = fs.readdirSync(env.LOG_DIR).map((f) => path.join(env.LOG_DIR, f));
    const r = spawnSync("chattr", [on ? "+i" : "-i", env.LOG_DIR, ...files], { encoding: "utf8" });
    if (r.status === 0) return true;
    if (on) return false;
    throw new Error(`chattr -i failed: ${r.stderr || r.error}`);
}

function fault(name, forcesErrors = false) {
    const f = { name, start: now(), end: null, requests: 0, maxMs: 0, forcesErrors, notes: [], failed: [] };
    faults.push(f);
    return f;
}

async function runFaults(hold) {
    const at = async (fraction) => { while (now() < fraction * SECONDS * 1000) await sleep(100); };
    let f;

    await at(0.25);
    const kafkaErrors = await metric("qorm_log_write_errors_total", 'output="kafka"');
    f = fault("Kafka broker down");
    await kafka("down");
    const notReady = await readyzBecomes(503, hold);
    if (notReady === null) f.failed.push("/readyz never reported the broker down");
    else f.notes.push(`/readyz 503 after ${notReady.toFixed(1)} s`);
    await sleep(Math.max(0, f.start + hold - now()));
    await kafka("up");
    f.end = now();
    const ready = await readyzBecomes(200, 30000);
    if (ready === null) f.failed.push("/readyz not 200 within 30 s of the broker's return");
    else f.notes.push(`ready again ${ready.toFixed(1)} s after up`);
    f.notes.push(`Kafka write errors +${(await metric("qorm_log_write_errors_total", 'output="kafka"')) - kafkaErrors}`);

    await at(0.45);
    const fileErrors = await metric("qorm_log_write_errors_total", 'output="file"');
    f = fault("log folder unwritable");
    if (!logsImmutable(true)) {
        f.end = now();
        f.notes.push("left out: this file system has no immutable flag (chattr +i failed)");
    } else {
        await sleep(hold);
        const during = (await metric("qorm_log_write_errors_total", 'output="file"')) - fileErrors;
        const readyz = await adminGet("/readyz");
        logsImmutable(false);
        f.end = now();
        if (during > 0) f.notes.push(`file write errors +${during}`);
        else f.failed.push("no file write failed: the fault did not bite");
        f.notes.push(`/readyz during: ${readyz.status} ${JSON.stringify(readyz.text)}`);
        const back = await readyzBecomes(200, 30000);
        if (back === null) f.failed.push("/readyz not 200 within 30 s of the folder's return");
        else f.notes.push(`ready again ${back.toFixed(1)} s after`);
    }

    if (STORE === "redis") {
        await at(0.65);
        f = fault("Redis paused (SIGSTOP 2 s)", true);
        process.kill(Number(env.REDIS_PID), "SIGSTOP");
        await sleep(2000);
        process.kill(Number(env.REDIS_PID), "SIGCONT");
        f.end = now();
        const back = await readyzBecomes(200, 30000);
        if (back === null) f.failed.push("/readyz not 200 within 30 s of Redis's return");
        else f.notes.push(`ready ${back.toFixed(1)} s after SIGCONT`);
    }
}

// ---- resident memory -------------------------------------------------------------------------
const rss = [];  // {t (s), kib, threads}
let serverGone = false;
function sampleRss() {
    try {
        const status = fs.readFileSync(`/proc/${env.SERVER_PID}/status`, "utf8");
        const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, "m"))[1]);
        rss.push({ t: Math.round(now() / 1000), kib: field("VmRSS"), threads: field("Threads") });
    } catch {
        serverGone = true;
    }
}

// ---- the run ---------------------------------------------------------------------------------
function percentile(h, q) {
    const total = h.reduce((a, b) => a + b, 0);
    let seen = 0;
    for (let i = 0; i < h.length; i++) if ((seen += h[i]) >= q * total) return i;
    return h.length - 1;
}

async function main() {
    const endAt = SECONDS * 1000;
    const hold = Math.min(30, Math.max(5, SECONDS * 0.05)) * 1000;  // how long the Kafka and log faults last
    sampleRss();
    const sampler = setInterval(sampleRss, 10000);
    const players = Array.from({ length: PLAYERS }, (_, i) => newPlayer(i));
    let faultError = null;
    const faultRun = runFaults(hold).catch((e) => { faultError = e; });
    await Promise.all(players.map((p) => play(p, endAt)));
    await faultRun;
    clearInterval(sampler);
    sampleRss();
    const loadMs = now();

    // Reconciliation: what the server holds now against each player's chain.
    let reconciled = 0, maxDiff = 0, maxDrift = 0;
    const loggedIn = players.filter((p) => p.uid);
    await Promise.all(loggedIn.map(async (p) => {
        for (let attempt = 0; attempt < 5; attempt++) {
            const r = await call("/qorm/slot/getInfo", null, null, Msg.GetInfoRet, p.headers);
            if (r?.uid === p.uid) {
                const diff = Math.abs(r.balance - p.last), drift = Math.abs(r.balance - p.chain);
                maxDiff = Math.max(maxDiff, diff);
                maxDrift = Math.max(maxDrift, drift);
                const bound = p.settled * (p.bet + 1) * 1e-9 + 1e-9;
                if (diff > 1e-9) mismatch("final balance", p, `server ${r.balance}, last reply ${p.last}`);
                else if (drift > bound) mismatch("final chain", p, `server ${r.balance}, chain of ${p.settled} spins ${p.chain}`);
                else reconciled++;
                return;
            }
            if (r) refusal("getInfo: empty reply", r, p);
            await sleep(500);
        }
        mismatch("final balance", p, "no getInfo answer");
    }));
    const finalReady = await adminGet("/readyz");

    // RSS: flat when the last three samples are within 5 % of the one at the end of the warm-up.
    const warm = rss.find((s) => s.t >= 0.2 * SECONDS) ?? rss[0];
    const lastRss = rss.slice(-3);
    const flat = lastRss.every((s) => Math.abs(s.kib - warm.kib) <= 0.05 * warm.kib);
    const rssChecked = SECONDS >= 300;

    const routes = Object.keys(latency).sort().map((route) => {
        const { h, max } = latency[route];
        return { route, requests: stats.byRoute[route], p50Ms: percentile(h, 0.5), p99Ms: percentile(h, 0.99),
                 maxMs: Math.round(max) };
    });
    const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0);
    const failures = [];
    if (serverGone) failures.push("the server process is gone");
    if (loggedIn.length < PLAYERS) failures.push(`${PLAYERS - loggedIn.length} players could not log in`);
    if (mismatches.count) failures.push(`${mismatches.count} reconciliation mismatches`);
    if (sum(stats.non2xx)) failures.push(`${sum(stats.non2xx)} non-2xx replies`);
    if (sum(stats.transport)) failures.push(`${sum(stats.transport)} transport errors`);
    if (sum(stats.unforced)) failures.push(`${sum(stats.unforced)} refusals outside any fault that forces them`);
    const held = routes.filter((r) => r.maxMs > LATENCY_BOUND_MS).map((r) => `${r.route} ${r.maxMs} ms`);
    if (held.length) failures.push(`requests held beyond ${LATENCY_BOUND_MS} ms: ${held.join(", ")}`);
    for (const f of faults) if (f.maxMs > LATENCY_BOUND_MS) f.failed.push(`requests held up to ${Math.round(f.maxMs)} ms`);
    if (faultError) failures.push(`fault injection: ${faultError.message}`);
    for (const f of faults) for (const why of f.failed) failures.push(`${f.name}: ${why}`);
    if (finalReady.status !== 200) failures.push(`/readyz at the end: ${finalReady.status} ${finalReady.text}`);
    if (rssChecked && !flat) failures.push("resident memory not flat after the warm-up");

    const summary = {
        seconds: SECONDS, players: PLAYERS, store: STORE, sockets: SOCKETS, loadSeconds: Number(secs(loadMs)),
        requests: stats.requests, perSecond: Math.round(stats.requests / (loadMs / 1000)), byRoute: stats.byRoute,
        non2xx: stats.non2xx, transportErrors: stats.transport, replyErrors: stats.replyErrors,
        refusalsOutsideFaults: stats.unforced,
        reconciliation: { players: loggedIn.length, reconciled, mismatches: mismatches.count, byKind: mismatches.byKind,
                          failureAnswersSettled: stats.unknownSettled,
                          maxFinalDifference: maxDiff, maxChainDrift: maxDrift, examples: mismatches.examples },
        latency: routes, latencyBoundMs: LATENCY_BOUND_MS,
        faults: faults.map((f) => ({ name: f.name, fromS: Number(secs(f.start)), toS: Number(secs(f.end ?? now())),
                                     requests: f.requests, maxLatencyMs: Math.round(f.maxMs), notes: f.notes, failed: f.failed })),
        rss: { everySeconds: 10, samples: rss, warmupSample: warm, flat, checked: rssChecked },
        finalReadyz: finalReady, failures, pass: failures.length === 0,
    };
    const mib = (k) => (k / 1024).toFixed(1);
    const kv = (o) => Object.entries(o).map(([k, v]) => `${k} ${v}`).join(", ") || "none";
    const text = [
        `QORM soak: ${SECONDS} s, ${PLAYERS} players, ${STORE} store, ${SOCKETS} sockets`,
        `requests: ${stats.requests} (${summary.perSecond}/s): ${kv(stats.byRoute)}`,
        `non-2xx: ${kv(stats.non2xx)}; transport errors: ${kv(stats.transport)}`,
        `replies refused (err set or empty): ${kv(stats.replyErrors)}; outside a fault forcing them: ${kv(stats.unforced)}`,
        `reconciliation: ${reconciled}/${loggedIn.length} players exact, ${mismatches.count} mismatches` +
            (mismatches.count ? ` (${kv(mismatches.byKind)})` : "") +
            `; server against last reply: largest difference ${maxDiff}; against the chain of mul × bet: ${maxDrift.toExponential(2)}` +
            `; failure answers whose spin had reached the store: ${stats.unknownSettled}`,
        ...mismatches.examples.map((e) => `  ${e}`),
        `latency (ms) p50/p99/max per route, bound ${LATENCY_BOUND_MS}:`,
        ...routes.map((r) => `  ${r.route}: ${r.p50Ms}/${r.p99Ms}/${r.maxMs} over ${r.requests}`),
        "faults (requests and max latency counted to 2 s after each was undone):",
        ...faults.map((f) => `  ${f.name} ${secs(f.start)}-${secs(f.end ?? now())} s: ${f.requests} requests ` +
                             `(${Math.round(f.requests / ((f.end ?? now()) + GRACE_MS - f.start) * 1000)}/s), max ${Math.round(f.maxMs)} ms; ` +
                             [...f.notes, ...f.failed.map((x) => `FAILED: ${x}`)].join("; ")),
        `RSS (MiB, every 10 s): ${rss.map((s) => mib(s.kib)).join(" ")}`,
        `threads (every 10 s): ${rss.map((s) => s.threads).join(" ")}`,
        `RSS at the end of warm-up (${warm.t} s) ${mib(warm.kib)} MiB; last ${lastRss.length} within 5 %: ${flat ? "yes" : "no"}` +
            (rssChecked ? "" : " (not enforced: runs under 300 s)"),
        `/readyz at the end: ${finalReady.status} ${finalReady.text}`,
        failures.length ? `FAIL: ${failures.join("; ")}` : "PASS",
    ].join("\n");
    console.log(text);
    fs.mkdirSync(env.OUT_DIR, { recursive: true });
    fs.writeFileSync(path.join(env.OUT_DIR, "summary.txt"), text + "\n");
    fs.writeFileSync(path.join(env.OUT_DIR, "summary.json"), JSON.stringify(summary, null, 2) + "\n");
    agent.destroy();
    process.exitCode = failures.length ? 1 : 0;
}

await main();
