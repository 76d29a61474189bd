// Generates the browser client's wire codecs from the repository's .proto files with pbjs
// (protobufjs-cli, static code): one ES module exporting the namespaces `auth2`, `slot` and `history`
// with encode/decode for the messages the client sends and receives. The bundle (build.mjs) and the
// browser test both use it, so the test decodes replies with the very codecs the page uses.
import { mkdir, rename, stat, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

export const protoDir = path.resolve(here, "..", "proto");
export const protoFiles = ["auth2.proto", "slot.proto", "history.proto"].map((f) => path.join(protoDir, f));

// Generated code lives with the installed packages: it is rebuilt from proto/ on every build and
// goes away with node_modules.
export const generatedFile = path.join(here, "node_modules", ".cache", "qorm-proto", "qorm_pb.js");

// Only what the client speaks; the other messages of slot.proto would just add weight.
const messages = [
    "auth2.AuthReq", "auth2.AuthRet",
    "slot.GetInfoReq", "slot.GetInfoRet",
    "slot.SpinReq", "slot.SpinRet",
    "slot.BuyFreeReq", "slot.BuyFreeRet",
    "slot.HeartReq", "slot.HeartRet",
    "slot.GetFreeInfoReq", "slot.GetFreeInfoRet",
    "history.HistoryReq", "history.HistoryRet", // with history.Round and slot.SpinLogData
];

function runPbjs(args) {
    const { pbjs } = require("protobufjs-cli");
    return new Promise((resolve, reject) => {
        pbjs.main(args, (err, output) => (err ? reject(err) : resolve(output)));
    });
}

// Writes the generated module to `out` (default: generatedFile) and returns its path. The file is
// replaced in one step, so a reader never sees half of it.
export async function generateProto(out = generatedFile) {
    await mkdir(path.dirname(out), { recursive: true });
    const filter = `${out}.filter.json`;
    await writeFile(filter, JSON.stringify({ messageNames: messages }));
    const code = await runPbjs([
        "--target", "static-module",
        "--wrap", path.join(here, "proto-wrapper.js"),
        "--es6",
        "--dependency", "protobufjs/minimal.js",
        "--force-number",
        "--no-create", "--no-verify", "--no-convert", "--no-delimited", "--no-typeurl",
        "--no-comments", "--no-service",
        "--filter", filter,
        ...protoFiles,
    ]);
    if (!code || !code.includes("slot.SpinRet") || !code.includes("history.HistoryRet")) throw new Error("pbjs produced no codecs");
    const tmp = `${out}.${process.pid}.tmp`;
    await writeFile(tmp, code);
    await rename(tmp, out);
    return out;
}

// The generated module, made first when it is missing or older than a .proto file or this one.
export async function loadProto() {
    let fresh = false;
    try {
        const made = (await stat(generatedFile)).mtimeMs;
        const sources = await Promise.all([...protoFiles, fileURLToPath(import.meta.url)].map((f) => stat(f)));
        fresh = sources.every((s) => s.mtimeMs <= made);
    } catch {
        fresh = false;
    }
    if (!fresh) await generateProto();
    return import(generatedFile);
}

