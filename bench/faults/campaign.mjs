// The fault campaign's driver; bench/faults/run.sh copies the server binary, makes the temporary
// tree and runs this with their paths in the environment.
//
// Each phase starts its own Redis (one node, or a Redis Cluster of three primaries and three
// replicas), a fault proxy (proxy.mjs, run in this process) in front of every Redis link, and
// SERVERS qorm-server processes sharing the players through it. PLAYERS players, each one client
// with one request at a time, each request sent to a server picked at random, log in and play:
// mostly spins, with heartbeats, getInfo, getFreeInfo and now and then a bought feature played out.
// Meanwhile the nemesis injects a fault every few seconds and undoes it after 0.5 to 4 s: proxy
// faults on one link, SIGSTOP/SIGCONT of a server or a Redis node, kill -9 of a server (restarted
// on its port), kill -9 of a cluster primary (its replica takes over; the node comes back as a
// replica), and servers restarted under a clock offset (libfaketime).
//
// The checker follows every player's money from every reply: each successful reply's balance is
// the one before, less the spin's cost, plus mul × bet (a spin costs its bet, nothing during free
// spins, 100 bets when it starts a bought series); a failure answer (an error or empty reply, a
// non-2xx status) applies nothing unless the server logged the outcome as unsettled for that
// player's key; a request without an answer (a time-out, a cut connection) may have applied once.
// At the end, with every fault undone, each player's balance is asked of every server and read
// from Redis, whose counters (spinCount) must match the successful spins plus the unknown ones.
// Writes OUT_DIR/summary.json and summary.txt; exits 1 when any violation was found.
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import net from "node:net";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { FaultProxy } from "./proxy.mjs";

const env = process.env;
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const SECONDS = Number(env.FAULT_SECONDS ?? 600);
const PLAYERS = Number(env.PLAYERS ?? 60);
const SERVERS = Number(env.SERVERS ?? 3);
const PHASES = (env.PHASES ?? "single,cluster").split(",").filter(Boolean);
const TMP = env.FAULT_TMP;
const BIN = env.QORM_BIN;
const OUT_DIR = env.OUT_DIR;
const PIDS = path.join(TMP, "pids");
const CLIENT_TIMEOUT_MS = Number(env.CLIENT_TIMEOUT_MS ?? 5000);
const TAMPER = env.FAULT_TAMPER === "1";  // also edit balances in Redis behind the servers' backs
// libfaketime shifts the monotonic clock too unless FAKETIME_DONT_FAKE_MONOTONIC=1; a constant
// shift leaves every interval the server's timers measure as it was (a spin during a Redis pause
// was answered after the same time either way), so only the wall clock's offset matters here.
const FAKETIME_LIB = env.FAKETIME_LIB ?? "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const OFFSETS = ["-5s", "+5s", "-0.7s", "+2s"];
const BETS = [0.1, 0.2, 0.5, 1, 2, 5];
const START_BALANCE = 100000, BUY_BONUS = 100, EPS = 1e-6;
const DOUBT_WINDOW_MS = 30000;  // how long a request without a clear outcome may still show up
const KEY_PREFIX = "qorm";

// Wire codecs from proto/ with protobufjs (the browser client's package); 64-bit integers as numbers.
const require = createRequire(path.join(repo, "web", "package.json"));
const protobuf = require("protobufjs");
protobuf.util.Long = undefined;
protobuf.configure();
const root = protobuf.loadSync(["auth2.proto", "slot.proto"].map((f) => path.join(repo, "proto", f)));
const pb = (name) => root.lookupType(name);
const Msg = {
    AuthReq: pb("auth2.AuthReq"), AuthRet: pb("auth2.AuthRet"), GetInfoRet: pb("slot.GetInfoRet"),
    SpinReq: pb("slot.SpinReq"), SpinRet: pb("slot.SpinRet"), BuyFreeReq: pb("slot.BuyFreeReq"),
    BuyFreeRet: pb("slot.BuyFreeRet"), HeartRet: pb("slot.HeartRet"), GetFreeInfoRet: pb("slot.GetFreeInfoRet"),
};

const t0 = performance.now();
const now = () => performance.now() - t0;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rand = (a, b) => a + Math.random() * (b - a);
const pick = (xs) => xs[Math.floor(Math.random() * xs.length)];
const secs = (ms) => (ms / 1000).toFixed(1);
const nine = (v) => Number(v.toFixed(9));
const bump = (o, k, n = 1) => (o[k] = (o[k] ?? 0) + n);
const keyOf = (uid) => `${KEY_PREFIX}:{4:QORM${uid}}`;
const log = (...a) => console.error(`[${secs(now())} s]`, ...a);

// ---- processes -------------------------------------------------------------------------------
// Every child's pid goes to PIDS, so that run.sh can end what this process could not.
const children = new Set();
function spawnTracked(cmd, args, { cwd, extraEnv = {}, logFile }) {
    const fd = fs.openSync(logFile, "a");
    const child = spawn(cmd, args, { cwd, env: { ...process.env, ...extraEnv }, stdio: ["ignore", fd, fd] });
    fs.closeSync(fd);
    child.on("error", () => {});
    fs.appendFileSync(PIDS, `${child.pid}\n`);
    children.add(child);
    child.exited = new Promise((resolve) => child.on("exit", (code, signal) => {
        children.delete(child);
        child.exitInfo = { code, signal };
        resolve(child.exitInfo);
    }));
    return child;
}
function killAll() {
    for (const c of children) {
        try { process.kill(c.pid, "SIGCONT"); process.kill(c.pid, "SIGKILL"); } catch {}
    }
}
process.on("exit", killAll);
for (const sig of ["SIGINT", "SIGTERM"]) process.on(sig, () => { killAll(); process.exit(sig === "SIGINT" ? 130 : 143); });

// A port below the kernel's ephemeral range (a server or Redis node restarted later binds it
// again, and no client connection may take it meanwhile); `bus`: port + 10000 free too.
const usedPorts = new Set();
const lowEphemeral = Number(fs.readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || 32768;
const canBind = (port) => new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
});
async function freePort(bus = false) {
    const top = Math.min(lowEphemeral, bus ? 55000 : 65536) - 1;
    for (let i = 0; i < 200; i++) {
        const p = 10000 + Math.floor(Math.random() * (top - 10000));
        if (usedPorts.has(p) || (bus && usedPorts.has(p + 10000))) continue;
        if (await canBind(p) && (!bus || await canBind(p + 10000))) {
            usedPorts.add(p);
            if (bus) usedPorts.add(p + 10000);
            return p;
        }
    }
    throw new Error("no free port");
}
const canConnect = (port) => new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
});

// ---- a minimal Redis client (RESP2), straight to a node's own port ----------------------------
function encode(args) {
    const parts = [`*${args.length}\r\n`];
    for (const a of args.map(String)) parts.push(`$${Buffer.byteLength(a)}\r\n${a}\r\n`);
    return parts.join("");
}
function parseReply(buf, i) {  // {value, next}, or null while incomplete
    const eol = buf.indexOf("\r\n", i);
    if (eol < 0) return null;
    const type = String.fromCharCode(buf[i]), line = buf.toString("utf8", i + 1, eol);
    if (type === "+") return { value: line, next: eol + 2 };
    if (type === "-") return { value: { error: line }, next: eol + 2 };
    if (type === ":") return { value: Number(line), next: eol + 2 };
    if (type === "$") {
        const n = Number(line);
        if (n < 0) return { value: null, next: eol + 2 };
        if (buf.length < eol + 2 + n + 2) return null;
        return { value: buf.toString("utf8", eol + 2, eol + 2 + n), next: eol + 2 + n + 2 };
    }
    if (type === "*") {
        const n = Number(line);
        if (n < 0) return { value: null, next: eol + 2 };
        const out = [];
        let at = eol + 2;
        for (let k = 0; k < n; k++) {
            const r = parseReply(buf, at);
            if (!r) return null;
            out.push(r.value);
            at = r.next;
        }
        return { value: out, next: at };
    }
    return { value: { error: `unreadable reply type ${type}` }, next: buf.length };
}
function redisCall(port, args, timeoutMs = 1500) {
    return new Promise((resolve) => {
        const sock = net.connect({ host: "127.0.0.1", port });
        let buf = Buffer.alloc(0), done = false;
        const finish = (v) => {
            if (done) return;
            done = true;
            clearTimeout(timer);
            sock.destroy();
            resolve(v);
        };
        const timer = setTimeout(() => finish({ error: "timeout" }), timeoutMs);
        sock.on("error", (e) => finish({ error: e.code ?? e.message }));
        sock.on("connect", () => sock.write(encode(args)));
        sock.on("data", (d) => {
            buf = Buffer.concat([buf, d]);
            const r = parseReply(buf, 0);
            if (r) finish(r.value);
        });
    });
}
const isError = (v) => v !== null && typeof v === "object" && !Array.isArray(v) && "error" in v;
const infoField = (text, name) => (typeof text === "string" ? text.match(new RegExp(`^${name}:(.*)\\r?$`, "m"))?.[1] : undefined);

// ---- Redis nodes -----------------------------------------------------------------------------
class RedisNode {
    constructor(name, dir, port, extraArgs) {
        Object.assign(this, { name, dir, port, extraArgs, child: null, paused: false });
        fs.mkdirSync(dir, { recursive: true });
    }
    get running() { return this.child !== null && !this.child.exitInfo; }
    async start() {
        this.child = spawnTracked("redis-server", [
            "--port", String(this.port), "--bind", "127.0.0.1", "--dir", this.dir, "--save", "",
            "--protected-mode", "no", "--daemonize", "no", "--loglevel", "warning", ...this.extraArgs,
        ], { cwd: this.dir, logFile: path.join(this.dir, "redis.log") });
        this.paused = false;
        // Accepting is not yet serving (it may still be loading its file): wait for an answer.
        const until = now() + 15000;
        while (now() < until && this.running) {
            if ((await redisCall(this.port, ["PING"], 500)) === "PONG") return;
            await sleep(50);
        }
        throw new Error(`redis-server ${this.name} on ${this.port} did not answer`);
    }
    signal(sig) {
        if (!this.running) return;
        try { process.kill(this.child.pid, sig); } catch {}
        if (sig === "SIGSTOP") this.paused = true;
        if (sig === "SIGCONT") this.paused = false;
    }
    async kill9() {
        if (!this.running) return;
        this.signal("SIGCONT");
        this.signal("SIGKILL");
        await this.child.exited;
    }
    call(args, timeoutMs) { return redisCall(this.port, args, timeoutMs); }
}

// ---- qorm-server processes -------------------------------------------------------------------
class QServer {
    constructor(name, dir, port, adminPort, store) {
        Object.assign(this, { name, dir, port, adminPort, child: null, paused: false, offset: null, startFailures: 0 });
        fs.mkdirSync(path.join(dir, "conf"), { recursive: true });
        fs.mkdirSync(path.join(dir, "run", "bin"), { recursive: true });
        fs.symlinkSync(path.join(TMP, "config"), path.join(dir, "config"));
        this.logFile = path.join(dir, "server.log");
        fs.writeFileSync(path.join(dir, "conf", "server.yml"), `Sname: qorm-faults
Logger:
  LogFileConfig:
    Enable: false
  LogKafkaConfig:
    Enable: false
  Stdout: stdout
  Level: warn
QORM:
  Server:
    Listen: 127.0.0.1:${port}
    Name: qorm-faults
  Admin:
    Listen: 127.0.0.1:${adminPort}
${store}`);
        this.agent = new http.Agent({ keepAlive: true, maxSockets: PLAYERS + 8 });
    }
    get running() { return this.child !== null && !this.child.exitInfo; }
    get up() { return this.running && !this.paused; }

    // Starts the server (under a clock offset when given); true once it listens.
    async start(offset = null) {
        fs.appendFileSync(this.logFile, `==== ${secs(now())} s: start${offset ? ` under FAKETIME=${offset}` : ""}\n`);
        const extraEnv = offset ? { LD_PRELOAD: FAKETIME_LIB, FAKETIME: offset } : {};
        this.child = spawnTracked(BIN, [], { cwd: path.join(this.dir, "run", "bin"), extraEnv, logFile: this.logFile });
        this.paused = false;
        this.offset = offset;
        const until = now() + 10000;
        while (now() < until && this.running) {
            if (await canConnect(this.port)) return true;
            await sleep(50);
        }
        if (this.running) await this.kill9();
        this.startFailures++;
        this.offset = null;
        return false;
    }
    // Starts it again and again (Redis may be unreachable for a while: the server then exits).
    async ensureUp(offset = null, withinMs = 30000) {
        const until = now() + withinMs;
        while (now() < until) {
            if (await this.start(offset)) return true;
            await sleep(500);
        }
        return false;
    }
    signal(sig) {
        if (!this.running) return;
        try { process.kill(this.child.pid, sig); } catch {}
        if (sig === "SIGSTOP") this.paused = true;
        if (sig === "SIGCONT") this.paused = false;
    }
    async kill9() {
        if (!this.running) return;
        this.signal("SIGCONT");
        this.signal("SIGKILL");
        await this.child.exited;
    }
    async stopClean(withinMs = 12000) {
        if (!this.running) return null;
        this.signal("SIGCONT");
        this.signal("SIGTERM");
        const r = await Promise.race([this.child.exited, sleep(withinMs).then(() => null)]);
        if (!r) await this.kill9();
        return r;
    }
    ready() {
        return new Promise((resolve) => {
            const req = http.get(`http://127.0.0.1:${this.adminPort}/readyz`, { agent: false, timeout: 2000 }, (res) => {
                let text = "";
                res.on("data", (c) => (text += c));
                res.on("end", () => resolve({ status: res.statusCode, text: text.trim() }));
            });
            req.on("timeout", () => req.destroy(new Error("timeout")));
            req.on("error", (e) => resolve({ status: 0, text: e.message }));
        });
    }
}

// ---- one phase: its Redis, proxies, servers, players, nemesis and checker ----------------------
class Phase {
    constructor(name, seconds) {
        this.name = name;
        this.seconds = seconds;
        this.dir = path.join(TMP, name);
        this.nodes = [];        // RedisNode
        this.links = [];        // {name, proxy}
        this.proxyOf = new Map();  // proxy port -> RedisNode
        this.servers = [];
        this.players = [];
        this.faults = [];       // {kind, target, detail, start, end}
        this.faultsByKind = {};
        this.tried = {};        // nemesis choices injected, by choice
        this.requests = { total: 0, byRoute: {}, byClock: {} };
        this.unknownSettled = { total: 0, byRoute: {}, late: 0 };
        this.violations = [];   // {kind, uid, t, detail, context}
        this.candidates = [];   // failure answers seen applied, final once the logs are read
        this.uids = new Map();  // uid -> player index
        this.logLines = {};
        this.notes = [];
    }

    violation(kind, p, detail, extra = {}) {
        this.violations.push({ kind, phase: this.name, uid: p?.uid ?? null, key: p?.uid ? keyOf(p.uid) : null,
                               t: Number(secs(now())), detail, ...extra,
                               recent: p ? [...p.recent] : undefined });
    }

    faultsBetween(a, b) {
        return this.faults.filter((f) => f.start <= b && (f.end ?? Infinity) >= a)
            .map((f) => `${f.kind}${f.target ? " " + f.target : ""}${f.detail ? " " + f.detail : ""} ${secs(f.start)}-${f.end === null ? "…" : secs(f.end)} s`);
    }

    // ---- set-up ----
    async setUp() {
        fs.mkdirSync(this.dir, { recursive: true });
        const store = this.name === "cluster" ? await this.startCluster() : await this.startSingle();
        for (let i = 0; i < SERVERS; i++) {
            const s = new QServer(`s${i}`, path.join(this.dir, `s${i}`), await freePort(), await freePort(),
                                  typeof store === "function" ? store(i) : store);
            this.servers.push(s);
            if (!(await s.ensureUp(null, 20000))) throw new Error(`${this.name}: server ${s.name} did not start (see ${s.logFile})`);
        }
    }

    // One Redis node; each server reaches it through a proxy of its own (a link per server).
    async startSingle() {
        const node = new RedisNode("redis", path.join(this.dir, "redis"), await freePort(), ["--appendonly", "no"]);
        await node.start();
        this.nodes.push(node);
        for (let i = 0; i < SERVERS; i++) {
            const proxy = new FaultProxy(`s${i}->redis`, node.port);
            await proxy.listen();
            this.links.push({ name: proxy.name, proxy });
            this.proxyOf.set(proxy.port, node);
        }
        return (i) => `  Store:
    Kind: redis
    Addrs: 127.0.0.1:${this.links[i].proxy.port}
    KeyPrefix: ${KEY_PREFIX}
    TimeoutMs: 1000
`;
    }

    // Three primaries, three replicas. Each node announces its proxy's port (and its real bus
    // port): CLUSTER SLOTS, redirections and the replicas' links to their primaries all go
    // through the proxies, one per node (the link to that node, for every server and replica).
    async startCluster() {
        for (let i = 0; i < 6; i++) {
            const port = await freePort(true);
            const proxy = new FaultProxy(`n${i}`, port);
            await proxy.listen();
            const node = new RedisNode(`n${i}`, path.join(this.dir, `n${i}`), port, [
                "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", "1000",
                "--cluster-replica-validity-factor", "0", "--cluster-require-full-coverage", "no",
                "--cluster-announce-ip", "127.0.0.1", "--cluster-announce-port", String(proxy.port),
                "--cluster-announce-bus-port", String(port + 10000),
                "--repl-ping-replica-period", "1", "--repl-timeout", "5",
                "--appendonly", "yes", "--appendfsync", "always"]);
            node.proxy = proxy;
            this.nodes.push(node);
            this.links.push({ name: proxy.name, proxy });
            this.proxyOf.set(proxy.port, node);
        }
        await Promise.all(this.nodes.map((n) => n.start()));
        // Asynchronous: the proxies in this process carry the replicas' links meanwhile.
        const create = spawnTracked("redis-cli", ["--cluster", "create", ...this.nodes.map((n) => `127.0.0.1:${n.port}`),
                                                  "--cluster-replicas", "1", "--cluster-yes"],
                                    { cwd: this.dir, logFile: path.join(this.dir, "cluster-create.log") });
        const done = await Promise.race([create.exited, sleep(60000).then(() => null)]);
        const out = fs.readFileSync(path.join(this.dir, "cluster-create.log"), "utf8");
        if (!done || !out.includes("All 16384 slots covered")) throw new Error(`cluster not created:\n${out}`);
        if (!(await this.waitHealthy(30000))) throw new Error("cluster not healthy after creation");
        // The map the servers will learn must point at the proxies.
        const slots = await this.nodes[0].call(["CLUSTER", "SLOTS"]);
        const ports = Array.isArray(slots) ? slots.map((r) => Number(r[2][1])) : [];
        if (ports.length === 0 || !ports.every((p) => this.proxyOf.has(p))) {
            throw new Error(`CLUSTER SLOTS does not name the proxies: ${JSON.stringify(slots)}`);
        }
        this.notes.push(`CLUSTER SLOTS names the proxies: ${[...new Set(ports)].join(", ")}`);
        return `  Store:
    Kind: redis
    Cluster: true
    Addrs: ${this.nodes.map((n) => `127.0.0.1:${n.proxy.port}`).join(",")}
    KeyPrefix: ${KEY_PREFIX}
    MinReplicas: 1
    TimeoutMs: 2000
`;
    }

    // Every node up and answering, the cluster state ok everywhere, three primaries each with a
    // replica whose link is up and in step.
    async healthy() {
        if (this.name !== "cluster") {
            const n = this.nodes[0];
            return n.running && !n.paused && (await n.call(["PING"], 500)) === "PONG";
        }
        let primaries = 0;
        for (const n of this.nodes) {
            if (!n.running || n.paused) return false;
            const info = await n.call(["CLUSTER", "INFO"], 1000);
            if (infoField(info, "cluster_state") !== "ok") return false;
            const repl = await n.call(["INFO", "replication"], 1000);
            const role = infoField(repl, "role");
            if (role === "slave" && infoField(repl, "master_link_status") !== "up") return false;
            if (role === "master") {
                primaries++;
                const replicas = [...repl.matchAll(/^slave\d+:.*state=online.*lag=(\d+)/gm)];
                if (replicas.length < 1 || replicas.some((m) => Number(m[1]) > 2)) return false;
            }
        }
        return primaries === 3;
    }
    async waitHealthy(withinMs) {
        const until = now() + withinMs;
        while (now() < until) {
            if (await this.healthy()) return true;
            await sleep(200);
        }
        return false;
    }

    // HGETALL of a player's hash, read from the nodes themselves (a cluster's redirection names a
    // proxy: followed to the node behind it).
    async hgetall(uid) {
        let node = this.nodes.find((n) => n.running && !n.paused) ?? this.nodes[0];
        for (let hop = 0; hop < 4; hop++) {
            const r = await node.call(["HGETALL", keyOf(uid)], 3000);
            const moved = isError(r) && r.error.match(/^MOVED \d+ [^:]*:(\d+)/);
            if (moved) {
                node = this.proxyOf.get(Number(moved[1])) ?? node;
                continue;
            }
            if (isError(r) || !Array.isArray(r)) return { error: isError(r) ? r.error : "no answer" };
            const h = {};
            for (let i = 0; i < r.length; i += 2) h[r[i]] = r[i + 1];
            return h;
        }
        return { error: "redirected too often" };
    }

    // ---- HTTP ----
    post(server, route, body, headers) {
        return new Promise((resolve) => {
            const start = now();
            let settled = false;
            const done = (r) => {
                if (settled) return;
                settled = true;
                clearTimeout(timer);
                resolve({ ...r, t0: start, t1: now() });
            };
            const req = http.request({
                host: "127.0.0.1", port: server.port, path: route, method: "POST", agent: server.agent,
                headers: { "Content-Type": "application/x-protobuf", "Content-Length": body.length, ...headers },
            }, (res) => {
                const chunks = [];
                res.on("data", (c) => chunks.push(c));
                res.on("end", () => done({ status: res.statusCode, body: Buffer.concat(chunks) }));
                res.on("error", (e) => done({ error: e.code ?? e.message }));
            });
            const timer = setTimeout(() => req.destroy(Object.assign(new Error("timeout"), { code: "timeout" })), CLIENT_TIMEOUT_MS);
            req.on("error", (e) => done({ error: e.code ?? e.message }));
            req.end(body);
        });
    }

    // One call of a route on a random server: counted by route and outcome. The outcome is "ok"
    // (decoded; the caller may still find it a failure answer and say so), "HTTP <status>",
    // "connection refused" (nothing reached the server) or "no answer: <cause>".
    async call(p, route, reqType, fields, retType, server = pick(this.servers)) {
        const body = reqType ? Buffer.from(reqType.encode(reqType.create(fields)).finish()) : Buffer.alloc(0);
        const clock = server.offset ?? "none";
        const r = await this.post(server, route, body, p?.headers ?? {});
        r.server = server.name;
        r.clock = clock;
        r.route = route;
        if (r.error) {
            r.outcome = r.error === "ECONNREFUSED" ? "connection refused" : `no answer: ${r.error}`;
        } else if (r.status < 200 || r.status > 299) {
            r.outcome = `HTTP ${r.status}`;
        } else {
            try {
                r.reply = retType.decode(r.body);
                r.outcome = "ok";
            } catch {
                r.outcome = "undecodable reply";
            }
        }
        return r;
    }

    count(p, route, r, outcome) {
        this.requests.total++;
        bump((this.requests.byRoute[route] ??= {}), outcome);
        const c = (this.requests.byClock[r.clock] ??= { requests: 0, ok: 0 });
        c.requests++;
        if (outcome === "ok") c.ok++;
        if (p) {
            if (r.error) p.backoff = true;
            const bal = r.reply && typeof r.reply.balance === "number" && outcome === "ok" ? ` balance ${r.reply.balance}` : "";
            p.recent.push(`${secs(r.t0)}-${secs(r.t1)} s ${route} @${r.server}${r.clock !== "none" ? `(clock ${r.clock})` : ""}: ${outcome}${bal}`);
            if (p.recent.length > 8) p.recent.shift();
        }
    }

    // ---- the checker's model of a player ----
    newPlayer(i) {
        return { i, uid: "", headers: null, bet: BETS[i % BETS.length], balance: START_BALANCE,
                 fg: 0, fgDoubt: false, freeSp: 0, buyDoubts: 0, main: START_BALANCE, second: 0, walletsKnown: true,
                 hadFeature: false, doubts: [], recent: [], lastOk: null,
                 okSpins: 0, unknownSpins: 0, failedSpins: 0, settled: 0 };
    }

    // A request whose effect is in doubt: a failure answer (`excused` false: it must have applied
    // nothing) or no answer at all (`excused`: it may have applied, once).
    doubt(p, route, r, outcome, excused) {
        p.doubts.push({ route, outcome, excused, server: r.server, clock: r.clock, t0: r.t0, t1: r.t1 });
        if (route === "/qorm/slot/spin") {
            p.fgDoubt = true;
            if (excused) p.unknownSpins++;
            else p.failedSpins++;
        }
        if (route === "/qorm/slot/buyFree") p.buyDoubts++;
    }

    // A reply showed an effect its predecessors do not account for: the oldest request in doubt
    // takes it (those without an answer first); with none, the chain is broken.
    unexplained(p, r, what) {
        p.doubts = p.doubts.filter((d) => now() - d.t1 <= DOUBT_WINDOW_MS);
        p.walletsKnown = false;
        const at = p.doubts.findIndex((d) => d.excused);
        const i = at >= 0 ? at : p.doubts.length ? 0 : -1;
        if (i < 0) {
            this.violation("successful reply off the chain", p, `${what}; no request in doubt since the previous reply` +
                           (p.lastOk ? ` (${p.lastOk.route} @${p.lastOk.server} at ${secs(p.lastOk.t1)} s)` : ""),
                           { faults: this.faultsBetween(p.lastOk?.t0 ?? 0, r.t1) });
            return;
        }
        this.applied(p, p.doubts.splice(i, 1)[0], r, what);
    }

    // A request in doubt turned out applied.
    applied(p, d, r, what) {
        if (d.route === "/qorm/slot/buyFree") p.buyDoubts = Math.max(0, p.buyDoubts - 1);
        if (d.excused) {
            this.unknownSettled.total++;
            bump(this.unknownSettled.byRoute, `${d.route} ${d.outcome}`);
            if (p.lastOk && d.t1 < p.lastOk.t1) this.unknownSettled.late++;
            p.settled++;
            return;
        }
        this.candidates.push({ p, kind: "failure answer applied", detail: `${d.route} answered "${d.outcome}" by ${d.server}` +
                               `${d.clock !== "none" ? ` (clock ${d.clock})` : ""} at ${secs(d.t0)}-${secs(d.t1)} s, yet ${what}`,
                               faults: this.faultsBetween(d.t0 - 500, d.t1 + 500), recent: [...p.recent] });
    }

    confirm(p, r) {
        p.lastOk = { route: r.route, server: r.server, t0: r.t0, t1: r.t1 };
        p.doubts = p.doubts.filter((d) => now() - d.t1 <= DOUBT_WINDOW_MS);
    }

    checkWallets(p, where) {
        if (p.balance < -EPS) this.violation("negative wallet", p, `${where}: balance ${p.balance}`);
        else if (p.walletsKnown && (p.main < -EPS || p.second < -EPS)) {
            this.violation("negative wallet", p, `${where}: main wallet ${p.main}, second wallet ${p.second}`);
        }
    }

    // ---- player operations ----
    async login(p) {
        for (let attempt = 0; attempt < 40; attempt++) {
            const r = await this.call(null, "/auth/auth", Msg.AuthReq, { gametype: "QORM" }, Msg.AuthRet);
            const ok = r.reply?.token && r.reply.user?.uid;
            this.count(null, "/auth/auth", r, ok ? "ok" : r.outcome === "ok" ? "empty reply" : r.outcome);
            if (ok) {
                const uid = r.reply.user.uid;
                if (this.uids.has(uid)) {
                    this.violation("uid issued twice", p, `uid ${uid} given to player ${p.i} by ${r.server}, ` +
                                   `already player ${this.uids.get(uid)}'s`, { faults: this.faultsBetween(r.t0 - 5000, r.t1) });
                }
                this.uids.set(uid, p.i);
                p.uid = uid;
                p.headers = { uid, gt: "QORM", token: r.reply.token };
                p.lastOk = { route: "/auth/auth", server: r.server, t0: r.t0, t1: r.t1 };
                return true;
            }
            await sleep(250);
        }
        return false;
    }

    async spin(p) {
        const route = "/qorm/slot/spin";
        const r = await this.call(p, route, Msg.SpinReq, { bet: p.bet, mode: 0 }, Msg.SpinRet);
        const s = r.reply;
        if (!s) {
            this.count(p, route, r, r.outcome);
            if (r.outcome !== "connection refused") this.doubt(p, route, r, r.outcome, r.outcome.startsWith("no answer"));
            return r;
        }
        if (s.err || !s.OrderID) {
            const outcome = s.err ? `refused ${s.err}` : "empty reply";
            this.count(p, route, r, outcome);
            if (s.err === "server.dlgq") this.violation("token refused for a logged-in player", p, `spin answered server.dlgq by ${r.server}`);
            this.doubt(p, route, r, outcome, false);
            return r;
        }
        this.count(p, route, r, "ok");
        p.okSpins++;
        const win = s.mul * p.bet;
        // The costs this spin may have had: the model's first, then those a request in doubt
        // would explain (a feature started or ended by a spin in doubt, a bought series).
        const options = [];
        const add = (cost, kind) => { if (!options.some((o) => o.kind === kind)) options.push({ cost, kind }); };
        const paid = () => {
            if (p.freeSp > 0) add(p.bet * BUY_BONUS, "buy");
            else {
                add(p.bet, "normal");
                if (p.buyDoubts > 0) add(p.bet * BUY_BONUS, "doubted buy");
            }
        };
        if (p.fg > 0) add(0, "free");
        else paid();
        if (p.fgDoubt) { if (p.fg > 0) paid(); else add(0, "free"); }
        let chosen = options.find((o) => Math.abs(s.balance - (p.balance - o.cost + win)) <= EPS);
        if (!chosen) {
            chosen = options[0];
            const expected = p.balance - chosen.cost + win;
            this.unexplained(p, r, `spin reply balance ${s.balance} by ${r.server} where ${p.balance} - cost ${chosen.cost} + mul ${s.mul} × bet ${p.bet} = ${nine(expected)}`);
        } else if (chosen.kind === "doubted buy") {
            const i = p.doubts.findIndex((d) => d.route === "/qorm/slot/buyFree");
            if (i >= 0) this.applied(p, p.doubts.splice(i, 1)[0], r, `the next spin (${r.server}, ${secs(r.t1)} s) cost 100 bets`);
        }
        if (chosen.kind === "buy") p.freeSp--;
        if (chosen.kind === "normal") p.buyDoubts = 0;
        if (s.free > 0 || chosen.kind === "buy" || chosen.kind === "doubted buy") p.hadFeature = true;
        if (Math.fround(p.bet) !== s.bet && chosen.kind !== "free") {
            this.violation("spin bet", p, `reply bet ${s.bet}, sent ${p.bet}`);
        }
        // The settled wallet now holds what the reply says.
        if (chosen.cost <= p.second) p.second = nine(s.balance - p.main);
        else p.main = nine(s.balance - p.second);
        p.balance = s.balance;
        p.fg = s.free;
        p.fgDoubt = false;
        this.checkWallets(p, `spin reply by ${r.server}`);
        this.confirm(p, r);
        return r;
    }

    async getInfo(p, final = false, server = null) {
        const route = "/qorm/slot/getInfo";
        const r = await this.call(p, route, null, null, Msg.GetInfoRet, server ?? pick(this.servers));
        const g = r.reply;
        if (!g || g.uid !== p.uid) {
            this.count(p, route, r, g ? "empty reply" : r.outcome);
            return null;
        }
        this.count(p, route, r, "ok");
        if (Math.abs(g.balance - p.balance) > EPS) {
            this.unexplained(p, r, `getInfo${final ? " at the end" : ""} by ${r.server} says ${g.balance}, the last reply ${p.balance}`);
            p.balance = g.balance;
        } else if (g.freeSpCount !== p.fg && !p.fgDoubt) {
            this.violation("free spins differ", p, `getInfo by ${r.server}: ${g.freeSpCount} free spins, the last spin reply ${p.fg}`);
        }
        p.fg = g.freeSpCount;
        p.fgDoubt = false;
        this.checkWallets(p, `getInfo by ${r.server}`);
        this.confirm(p, r);
        return g;
    }

    async buy(p) {
        const route = "/qorm/slot/buyFree";
        const r = await this.call(p, route, Msg.BuyFreeReq, { bet: p.bet, count: 1, buyBonus: BUY_BONUS }, Msg.BuyFreeRet);
        const b = r.reply;
        if (!b || b.buyBonus !== BUY_BONUS) {
            const outcome = b ? "empty reply" : r.outcome;
            this.count(p, route, r, outcome);
            if (outcome !== "connection refused") this.doubt(p, route, r, outcome, outcome.startsWith("no answer"));
            return;
        }
        if (b.count === p.freeSp) {  // refused by the money rules: nothing bought
            this.count(p, route, r, "refused (count unchanged)");
            return;
        }
        this.count(p, route, r, "ok");
        if (b.bet !== p.bet) this.violation("buyFree bet", p, `reply bet ${b.bet}, bought at ${p.bet}`);
        let extra = b.count - (p.freeSp + 1);
        while (extra > 0) {
            const i = p.doubts.findIndex((d) => d.route === route);
            if (i < 0) break;
            this.applied(p, p.doubts.splice(i, 1)[0], r, `buyFree by ${r.server} counts ${b.count} series, ${p.freeSp + 1} expected`);
            extra--;
        }
        if (extra !== 0) {
            this.unexplained(p, r, `buyFree by ${r.server} counts ${b.count} series, ${p.freeSp + 1} expected`);
        }
        p.freeSp = b.count;
        p.buyDoubts = p.doubts.filter((d) => d.route === route).length;
        this.confirm(p, r);
    }

    async getFreeInfo(p) {
        const route = "/qorm/slot/getFreeInfo";
        const r = await this.call(p, route, null, null, Msg.GetFreeInfoRet);
        const f = r.reply;
        if (!f) return this.count(p, route, r, r.outcome);
        if (f.status > 0) {
            this.count(p, route, r, "ok");
            if (f.balance < -EPS) this.violation("negative wallet", p, `getFreeInfo by ${r.server}: main wallet ${f.balance}`);
            if (p.walletsKnown && p.doubts.length === 0 && Math.abs(f.balance - p.main) > EPS) {
                this.violation("main wallet differs", p, `getFreeInfo by ${r.server}: main wallet ${f.balance}, the chain's ${p.main}`);
            }
            p.main = f.balance;
            p.second = nine(p.balance - f.balance);
            p.walletsKnown = p.doubts.length === 0;
        } else {
            this.count(p, route, r, p.hadFeature ? "empty reply" : "ok (no feature yet)");
        }
    }

    async heart(p) {
        const r = await this.call(p, "/qorm/slot/heart", null, null, Msg.HeartRet);
        this.count(p, "/qorm/slot/heart", r, r.reply && Number(r.reply.code) !== 0 ? `code ${r.reply.code}` : r.outcome);
    }

    async play(p, until) {
        const MIX = [[0.80, (q) => this.spin(q)], [0.06, (q) => this.heart(q)], [0.07, (q) => this.getInfo(q)],
                     [0.04, (q) => this.getFreeInfo(q)], [0.03, (q) => this.buy(q)]];
        while (now() < until) {
            if (p.fg > 0 || p.freeSp > 0) await this.spin(p);
            else {
                let x = Math.random();
                const [, action] = MIX.find(([share]) => (x -= share) < 0) ?? MIX[0];
                await action(p);
            }
            if (p.backoff) {  // no tight loop against a server that is gone
                p.backoff = false;
                await sleep(50);
            }
        }
    }

    // ---- the nemesis ----
    async inject(kind, target, detail, apply, undo, holdMs) {
        const f = { kind, target, detail, start: now(), end: null };
        this.faults.push(f);
        bump(this.faultsByKind, kind);
        try {
            await apply();
            if (holdMs) await sleep(holdMs);
            if (undo) await undo();
        } catch (e) {
            f.error = e.message;
            this.notes.push(`${kind} ${target}: ${e.message}`);
        }
        f.end = now();
    }

    async nemesis(until) {
        const tasks = [];
        const busy = { server: false, redis: false, links: new Set() };
        const active = () => this.faults.filter((f) => f.end === null).length;
        await sleep(rand(1000, 2000));
        // The kinds the moment allows (one server fault and one Redis process fault at a time, two
        // links at most); of those, one injected least so far, so that a short run sees them all.
        while (now() < until) {
            const choices = [];
            const idleLinks = this.links.filter((l) => !busy.links.has(l.name));
            if (idleLinks.length && busy.links.size < 2) {
                choices.push("proxy delay", "proxy drop", "proxy blackhole", "proxy reset", "proxy half up", "proxy half down");
            }
            if (!busy.server) choices.push("server stop", "server kill", "server clock");
            if (!busy.redis) {
                choices.push("redis stop");
                if (this.name === "cluster") choices.push("primary kill");
            }
            if (TAMPER) choices.push("tamper");
            if (active() < 3 && choices.length) {
                const least = Math.min(...choices.map((c) => this.tried[c] ?? 0));
                const what = pick(choices.filter((c) => (this.tried[c] ?? 0) === least));
                const task = this.startFault(what, busy, idleLinks);
                if (task) tasks.push(task);
            }
            await sleep(rand(1000, 3000));
        }
        await Promise.all(tasks);
    }

    startFault(what, busy, idleLinks) {
        const hold = () => rand(500, 4000);
        const tried = () => bump(this.tried, what);
        if (what.startsWith("proxy")) {
            const link = pick(idleLinks);
            const mode = what.slice("proxy ".length);
            tried();
            busy.links.add(link.name);
            const free = () => busy.links.delete(link.name);
            if (mode === "reset") {
                return this.inject("proxy reset", link.name, "", async () => link.proxy.reset(), null, 0).finally(free);
            }
            const [kind, arg] = mode === "delay" ? ["delay", pick([100, 300, 800, 1500])] : mode.split(" ");
            return this.inject(`proxy ${kind === "half" ? `half-open ${arg}` : kind}`, link.name, kind === "delay" ? `${arg} ms` : "",
                               async () => link.proxy.set(kind, arg), async () => link.proxy.set("pass"), hold()).finally(free);
        }
        if (what.startsWith("server")) {
            const s = pick(this.servers.filter((x) => x.up));
            if (!s) return null;
            tried();
            busy.server = true;
            const free = () => { busy.server = false; };
            if (what === "server stop") {
                return this.inject("server SIGSTOP", s.name, "", async () => s.signal("SIGSTOP"), async () => s.signal("SIGCONT"), hold()).finally(free);
            }
            if (what === "server kill") {
                return this.inject("server kill -9", s.name, "", () => s.kill9(), async () => {
                    if (!(await s.ensureUp())) throw new Error("did not come back");
                }, hold()).finally(free);
            }
            const fewest = Math.min(...OFFSETS.map((o) => this.faultsByKind[`server clock ${o}`] ?? 0));
            const offset = pick(OFFSETS.filter((o) => (this.faultsByKind[`server clock ${o}`] ?? 0) === fewest));
            return this.inject(`server clock ${offset}`, s.name, "", async () => {
                await s.stopClean(3000);
                if (!(await s.ensureUp(offset))) throw new Error(`did not start under ${offset}`);
            }, async () => {
                await s.stopClean(3000);
                if (!(await s.ensureUp())) throw new Error("did not come back");
            }, rand(2000, 5000)).finally(free);
        }
        if (what === "redis stop" || what === "primary kill") {
            busy.redis = true;
            const free = () => { busy.redis = false; };
            return (async () => {
                // One Redis fault at a time, each on a healthy store: two nodes of one slot range
                // down at once is a loss no server can help.
                if (!(await this.healthy())) return;
                tried();
                if (what === "redis stop") {
                    const n = pick(this.nodes);
                    await this.inject("redis SIGSTOP", n.name, "", async () => n.signal("SIGSTOP"), async () => n.signal("SIGCONT"), hold());
                    return;
                }
                const primaries = [];
                for (const n of this.nodes) {
                    if (infoField(await n.call(["INFO", "replication"], 1000), "role") === "master") primaries.push(n);
                }
                const n = pick(primaries);
                if (!n) return;
                await this.inject("redis primary kill -9", n.name, "", () => n.kill9(), () => n.start(), rand(500, 4000));
            })().finally(free);
        }
        if (what === "tamper") {
            const p = pick(this.players.filter((q) => q.uid));
            if (!p) return null;
            tried();
            // A write of another party: one more in the main wallet, under a new version.
            return this.inject("tamper (balance +1 in Redis)", `uid ${p.uid}`, "", async () => {
                let node = this.nodes.find((n) => n.running && !n.paused);
                const script = "redis.call('HINCRBYFLOAT', KEYS[1], 'balance', 1) redis.call('HSET', KEYS[1], 'version', ARGV[1])";
                for (let hop = 0; hop < 3 && node; hop++) {
                    const r = await node.call(["EVAL", script, "1", keyOf(p.uid), String(Math.floor(Math.random() * 1e15))]);
                    const moved = isError(r) && r.error.match(/^MOVED \d+ [^:]*:(\d+)/);
                    if (!moved) return;
                    node = this.proxyOf.get(Number(moved[1]));
                }
            }, null, 0);
        }
        return null;
    }

    // Every fault undone: proxies passing, Redis nodes and servers running, resumed, on the real
    // clock.
    async restoreAll() {
        for (const l of this.links) l.proxy.set("pass");
        for (const n of this.nodes) {
            n.signal("SIGCONT");
            if (!n.running) await n.start();
        }
        for (const s of this.servers) {
            s.signal("SIGCONT");
            if (s.running && s.offset) await s.stopClean(3000);
            if (!s.running && !(await s.ensureUp())) this.violation("server not ready at the end", null, `${s.name} did not start`);
        }
    }

    // ---- the run ----
    async run() {
        const started = now();
        await this.setUp();
        this.setUpSeconds = Number(secs(now() - started));
        log(`${this.name}: ${this.nodes.length} Redis node(s), ${this.links.length} proxied link(s), ${SERVERS} servers up in ${this.setUpSeconds} s`);
        this.players = Array.from({ length: PLAYERS }, (_, i) => this.newPlayer(i));
        const loadStart = now();
        const until = loadStart + this.seconds * 1000;
        const nemesis = this.nemesis(until - 1000);
        await Promise.all(this.players.map(async (p) => {
            if (await this.login(p)) await this.play(p, until);
            else this.violation("login failed", p, `player ${p.i}: no login in 40 attempts`);
        }));
        this.loadSeconds = Number(secs(now() - loadStart));
        await nemesis;
        log(`${this.name}: load done (${this.requests.total} requests), ${this.faults.length} faults; settling`);
        await this.restoreAll();
        const wrapStart = now();
        if (!(await this.waitHealthy(30000))) this.violation("store not healthy at the end", null, "Redis not healthy within 30 s of the last fault");
        for (const s of this.servers) {
            let ready = null;
            for (const until2 = now() + 30000; now() < until2;) {
                ready = await s.ready();
                if (ready.status === 200) break;
                await sleep(250);
            }
            if (ready?.status !== 200) this.violation("server not ready at the end", null, `${s.name} /readyz: ${ready?.status} ${ready?.text}`);
        }
        await this.reconcile();
        this.wrapSeconds = Number(secs(now() - wrapStart));
        await this.tearDown();
        this.readLogs();
        this.judge();
    }

    // Every player's balance asked of every server, then read from Redis.
    async reconcile() {
        this.final = { players: 0, reconciled: 0, redisRead: 0 };
        await Promise.all(this.players.filter((p) => p.uid).map(async (p) => {
            this.final.players++;
            let first = null, agreed = true;
            for (const s of this.servers) {
                let g = null;
                for (let attempt = 0; attempt < 6 && !g; attempt++) {
                    g = await this.getInfo(p, true, s);
                    if (!g) await sleep(500);
                }
                if (!g) {
                    this.violation("no answer at the end", p, `getInfo on ${s.name} unanswered 6 times`);
                    agreed = false;
                    continue;
                }
                if (first && (Math.abs(g.balance - first.balance) > EPS || Number(g.freeSpCount) !== first.freeSpCount)) {
                    this.violation("servers disagree at the end", p, `${s.name}: balance ${g.balance}, free spins ${g.freeSpCount}; ` +
                                   `${first.server}: balance ${first.balance}, free spins ${first.freeSpCount}`);
                    agreed = false;
                }
                first ??= { balance: g.balance, freeSpCount: Number(g.freeSpCount), server: s.name };
            }
            p.final = first;
            const h = await this.hgetall(p.uid);
            p.redis = h;
            if (h.error || !("balance" in h)) {
                this.violation("player missing from Redis", p, `HGETALL ${keyOf(p.uid)}: ${h.error ?? "empty"}`);
                return;
            }
            this.final.redisRead++;
            const main = Number(h.balance), second = Number(h.realBalance ?? 0);
            const total = main + second;
            const fields = `balance ${h.balance}, realBalance ${h.realBalance}, spinCount ${h.spinCount}, spinBalance ${h.spinBalance}, ` +
                           `winBalance ${h.winBalance}, FgCount ${h.FgCount}, freeSpCount ${h.freeSpCount}`;
            if (main < -EPS || second < -EPS) this.violation("negative wallet", p, `Redis: ${fields}`);
            if (first && Math.abs(total - first.balance) > EPS) {
                this.violation("Redis differs from the servers", p, `getInfo ${first.balance}, Redis ${fields}`);
                agreed = false;
            }
            if (first && Number(h.FgCount ?? 0) !== first.freeSpCount) {
                this.violation("Redis differs from the servers", p, `getInfo free spins ${first.freeSpCount}, Redis ${fields}`);
            }
            // The books: the starting credit, less every cost, plus every win.
            const books = START_BALANCE - Number(h.spinBalance ?? 0) + Number(h.winBalance ?? 0);
            if (Math.abs(books - total) > 1e-6 + 1e-9 * Number(h.spinCount ?? 0) * 100) {
                this.violation("Redis books do not add up", p, `100000 - spinBalance + winBalance = ${books}, wallets ${total}; ${fields}`);
            }
            if (p.walletsKnown && (Math.abs(main - p.main) > 1e-6 || Math.abs(second - p.second) > 1e-6)) {
                this.violation("wallets differ from the chain", p, `chain: main ${p.main}, second ${p.second}; Redis ${fields}`);
            }
            if (agreed) this.final.reconciled++;
        }));
    }

    async tearDown() {
        this.serverStops = {};
        await Promise.all(this.servers.map(async (s) => {
            const r = await s.stopClean(12000);
            bump(this.serverStops, r ? `exit ${r.code ?? r.signal}` : "killed after 12 s");
            s.agent.destroy();
        }));
        for (const n of this.nodes) await n.kill9();
        await Promise.all(this.links.map((l) => l.proxy.close()));
    }

    // The servers' own words: warnings that a commit's outcome is unsettled (with the player's
    // key), and a few other lines worth counting.
    readLogs() {
        this.unsettledByUid = new Map();
        const unsettled = /\tWARN\t.*unsettled/;
        const patterns = { "unsettled (warning)": unsettled, "settled later": /settled: (not )?applied/,
                           "unanswered, too many writes to tell": /unanswered .*too many writes/, "replica wait short": /replicas within/,
                           "commit too late": /too late: not applied/, "store failure": /store failure/, "changed under": /changed under/ };
        for (const s of this.servers) {
            const text = fs.readFileSync(s.logFile, "utf8");
            for (const line of text.split("\n")) {
                for (const [name, re] of Object.entries(patterns)) if (re.test(line)) bump(this.logLines, name);
                if (!unsettled.test(line)) continue;
                for (const m of line.matchAll(/qorm:\{4:QORM(\d+)\}/g)) this.unsettledByUid.set(m[1], (this.unsettledByUid.get(m[1]) ?? 0) + 1);
            }
        }
    }

    // Failure answers seen applied stand unless the server logged them unsettled; Redis's spin
    // counter against the successful spins and those without an answer.
    judge() {
        const excusedLeft = new Map(this.unsettledByUid);
        this.excusedByLog = 0;
        for (const c of this.candidates) {
            const left = excusedLeft.get(c.p.uid) ?? 0;
            if (left > 0) {
                excusedLeft.set(c.p.uid, left - 1);
                this.excusedByLog++;
                continue;
            }
            this.violations.push({ kind: c.kind, phase: this.name, uid: c.p.uid, key: keyOf(c.p.uid), detail: c.detail,
                                   faults: c.faults, recent: c.recent, redis: brief(c.p.redis) });
        }
        for (const p of this.players) {
            if (!p.redis || p.redis.error || !("spinCount" in p.redis)) continue;
            const counted = Number(p.redis.spinCount), extra = counted - p.okSpins;
            const allowed = p.unknownSpins + (this.unsettledByUid.get(p.uid) ?? 0);
            const redis = brief(p.redis);
            if (extra < 0) {
                this.violations.push({ kind: "successful spins missing from Redis", phase: this.name, uid: p.uid, key: keyOf(p.uid),
                                       detail: `Redis spinCount ${counted}, ${p.okSpins} spins answered successfully`, redis });
            } else if (extra > allowed) {
                this.violations.push({ kind: "spins applied beyond the successful and unanswered ones", phase: this.name, uid: p.uid,
                                       key: keyOf(p.uid), redis,
                                       detail: `Redis spinCount ${counted} = ${p.okSpins} successful + ${extra}; ${p.unknownSpins} spins went ` +
                                               `unanswered, ${this.unsettledByUid.get(p.uid) ?? 0} logged unsettled, ${p.failedSpins} got a failure answer` });
            }
        }
    }

    report() {
        const byKind = {};
        for (const v of this.violations) bump(byKind, v.kind);
        return {
            phase: this.name, setUpSeconds: this.setUpSeconds, loadSeconds: this.loadSeconds, wrapUpSeconds: this.wrapSeconds,
            redisNodes: this.nodes.length, proxiedLinks: this.links.map((l) => ({ name: l.name, ...l.proxy.stats })), servers: SERVERS,
            players: PLAYERS, playersLoggedIn: this.players.filter((p) => p.uid).length,
            faultsByKind: this.faultsByKind, faultsInjected: this.faults.length,
            faultErrors: this.faults.filter((f) => f.error).map((f) => `${f.kind} ${f.target}: ${f.error}`),
            requests: this.requests, unknownOutcomesSettled: this.unknownSettled,
            failureAnswersExcusedByUnsettledLog: this.excusedByLog, unsettledLogLines: [...this.unsettledByUid.values()].reduce((a, b) => a + b, 0),
            serverLogLines: this.logLines, serverStartFailures: Object.fromEntries(this.servers.map((s) => [s.name, s.startFailures])),
            serverStops: this.serverStops, reconciliation: this.final, notes: this.notes,
            violations: { count: this.violations.length, byKind },
            violationList: this.violations,
            faultLog: this.faults.map((f) => `${secs(f.start)}-${f.end === null ? "…" : secs(f.end)} s ${f.kind} ${f.target ?? ""} ${f.detail ?? ""}`.trim()),
        };
    }
}

const brief = (h) => (h && !h.error ? Object.fromEntries(["balance", "realBalance", "spinCount", "spinBalance", "winBalance", "winCount",
    "FgCount", "freeSpCount", "bet", "version", "turn"].filter((k) => k in h).map((k) => [k, h[k]])) : h);

// ---- main ------------------------------------------------------------------------------------
async function main() {
    const phaseSeconds = SECONDS / PHASES.length;
    const reports = [];
    let error = null;
    for (const name of PHASES) {
        if (!["single", "cluster"].includes(name)) throw new Error(`unknown phase ${name}`);
        const phase = new Phase(name, phaseSeconds);
        try {
            await phase.run();
        } catch (e) {
            error = `${name}: ${e.stack ?? e.message}`;
            log(error);
            killAll();
        }
        reports.push(phase.report());
        if (error) break;
    }

    const total = { faultsByKind: {}, requestsByRoute: {}, violationsByKind: {} };
    let requests = 0, violations = 0;
    for (const r of reports) {
        for (const [k, n] of Object.entries(r.faultsByKind)) bump(total.faultsByKind, k, n);
        for (const [route, o] of Object.entries(r.requests.byRoute)) for (const [k, n] of Object.entries(o)) bump((total.requestsByRoute[route] ??= {}), k, n);
        for (const [k, n] of Object.entries(r.violations.byKind)) bump(total.violationsByKind, k, n);
        requests += r.requests.total;
        violations += r.violations.count;
    }
    // A few examples of each kind of violation.
    const examples = {};
    for (const r of reports) for (const v of r.violationList) if ((examples[v.kind] ??= []).length < 4) examples[v.kind].push(v);
    const pass = violations === 0 && !error;
    const summary = { seconds: SECONDS, players: PLAYERS, servers: SERVERS, phases: PHASES, clientTimeoutMs: CLIENT_TIMEOUT_MS,
                      tamper: TAMPER, pass, error, requests, violations, ...total, examples,
                      phaseReports: reports.map(({ violationList, ...rest }) => ({ ...rest, violationList: violationList.slice(0, 50) })) };

    const kv = (o) => Object.entries(o).map(([k, v]) => `${k} ${v}`).join(", ") || "none";
    const lines = [`QORM fault campaign: ${SECONDS} s, ${PLAYERS} players, ${SERVERS} servers, phases ${PHASES.join(", ")}`];
    for (const r of reports) {
        lines.push(`-- ${r.phase}: set-up ${r.setUpSeconds} s, load ${r.loadSeconds} s, wrap-up ${r.wrapUpSeconds} s; ` +
                   `${r.playersLoggedIn}/${r.players} players logged in`);
        lines.push(`   faults (${r.faultsInjected}): ${kv(r.faultsByKind)}`);
        if (r.faultErrors.length) lines.push(`   faults that went wrong: ${r.faultErrors.join("; ")}`);
        lines.push(`   requests: ${r.requests.total}`);
        for (const [route, o] of Object.entries(r.requests.byRoute)) lines.push(`     ${route}: ${kv(o)}`);
        lines.push(`   requests by the server's clock offset: ${Object.entries(r.requests.byClock).map(([k, c]) => `${k} ${c.ok}/${c.requests} ok`).join(", ")}`);
        lines.push(`   unanswered requests seen applied later: ${r.unknownOutcomesSettled.total} (${kv(r.unknownOutcomesSettled.byRoute)}; ` +
                   `${r.unknownOutcomesSettled.late} after another successful reply)` +
                   `; failure answers excused by an unsettled log line: ${r.failureAnswersExcusedByUnsettledLog} (${r.unsettledLogLines} such lines)`);
        lines.push(`   server log lines: ${kv(r.serverLogLines)}; server starts that failed: ${kv(r.serverStartFailures)}; final stops: ${kv(r.serverStops ?? {})}`);
        if (r.reconciliation) lines.push(`   end: ${r.reconciliation.reconciled}/${r.reconciliation.players} players reconciled on every server, ${r.reconciliation.redisRead} read from Redis`);
        for (const n of r.notes) lines.push(`   note: ${n}`);
        lines.push(`   violations: ${r.violations.count} (${kv(r.violations.byKind)})`);
    }
    lines.push(`faults by kind: ${kv(total.faultsByKind)}`);
    lines.push(`requests: ${requests}; violations: ${violations} (${kv(total.violationsByKind)})`);
    for (const [kind, list] of Object.entries(examples)) {
        lines.push(`  ${kind}:`);
        for (const v of list) {
            lines.push(`    [${v.phase}] uid ${v.uid ?? "-"}: ${v.detail}`);
            if (v.faults?.length) lines.push(`      faults around: ${v.faults.slice(0, 6).join("; ")}`);
            if (v.redis) lines.push(`      Redis: ${JSON.stringify(v.redis)}`);
            if (v.recent?.length) for (const q of v.recent.slice(-5)) lines.push(`      | ${q}`);
        }
    }
    if (error) lines.push(`ERROR: ${error}`);
    lines.push(pass ? "PASS" : "FAIL");
    const text = lines.join("\n");
    console.log(text);
    fs.mkdirSync(OUT_DIR, { recursive: true });
    fs.writeFileSync(path.join(OUT_DIR, "summary.json"), JSON.stringify(summary, null, 2) + "\n");
    fs.writeFileSync(path.join(OUT_DIR, "summary.txt"), text + "\n");
    process.exitCode = pass ? 0 : error ? 2 : 1;
}

await main();
killAll();
process.exit(process.exitCode);
