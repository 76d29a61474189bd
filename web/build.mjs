// Builds the browser client into a static folder: index.html, app.js (one bundle) and app.css.
//
//   node build.mjs <output folder> [--dev]
//
// The wire codecs are generated from ../proto first (proto.mjs); nothing is fetched at run time.
// --dev keeps the bundle readable and adds a source map.
import { copyFile, mkdir, rm } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { generateProto } from "./proto.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));

const args = process.argv.slice(2);
const dev = args.includes("--dev");
const positional = args.filter((a) => !a.startsWith("--"));
if (positional.length !== 1) {
    console.error("usage: node build.mjs <output folder> [--dev]");
    process.exit(2);
}
const out = path.resolve(positional[0]);

const generated = await generateProto();

// The page imports its codecs as "qorm-proto".
const protoModule = {
    name: "qorm-proto",
    setup(build) {
        build.onResolve({ filter: /^qorm-proto$/ }, () => ({ path: generated }));
    },
};

// 64-bit integers on the client's wire are small counts; without long.js protobufjs reads them as
// plain numbers, and the bundle is a sixth smaller.
const withoutLong = {
    name: "without-long",
    setup(build) {
        build.onResolve({ filter: /^long$/ }, () => ({ path: "long", namespace: "without-long" }));
        build.onLoad({ filter: /.*/, namespace: "without-long" }, () => ({ contents: "module.exports = null;" }));
    },
};

// Only the files this build makes are replaced; whatever else the folder holds is left alone.
await mkdir(out, { recursive: true });
await Promise.all(["index.html", "app.js", "app.css", "app.js.map", "app.css.map"]
    .map((f) => rm(path.join(out, f), { force: true })));

const result = await esbuild.build({
    absWorkingDir: here,
    entryPoints: { app: path.join(here, "src", "main.js") },
    outdir: out,
    bundle: true,
    format: "esm",
    platform: "browser",
    target: ["chrome109", "firefox115", "safari16"],
    minify: !dev,
    sourcemap: dev,
    legalComments: "none",
    plugins: [protoModule, withoutLong],
    // protobufjs looks for optional Node modules through a guarded eval; in the browser it finds
    // none and falls back, which is what we want.
    logOverride: { "direct-eval": "silent" },
    metafile: true,
    logLevel: "warning",
});

await copyFile(path.join(here, "src", "index.html"), path.join(out, "index.html"));

for (const [file, info] of Object.entries(result.metafile.outputs)) {
    console.log(`${path.relative(process.cwd(), path.resolve(here, file))}  ${(info.bytes / 1024).toFixed(1)} KiB`);
}
