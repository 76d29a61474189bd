// A TCP fault proxy: one listening port in front of one Redis node, whose link can be made to fail
// at run time. The campaign (campaign.mjs) runs its proxies in its own process and switches their
// modes; `node proxy.mjs LISTEN_PORT TARGET_PORT` runs one alone, its mode read from standard input
// one line at a time ("pass", "delay 300", "drop", "blackhole", "reset", "half up", "half down").
//
// Modes (each applies at once to every connection, open or new):
//   pass       bytes forwarded both ways
//   delay N    every chunk held N ms more each way, order kept
//   drop       bytes swallowed silently both ways; connections stay open
//   blackhole  new connections accepted and never forwarded (their bytes swallowed for good);
//              open connections go on as in pass
//   half DIR   one direction swallowed: "up" (client to Redis) or "down" (Redis to client)
// A connection that lost bytes (or was held in a blackhole) cannot carry a byte stream any more:
// when the mode turns back to one that forwards, it is ended with a TCP reset, as a real connection
// whose segments were lost ends in a time-out. reset() resets every open connection at once.
import net from "node:net";

export class FaultProxy {
    constructor(name, targetPort, host = "127.0.0.1") {
        this.name = name;
        this.host = host;
        this.targetPort = targetPort;
        this.mode = { kind: "pass" };
        this.conns = new Set();
        this.stats = { connections: 0, bytesUp: 0, bytesDown: 0, swallowed: 0 };
        this.server = net.createServer({ noDelay: true }, (client) => this.accept(client));
        this.server.on("error", () => {});
    }

    listen(port = 0) {
        return new Promise((resolve, reject) => {
            this.server.once("error", reject);
            this.server.listen(port, this.host, () => {
                this.port = this.server.address().port;
                resolve(this.port);
            });
        });
    }

    set(kind, arg) {
        if (kind === "delay") this.mode = { kind, ms: Number(arg) };
        else if (kind === "half") this.mode = { kind, dir: arg === "down" ? "down" : "up" };
        else if (["pass", "drop", "blackhole"].includes(kind)) this.mode = { kind };
        else throw new Error(`unknown proxy mode ${kind}`);
        if (kind === "pass" || kind === "delay") {
            for (const c of [...this.conns]) if (c.holes || c.lost) c.kill();
        }
    }

    reset() {
        for (const c of [...this.conns]) c.kill();
    }

    close() {
        this.reset();
        return new Promise((resolve) => this.server.close(() => resolve()));
    }

    accept(client) {
        this.stats.connections++;
        client.setNoDelay(true);
        const conn = { client, upstream: null, holes: this.mode.kind === "blackhole" };
        conn.kill = () => {
            this.conns.delete(conn);
            for (const s of [client, conn.upstream]) {
                if (!s || s.destroyed) continue;
                if (typeof s.resetAndDestroy === "function" && s.readyState !== "opening") s.resetAndDestroy();
                else s.destroy();
            }
        };
        this.conns.add(conn);
        client.on("error", () => conn.kill());
        client.on("close", () => conn.kill());
        if (conn.holes) {
            client.on("data", (b) => { this.stats.swallowed += b.length; });
            return;
        }
        const upstream = net.connect({ host: this.host, port: this.targetPort, noDelay: true });
        conn.upstream = upstream;
        upstream.on("error", () => conn.kill());
        upstream.on("close", () => conn.kill());
        this.pipe(client, upstream, "up", conn);
        this.pipe(upstream, client, "down", conn);
    }

    // Forwards `from` to `to` under the mode in force when each chunk arrives; a delayed chunk
    // leaves no earlier than the one before it.
    pipe(from, to, dir, conn) {
        const queue = [];
        let timer = null;
        let lastRelease = 0;
        const drain = () => {
            timer = null;
            const now = Date.now();
            while (queue.length && queue[0].at <= now) {
                const { chunk } = queue.shift();
                if (!to.destroyed) to.write(chunk);
            }
            if (queue.length) timer = setTimeout(drain, queue[0].at - now);
        };
        from.on("data", (chunk) => {
            if (!this.conns.has(conn)) return;
            const m = this.mode;
            if (m.kind === "drop" || (m.kind === "half" && m.dir === dir)) {
                this.stats.swallowed += chunk.length;
                conn.lost = true;
                return;
            }
            if (dir === "up") this.stats.bytesUp += chunk.length;
            else this.stats.bytesDown += chunk.length;
            const delay = m.kind === "delay" ? m.ms : 0;
            if (delay === 0 && queue.length === 0) {
                to.write(chunk);
                return;
            }
            const at = Math.max(Date.now() + delay, lastRelease);
            lastRelease = at;
            queue.push({ at, chunk });
            if (!timer) timer = setTimeout(drain, at - Date.now());
        });
        // An end from one side half-closes the other, after what is still queued.
        from.on("end", () => {
            const finish = () => (queue.length ? setTimeout(finish, 10) : to.destroyed || to.end());
            finish();
        });
    }
}

// Alone: node proxy.mjs LISTEN_PORT TARGET_PORT, modes on standard input.
if (import.meta.url === `file://${process.argv[1]}`) {
    const [listenPort, targetPort] = process.argv.slice(2).map(Number);
    const proxy = new FaultProxy("proxy", targetPort);
    await proxy.listen(listenPort);
    console.log(`proxy 127.0.0.1:${proxy.port} -> ${targetPort}`);
    let rest = "";
    process.stdin.on("data", (b) => {
        rest += b;
        let nl;
        while ((nl = rest.indexOf("\n")) >= 0) {
            const [kind, arg] = rest.slice(0, nl).trim().split(/\s+/);
            rest = rest.slice(nl + 1);
            try {
                if (kind === "reset") proxy.reset();
                else if (kind) proxy.set(kind, arg);
                console.log(`ok ${kind}${arg ? " " + arg : ""}`);
            } catch (e) {
                console.log(`error ${e.message}`);
            }
        }
    });
    process.stdin.on("end", () => proxy.close().then(() => process.exit(0)));
}
