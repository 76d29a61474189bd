// Runs the real qorm-server in a temporary tree laid out like a deployment:
//   <root>/conf/server.yml   written here: 127.0.0.1:<port>, console logging only, the web folder
//   <root>/config/qorm       a link to the repository's game data
//   <root>/run/bin           the working directory (the server reads ../../conf and ../../config)
//   <root>/out               the server's standard output and error
// The tree is removed by stop() unless QORM_KEEP_TMP is set.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createWriteStream } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, symlink, writeFile } from "node:fs/promises";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";

// A loopback port that was free a moment ago.
export async function freePort() {
    const server = net.createServer();
    server.listen(0, "127.0.0.1");
    await once(server, "listening");
    const { port } = server.address();
    server.close();
    await once(server, "close");
    return port;
}

function canConnect(port) {
    return new Promise((resolve) => {
        const socket = net.connect({ host: "127.0.0.1", port });
        socket.once("connect", () => {
            socket.destroy();
            resolve(true);
        });
        socket.once("error", () => resolve(false));
    });
}

// `extra`: more of the QORM section (lines indented by two spaces), e.g. its Operators.
export function serverYml(port, webDir, extra = "") {
    return [
        "Sname: qorm-web-test",
        "Logger:",
        "  LogFileConfig:",
        "    Enable: false",
        "  LogKafkaConfig:",
        "    Enable: false",
        "  Stdout: stdout",
        "  Level: info",
        "QORM:",
        "  Server:",
        `    Listen: 127.0.0.1:${port}`,
        "    Name: qorm-web-test",
        `    Web: ${JSON.stringify(webDir)}`,
        extra,
    ].join("\n");
}

export class QormServer {
    constructor({ binary, sourceDir, webDir, extra = "" }) {
        this.binary = binary;
        this.extra = extra;
        this.sourceDir = sourceDir;
        this.webDir = webDir;
        this.root = "";
        this.port = 0;
        this.child = null;
        this.exited = null;
        this.serial = 0;
    }

    get origin() {
        return `http://127.0.0.1:${this.port}`;
    }

    async prepare() {
        this.root = await mkdtemp(path.join(os.tmpdir(), "qorm-web-"));
        await mkdir(path.join(this.root, "conf"));
        await mkdir(path.join(this.root, "config"));
        await mkdir(path.join(this.root, "run", "bin"), { recursive: true });
        await mkdir(path.join(this.root, "out"));
        await symlink(path.join(this.sourceDir, "config", "qorm"), path.join(this.root, "config", "qorm"));
    }

    // Starts the server on a free port (or on `port`) and resolves once it accepts connections.
    async start(port = 0) {
        if (!this.root) await this.prepare();
        const attempts = port ? 1 : 3;
        for (let attempt = 0; attempt < attempts; attempt++) {
            this.port = port || (await freePort());
            await writeFile(path.join(this.root, "conf", "server.yml"), serverYml(this.port, this.webDir, this.extra));
            if (await this.launch()) return this;
            // Another process may have taken the port between the probe and the bind.
        }
        throw new Error(`qorm-server did not start:\n${await this.stderr()}\n${await this.stdout()}`);
    }

    async launch() {
        const tag = ++this.serial;
        this.outPath = path.join(this.root, "out", `stdout-${tag}.txt`);
        this.errPath = path.join(this.root, "out", `stderr-${tag}.txt`);
        const out = createWriteStream(this.outPath);
        const err = createWriteStream(this.errPath);
        await Promise.all([once(out, "open"), once(err, "open")]);
        const child = spawn(this.binary, [], {
            cwd: path.join(this.root, "run", "bin"),
            stdio: ["ignore", out, err],
        });
        this.child = child;
        this.exited = new Promise((resolve) => {
            child.once("exit", (code, signal) => resolve({ code, signal }));
            child.once("error", (error) => resolve({ code: -1, signal: null, error }));
        });
        out.close();
        err.close();
        // Readiness: the listening socket accepts, polled until the server is up, exits or the
        // deadline passes.
        const deadline = Date.now() + 20_000;
        let gone = false;
        this.exited.then(() => { gone = true; });
        while (!gone && Date.now() < deadline) {
            if (await canConnect(this.port)) return true;
            await delay(20);
        }
        if (!gone) await this.stop();
        return false;
    }

    // SIGTERM, then SIGKILL after 5 s; resolves when the process is gone.
    async stop() {
        if (!this.child || this.child.exitCode !== null || this.child.signalCode !== null) return;
        this.child.kill("SIGTERM");
        const timer = setTimeout(() => this.child.kill("SIGKILL"), 5_000);
        await this.exited;
        clearTimeout(timer);
    }

    // A fresh process on the same port: every player of the old one is forgotten.
    async restart() {
        await this.stop();
        await this.start(this.port);
    }

    async remove() {
        await this.stop();
        if (this.root && !process.env.QORM_KEEP_TMP) await rm(this.root, { recursive: true, force: true });
    }

    stdout() {
        return this.outPath ? readFile(this.outPath, "utf8").catch(() => "") : Promise.resolve("");
    }

    stderr() {
        return this.errPath ? readFile(this.errPath, "utf8").catch(() => "") : Promise.resolve("");
    }
}
