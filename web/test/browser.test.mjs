// The browser client in headless Chromium against a real qorm-server that serves it under /play/.
// Every reply the page gets is caught on the way (puppeteer's response events), decoded with the
// page's own codecs, and compared with what the page shows.
//
//   QORM_SERVER_BIN  the server binary   (default <repo>/build/bin/qorm-server)
//   QORM_WEB_DIR     the built client    (default <repo>/build/web)
//   CHROMIUM_BIN     the browser         (default /usr/bin/chromium)
// Screenshots of each stage go to <repo>/build/web-test/.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { access, mkdir, rm } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import puppeteer from "puppeteer-core";
import { loadProto } from "../proto.mjs";
import { QormServer, freePort } from "./support/qorm-server.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "..", "..");
const serverBin = path.resolve(process.env.QORM_SERVER_BIN || path.join(repo, "build", "bin", "qorm-server"));
const webDir = path.resolve(process.env.QORM_WEB_DIR || path.join(repo, "build", "web"));
const chromiumBin = process.env.CHROMIUM_BIN || "/usr/bin/chromium";
const simBin = path.resolve(process.env.QORM_WALLET_SIM_BIN || path.join(repo, "build", "bin", "qorm-wallet-sim"));
const shotDir = path.join(repo, "build", "web-test");

const { auth2, slot, history } = await loadProto();

// int64 fields decode as Long in Node (long.js is installed here) and as numbers in the page.
const num = (v) => (typeof v === "object" && v !== null ? v.toNumber() : Number(v));
const text = (bytes) => new TextDecoder().decode(bytes);
const imagesOf = (ret) => JSON.parse(text(ret.spinList)).si;
const lastOf = (images) => images.filter(Boolean).at(-1);

let server;
let browser;
let page;
const problems = []; // console errors, page errors and failed requests of every page
let shotSerial = 0;

function watch(p) {
    p.on("console", (msg) => {
        if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
    });
    p.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
    p.on("requestfailed", (req) => problems.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
}

async function shot(name, p = page) {
    const file = path.join(shotDir, `${String(++shotSerial).padStart(2, "0")}-${name}.png`);
    await p.screenshot({ path: file, fullPage: true });
}

function idle(p = page) {
    return p.waitForFunction(() => document.body.dataset.busy === "0", { polling: "mutation", timeout: 30_000 });
}

function isPost(route) {
    return (r) => r.request().method() === "POST" && new URL(r.url()).pathname === route;
}

// Clicks (or presses a key) and returns the decoded reply of `route` that the action caused.
async function act(action, route, type, p = page) {
    const reply = p.waitForResponse(isPost(route), { timeout: 30_000 });
    await action();
    const res = await reply;
    assert.equal(res.status(), 200, `${route} answered ${res.status()}`);
    return type.decode(await res.buffer());
}

// What the board shows: symbol codes and multipliers as [x][y] grids, and the marked positions.
function boardOf(p = page) {
    return p.evaluate(() => {
        const cards = Array.from({ length: 7 }, () => new Array(7).fill(null));
        const mul = Array.from({ length: 7 }, () => new Array(7).fill(null));
        const wins = [];
        for (const cell of document.querySelectorAll("#board [data-x][data-y]")) {
            const x = Number(cell.dataset.x);
            const y = Number(cell.dataset.y);
            cards[x][y] = Number(cell.dataset.symbol);
            mul[x][y] = Number(cell.dataset.mul);
            if (cell.classList.contains("win")) wins.push(`${x},${y}`);
        }
        return { cards, mul, wins: wins.sort() };
    });
}

function valueOf(selector, p = page) {
    return p.$eval(selector, (e) => ({ value: Number(e.dataset.value), text: e.textContent, title: e.title }));
}

// `amount` as money is shown: to the cent (within half a cent of it), and in full (the server
// keeps nine decimals) in the title.
function assertCents(shown, title, amount, what) {
    assert.match(shown, /^-?\d+\.\d\d$/, `${what}: "${shown}" is not to the cent`);
    assert.ok(Math.abs(Number(shown) - amount) <= 0.005 + 1e-9, `${what}: "${shown}" for ${amount}`);
    assert.match(title, /^-?\d+\.\d{2,9}$/, `${what}: the title "${title}" is not an amount`);
    assert.ok(Math.abs(Number(title) - amount) < 1e-9, `${what}: the title "${title}" for ${amount}`);
}

// An amount: held exactly in data-value, shown as assertCents says.
async function assertShowsValue(selector, expected, what) {
    const { value, text: shown, title } = await valueOf(selector);
    assert.equal(value, expected, `${what}: ${selector} holds ${value}, the reply says ${expected}`);
    assertCents(shown, title, expected, `${what}, ${selector}`);
}

async function assertShowsCount(selector, expected, what) {
    const { value, text: shown } = await valueOf(selector);
    assert.equal(value, expected, `${what}: ${selector} holds ${value}, the reply says ${expected}`);
    assert.equal(shown, String(expected), `${what}: ${selector} shows "${shown}", not ${expected}`);
}

async function assertBoardIs(image, what) {
    const shown = await boardOf();
    assert.deepEqual(shown.cards, image.cards, `${what}: symbols differ from the image`);
    assert.deepEqual(shown.mul, image.mul, `${what}: multipliers differ from the image`);
    const marked = (image.winCards || []).map(([x, y]) => `${x},${y}`);
    assert.deepEqual(shown.wins, [...new Set(marked)].sort(), `${what}: marked positions differ from winCards`);
}

// Records what the board goes through during a spin: an entry each time #board's data-step (the
// image on show) or data-phase changes, with the symbols on show, taken before the page can move on.
async function recordSteps() {
    await page.evaluate(() => {
        window.qormSteps = [];
        const board = document.getElementById("board");
        new MutationObserver((records) => {
            const cards = Array.from({ length: 7 }, () => new Array(7).fill(null));
            for (const c of board.querySelectorAll("[data-x]")) cards[c.dataset.x][c.dataset.y] = Number(c.dataset.symbol);
            for (const r of records) {
                window.qormSteps.push({ attr: r.attributeName, step: board.dataset.step, phase: board.dataset.phase, cards });
            }
        }).observe(board, { attributes: true, attributeFilter: ["data-step", "data-phase"] });
    });
}

function takeSteps() {
    return page.evaluate(() => window.qormSteps.splice(0));
}

const spins = []; // { ret, images } of every spin the page made, in order

// One spin from the page (a click on #spin or the space bar), checked against its reply: the page
// went through every image in order, and ends on the last one with the reply's balance, win and
// free spins left.
async function spinAndCheck(what, { key = false } = {}) {
    await takeSteps();
    const ret = await act(() => (key ? page.keyboard.press("Space") : page.click("#spin")), "/qorm/slot/spin", slot.SpinRet);
    await idle();
    assert.equal(ret.err, "", `${what}: the server refused the spin`);
    const images = imagesOf(ret);
    const last = lastOf(images);
    spins.push({ ret, images });

    const seen = (await takeSteps()).filter((e) => e.attr === "data-step");
    const serial = seen.length ? seen[0].step.split(":")[0] : "";
    assert.deepEqual(seen.map((s) => s.step), images.map((_, i) => `${serial}:${i}`),
        `${what}: the page did not show each of the ${images.length} steps once, in order`);
    seen.forEach((s, i) => assert.deepEqual(s.cards, images[i].cards, `${what}: step ${i + 1} showed another board`));

    await assertBoardIs(last, `${what}, last image`);
    await assertShowsValue("#balance", ret.balance, what);
    await assertShowsValue("#spin-win", last.tumbleWinGold, what);
    await assertShowsCount("#free-left", ret.free, what);
    return { ret, images, last };
}

// The replay panel is folded away until the player opens it.
async function openReplayPanel() {
    if (!(await page.$eval("#replay", (e) => e.open))) await page.click("#replay > summary");
}

async function freeLeft() {
    return (await valueOf("#free-left")).value;
}

// The session the page keeps for the server (sessionStorage), or null.
async function savedSession(p = page) {
    const saved = await p.evaluate((key) => sessionStorage.getItem(key), `qorm-session:${server.origin}`);
    return saved ? JSON.parse(saved) : null;
}

// A request of the test's own to the server, as the player of the page's session.
async function askServer(route, requestType, request, replyType) {
    const session = await savedSession();
    const res = await fetch(server.origin + route, {
        method: "POST",
        headers: { "Content-Type": "application/x-protobuf", uid: session.uid, gt: "QORM", token: session.token },
        body: requestType.encode(request).finish(),
    });
    assert.equal(res.status, 200, `${route} answered ${res.status}`);
    return replyType.decode(new Uint8Array(await res.arrayBuffer()));
}

const emptyReply = new Uint8Array(0); // every refusal of getInfo and buyFree, and a store failure's
const busySpin = slot.SpinRet.encode({ err: "server.busy" }).finish();

// Runs `action` while the page's POSTs to the routes of `answers` get the replies listed there
// instead of the server's: each route's list is used up in order, after which its requests reach
// the server again, as every other request does. Fails when a listed reply was never asked for.
async function withAnswers(answers, action, p = page) {
    const left = Object.fromEntries(Object.entries(answers).map(([route, list]) => [route, [...list]]));
    const onRequest = (req) => {
        const queue = req.method() === "POST" ? left[new URL(req.url()).pathname] : undefined;
        if (queue && queue.length > 0) {
            req.respond({ status: 200, contentType: "application/x-protobuf", body: Buffer.from(queue.shift()) });
        } else {
            req.continue();
        }
    };
    await p.setRequestInterception(true);
    p.on("request", onRequest);
    try {
        await action();
    } finally {
        p.off("request", onRequest);
        await p.setRequestInterception(false);
    }
    for (const [route, queue] of Object.entries(left)) {
        assert.equal(queue.length, 0, `the page did not ask ${route} for ${queue.length} more of the replies given`);
    }
}

// The page still plays as `uid`: its session kept, spinning offered, no login asked for.
async function assertStillLoggedIn(uid, what) {
    assert.equal(await page.$eval("#uid", (e) => e.textContent), uid, `${what}: another player on show`);
    assert.equal(await page.$eval("#login", (e) => e.hidden), true, `${what}: the page asks for a login`);
    assert.equal(await page.$eval("#spin", (e) => e.disabled), false, `${what}: spinning is not offered`);
    assert.equal((await savedSession())?.uid, uid, `${what}: the saved session was dropped`);
}

function messageCode() {
    return page.$eval("#message", (e) => e.dataset.code);
}

// Offers the bet `value` in the page's list and chooses it; returns the bet chosen before.
function chooseBet(value) {
    return page.$eval("#bet", (e, v) => {
        const before = e.value;
        if (![...e.options].some((o) => o.value === v)) e.add(new Option(v, v));
        e.value = v;
        e.dispatchEvent(new Event("change"));
        return before;
    }, value);
}

// Takes out the bets the page did not offer itself and chooses `value` again.
function restoreBet(value, added) {
    return page.$eval("#bet", (e, v, extra) => {
        for (const o of [...e.options]) if (extra.includes(o.value)) o.remove();
        e.value = v;
        e.dispatchEvent(new Event("change"));
    }, value, added);
}

// Loads the page again, as the player would; `during` runs once the load event has fired, while
// the page may still be picking up its session. The board's steps are recorded again afterwards.
async function reload(during = async () => {}) {
    await page.reload();
    await during();
    await idle();
    await recordSteps();
}

async function buyConfirmed() {
    await page.click("#buy");
    await page.waitForSelector("#confirm[open]");
    // The purchase starts once the dialog's close is handled: wait for its request, or the page
    // may still look idle when it is looked at.
    const asked = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/qorm/slot/buyFree",
        { timeout: 30_000 });
    await page.click("#confirm-yes");
    await asked;
    await idle();
}

before(async () => {
    await access(path.join(webDir, "index.html")).catch(() => {
        throw new Error(`no built client in ${webDir}: build it first (cmake --build build --target qorm_web)`);
    });
    await rm(shotDir, { recursive: true, force: true });
    await mkdir(shotDir, { recursive: true });
    server = await new QormServer({ binary: serverBin, sourceDir: repo, webDir }).start();
    browser = await puppeteer.launch({
        executablePath: chromiumBin,
        headless: true,
        args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    });
    page = await browser.newPage();
    await page.setViewport({ width: 1120, height: 860 });
    watch(page);
});

after(async () => {
    await browser?.close();
    await server?.remove();
});

describe("WebBrowser", { timeout: 240_000 }, () => {
    let info; // the getInfo reply at login

    it("serves the page under /play/ and logs a new player in", async () => {
        // The heartbeat is tested on a page of its own; here it must not fire while the server restarts.
        const res = await page.goto(`${server.origin}/play/?fast=1&heart=3600000`);
        assert.equal(res.status(), 200);
        await idle();
        const coords = await page.$$eval("[data-x][data-y]", (cells) => cells.map((c) => `${c.dataset.x},${c.dataset.y}`));
        assert.equal(new Set(coords).size, 49, "the board is not 49 distinct positions");
        assert.equal(coords.length, 49);
        await shot("start");

        const infoReply = page.waitForResponse(isPost("/qorm/slot/getInfo"));
        const auth = await act(() => page.click("#login"), "/auth/auth", auth2.AuthRet);
        info = slot.GetInfoRet.decode(await (await infoReply).buffer());
        await idle();
        await recordSteps();

        assert.equal(await page.$eval("#uid", (e) => e.textContent), auth.user.uid);
        await assertShowsValue("#balance", info.balance, "after login");
        const bets = await page.$$eval("#bet option", (os) => os.map((o) => Number(o.value)));
        assert.ok(bets.length > 1, "no bet choices");
        assert.equal(Number(await page.$eval("#bet", (e) => e.value)), info.bet, "the player's bet is not the one chosen");
        assert.equal(Number(await page.$eval("#buy", (e) => e.dataset.price)), info.bet * info.buyBonus);
        await shot("logged-in");
    });

    it("plays 20 spins, each ending on the reply's last image and balance", async () => {
        for (let i = 1; i <= 20; i++) {
            await spinAndCheck(`spin ${i}`, { key: i % 4 === 0 });
        }
        assert.ok(spins.some((s) => s.images.length > 1), "no spin tumbled: the test saw no refill");
        await shot("twenty-spins");
    });

    it("skips the rest of a tumbling spin's animation on the space bar", async () => {
        await page.click("#fast"); // normal pace
        assert.equal(await page.$eval("#fast", (e) => e.checked), false);
        try {
            let tumbled = null;
            for (let i = 0; i < 60 && !tumbled; i++) {
                await takeSteps();
                const ret = await act(() => page.click("#spin"), "/qorm/slot/spin", slot.SpinRet);
                const images = imagesOf(ret);
                if (images.length > 1) {
                    // Skip while the first board is on show, before its clusters are marked.
                    await page.waitForFunction(() => document.getElementById("board").dataset.phase === "show",
                        { polling: "mutation" });
                    await page.keyboard.press("Space");
                    tumbled = { ret, images };
                }
                await idle();
            }
            assert.ok(tumbled, "no spin of 60 tumbled");
            const phases = (await takeSteps()).filter((e) => e.attr === "data-phase").map((e) => e.phase);
            assert.deepEqual(phases, ["show", "final"], "the skipped spin went on with its steps");
            await assertBoardIs(lastOf(tumbled.images), "the skipped spin");
            await assertShowsValue("#balance", tumbled.ret.balance, "the skipped spin");
        } finally {
            await page.click("#fast");
        }
    });

    it("auto-plays a number of spins and stops early only at a feature", async () => {
        while ((await freeLeft()) > 0) await spinAndCheck("free spin before auto-play");
        const count = 4;
        const replies = [];
        const onResponse = (r) => {
            if (isPost("/qorm/slot/spin")(r)) replies.push(r.buffer().then((b) => slot.SpinRet.decode(b)));
        };
        page.on("response", onResponse);
        await page.$eval("#auto-count", (e, n) => { e.value = String(n); }, count);
        await page.click("#auto");
        await idle();
        page.off("response", onResponse);
        const rets = await Promise.all(replies);
        const last = rets.at(-1);
        assert.ok(rets.length === count || (rets.length < count && last.free > 0),
            `auto-play made ${rets.length} of ${count} spins without a feature to stop it`);
        await assertBoardIs(lastOf(imagesOf(last)), "after auto-play");
        await assertShowsValue("#balance", last.balance, "after auto-play");
        await takeSteps();
        await shot("auto-play");
    });

    it("buys the feature after a confirmation in the page and plays it out", async () => {
        while ((await freeLeft()) > 0) await spinAndCheck("free spin before buying");
        let purchases = 0;
        const countBuys = (req) => {
            if (req.method() === "POST" && new URL(req.url()).pathname === "/qorm/slot/buyFree") purchases++;
        };
        page.on("request", countBuys);
        const bet = Number(await page.$eval("#bet", (e) => e.value));

        // Cancelled: nothing is bought.
        await page.click("#buy");
        await page.waitForSelector("#confirm[open]");
        const price = await valueOf("#confirm-price");
        assert.equal(price.value, bet * info.buyBonus, "the price asked is not bet × buyBonus");
        await page.click("#confirm-no");
        await page.waitForSelector("#confirm:not([open])");

        // Confirmed: the purchase, then the spin that pays for it and starts the feature.
        await page.click("#buy");
        await page.waitForSelector("#confirm[open]");
        const bought = page.waitForResponse(isPost("/qorm/slot/buyFree"));
        const balanceBefore = (await valueOf("#balance")).value;
        const ret = await act(() => page.click("#confirm-yes"), "/qorm/slot/spin", slot.SpinRet);
        const buyRet = slot.BuyFreeRet.decode(await (await bought).buffer());
        await idle();
        page.off("request", countBuys);
        assert.equal(purchases, 1, "a cancelled purchase reached the server, or the confirmed one did not");
        assert.equal(num(buyRet.count), 1);
        assert.equal(ret.err, "");
        assert.ok(ret.balance < balanceBefore, "the buying spin did not pay for the feature");
        const images = imagesOf(ret);
        await assertBoardIs(lastOf(images), "the buying spin");
        await assertShowsValue("#balance", ret.balance, "the buying spin");
        await assertShowsCount("#free-left", ret.free, "the buying spin");
        assert.ok(ret.free > 0, "the bought feature gave no free spins");
        assert.equal(await page.$eval("#message", (e) => e.dataset.code), "feature-won");
        assert.ok(await page.$eval("#bet", (e) => e.disabled), "the bet can change during the feature");
        assert.ok(await page.$eval("#buy", (e) => e.disabled), "a feature can be bought during the feature");
        await takeSteps();
        await shot("feature-bought");

        // The feature as the server keeps it, shown from getFreeInfo while it runs.
        await openReplayPanel();
        const kept = await act(() => page.click("#replay-feature"), "/qorm/slot/getFreeInfo", slot.GetFreeInfoRet);
        await idle();
        const keptImages = imagesOf(kept);
        assert.equal(Number(await page.$eval("#replay-pos", (e) => e.dataset.count)), keptImages.length);
        await assertBoardIs(keptImages[0], "the feature's first kept image");
        await page.click("#replay-close");
        await assertBoardIs(lastOf(images), "back from the replay");

        let n = 0;
        let left = ret.free;
        while (left > 0) {
            assert.ok(++n <= 200, "the feature does not end");
            const { ret: free, last } = await spinAndCheck(`free spin ${n}`, { key: n % 3 === 0 });
            await assertShowsValue("#feature-total", last.totalWinGold, `free spin ${n}`);
            left = free.free;
        }
        assert.equal(await page.$eval("#message", (e) => e.dataset.code), "feature-over");
        assert.equal(await page.$eval("#bet", (e) => e.disabled), false, "the bet stays locked after the feature");
        await shot("feature-over");
    });

    it("replays a spin's images forwards and backwards, and the last feature", async () => {
        const longest = spins.reduce((a, b) => (b.images.length > a.images.length ? b : a));
        const images = longest.images;
        assert.ok(images.length > 1);
        const live = await boardOf();

        await openReplayPanel();
        await page.$eval("#replay-json", (e, json) => { e.value = json; }, text(longest.ret.spinList));
        await page.click("#replay-load");
        const position = () => page.$eval("#replay-pos", (e) => Number(e.dataset.index));
        for (let i = 0; i < images.length; i++) {
            if (i > 0) await page.click("#replay-next");
            assert.equal(await position(), i);
            await assertBoardIs(images[i], `replay forwards, step ${i + 1}`);
        }
        assert.ok(await page.$eval("#replay-next", (e) => e.disabled), "the replay goes past its last step");
        await shot("replay-end");
        for (let i = images.length - 2; i >= 0; i--) {
            await page.click("#replay-prev");
            assert.equal(await position(), i);
            await assertBoardIs(images[i], `replay backwards, step ${i + 1}`);
        }
        await page.click("#replay-end");
        await assertBoardIs(images.at(-1), "replay, jump to the end");
        await page.click("#replay-first");
        await assertBoardIs(images[0], "replay, jump to the start");
        await page.click("#replay-close");
        assert.deepEqual(await boardOf(), live, "closing the replay does not bring the game's board back");

        // The last feature, as getFreeInfo keeps it once the feature is over.
        const kept = await act(() => page.click("#replay-feature"), "/qorm/slot/getFreeInfo", slot.GetFreeInfoRet);
        await idle();
        const keptImages = imagesOf(kept);
        if (keptImages.length > 0) {
            assert.equal(Number(await page.$eval("#replay-pos", (e) => e.dataset.count)), keptImages.length);
            await assertBoardIs(keptImages[0], "the last feature's first kept image");
            await page.click("#replay-close");
        } else {
            assert.equal(await page.$eval("#message", (e) => e.dataset.code), "replay-empty");
            assert.deepEqual(await boardOf(), live);
        }
    });

    it("turns away replay text that is not a spin's images", async () => {
        const live = await boardOf();
        const cases = [
            { input: "not json", code: "replay-bad" },
            { input: '{"images":[]}', code: "replay-bad" },
            { input: '{"si":[{"cards":[[1,2,3]]}]}', code: "replay-bad" },
            { input: '{"si":[{"cards":"x"}]}', code: "replay-bad" },
            { input: '{"si":[]}', code: "replay-empty" },
            { input: "[]", code: "replay-empty" },
        ];
        for (const { input, code } of cases) {
            await page.$eval("#replay-json", (e, v) => { e.value = v; }, input);
            await page.click("#replay-load");
            assert.equal(await page.$eval("#message", (e) => e.dataset.code), code, `input ${input}`);
            assert.deepEqual(await boardOf(), live, `input ${input} changed the board`);
        }
    });

    it("says so when the money does not cover a spin or a purchase", async () => {
        const balance = (await valueOf("#balance")).value;
        const bet = await page.$eval("#bet", (e) => e.value);
        // A bet no wallet covers, offered the way the page offers its bets.
        const huge = String(balance * 10);
        await page.$eval("#bet", (e, v) => {
            e.add(new Option(v, v));
            e.value = v;
            e.dispatchEvent(new Event("change"));
        }, huge);

        const ret = await act(() => page.click("#spin"), "/qorm/slot/spin", slot.SpinRet);
        await idle();
        assert.equal(ret.err, "server.bz");
        assert.equal(await page.$eval("#message", (e) => e.dataset.code), "no-money");
        await assertShowsValue("#balance", balance, "after a refused spin");

        await page.click("#buy");
        await page.waitForSelector("#confirm[open]");
        const buyRet = await act(() => page.click("#confirm-yes"), "/qorm/slot/buyFree", slot.BuyFreeRet);
        await idle();
        assert.equal(num(buyRet.count), 0, "the server sold a feature nobody can pay");
        assert.equal(await page.$eval("#message", (e) => e.dataset.code), "no-money");
        await assertShowsValue("#balance", balance, "after a refused purchase");
        await shot("no-money");

        await page.$eval("#bet", (e, v) => {
            e.remove(e.selectedIndex);
            e.value = v;
            e.dispatchEvent(new Event("change"));
        }, bet);
    });

    it("refuses a bet the server does not take and lets the player spin on", async () => {
        const uid = await page.$eval("#uid", (e) => e.textContent);
        const balance = (await valueOf("#balance")).value;
        // Bets the server refuses for themselves ("server.bhf"): not above 0, not a number, or
        // nothing once rounded to the nine decimals money is kept to.
        const refused = ["0", "-2", "NaN", "1e-12"];
        const bet = await chooseBet(refused[0]);
        for (const value of refused) {
            await chooseBet(value);
            const ret = await act(() => page.click("#spin"), "/qorm/slot/spin", slot.SpinRet);
            await idle();
            assert.equal(ret.err, "server.bhf", `bet ${value}`);
            assert.equal(await messageCode(), "bet-refused", `bet ${value}`);
            assert.match(await page.$eval("#message", (e) => e.textContent), /^Bet refused/, `bet ${value}`);
            await assertStillLoggedIn(uid, `bet ${value}`);
            await assertShowsValue("#balance", balance, `bet ${value}`);
        }
        await shot("bet-refused");
        await restoreBet(bet, refused);
        await spinAndCheck("spin after the refused bets");
        assert.notEqual(await messageCode(), "bet-refused", "the refusal stays on show after a spin");
    });

    it("keeps the player through a store that fails, and plays on once it is back", async () => {
        const uid = await page.$eval("#uid", (e) => e.textContent);
        const spinRoute = "/qorm/slot/spin";
        const buyRoute = "/qorm/slot/buyFree";
        // How a failing store shows: a spin's "server.busy", and the empty reply of a purchase or
        // of getInfo (after which the page asks the server, by a spin it must refuse, whether the
        // session holds: "server.busy" while the store still fails, "server.bhf" once it is back).
        const cases = [
            { what: "a spin", answers: { [spinRoute]: [busySpin] }, action: () => page.click("#spin") },
            {
                what: "a purchase",
                answers: { [buyRoute]: [emptyReply], [spinRoute]: [busySpin] },
                action: buyConfirmed,
            },
            { what: "a purchase, the store back", answers: { [buyRoute]: [emptyReply] }, action: buyConfirmed },
            {
                what: "a reload",
                answers: { "/qorm/slot/getInfo": [emptyReply], [spinRoute]: [busySpin] },
                // The page keeps its session and asks for it again until the server answers.
                action: () => reload(() => page.waitForSelector('#message[data-code="server-busy"]')),
                resumes: true,
            },
        ];
        for (const c of cases) {
            while ((await freeLeft()) > 0) await spinAndCheck(`free spin before ${c.what}`);
            const balance = (await valueOf("#balance")).value;
            await withAnswers(c.answers, async () => {
                await c.action();
                await idle();
            });
            assert.equal(await messageCode(), c.resumes ? "" : "server-busy", c.what);
            await assertStillLoggedIn(uid, c.what);
            await assertShowsValue("#balance", balance, c.what);
            const kept = await askServer("/qorm/slot/getInfo", slot.GetInfoReq, {}, slot.GetInfoRet);
            assert.equal(kept.balance, balance, `${c.what}: the server's balance moved`);
            await shot(`store-fails-${c.what.replaceAll(/\W+/g, "-")}`);
            await spinAndCheck(`spin after ${c.what} the store failed`);
        }
    });

    it("shows money to the cent, with the full amount on hover", async () => {
        const cases = [
            { amount: 100000, text: "100000.00", title: "100000.00" },
            { amount: 1234567.891234567, text: "1234567.89", title: "1234567.891234567" },
            { amount: 2.675, text: "2.68", title: "2.675" },
            { amount: 1.005, text: "1.01", title: "1.005" },
            { amount: 0.004999999, text: "0.00", title: "0.004999999" },
            { amount: 0.1, text: "0.10", title: "0.10" },
        ];
        const shown = (selector) => page.$eval(selector, (e) => ({ text: e.textContent, title: e.title }));

        // Wins: a replay of images that carry the amounts.
        const { cards, mul } = lastOf(spins.at(-1).images);
        const images = cases.map(({ amount }) => ({ cards, mul, winGold: amount, tumbleWinGold: amount }));
        await openReplayPanel();
        await page.$eval("#replay-json", (e, json) => { e.value = json; }, JSON.stringify({ si: images }));
        await page.click("#replay-load");
        for (const [i, { amount, text: t, title }] of cases.entries()) {
            if (i > 0) await page.click("#replay-next");
            for (const selector of ["#step-win", "#spin-win"]) {
                assert.deepEqual(await shown(selector), { text: t, title }, `${selector} for ${amount}`);
                assert.equal((await valueOf(selector)).value, amount);
            }
            if (i === 1) await shot("money-win");
        }
        await page.click("#replay-close");

        // The balance, the bet and the feature's price: a getInfo reply (the server's own, but for
        // the amounts) when the page loads.
        const real = await askServer("/qorm/slot/getInfo", slot.GetInfoReq, {}, slot.GetInfoRet);
        for (const { amount, text: t, title } of cases) {
            const made = slot.GetInfoRet.decode(slot.GetInfoRet.encode(real).finish());
            made.balance = amount;
            made.bet = amount;
            await withAnswers({ "/qorm/slot/getInfo": [slot.GetInfoRet.encode(made).finish()] }, () => reload());
            assert.deepEqual(await shown("#balance"), { text: t, title }, `balance ${amount}`);
            const bet = await page.$eval("#bet", (e) => {
                const chosen = e.selectedOptions[0];
                return { text: chosen.textContent, title: chosen.title, selectTitle: e.title };
            });
            assert.deepEqual(bet, { text: t, title, selectTitle: title }, `bet ${amount}`);
            const buy = await page.$eval("#buy", (e) => ({ text: e.textContent, title: e.title, price: e.dataset.price }));
            const price = buy.text.split("Buy feature · ")[1] ?? buy.text;
            assertCents(price, buy.title, Number(buy.price), `the feature's price at bet ${amount}`);
            if (amount === 1234567.891234567) await shot("money-balance");
        }
        const offered = await page.$$eval("#bet option", (os) => os.map((o) => [o.textContent, o.title, o.value]));
        for (const [shownBet, title, value] of offered) assertCents(shownBet, title, Number(value), "a bet offered");

        await reload();
        await assertShowsValue("#balance", real.balance, "loaded again from the server");
        assert.equal(Number(await page.$eval("#bet", (e) => e.value)), real.bet);
        await spinAndCheck("spin after the made-up amounts");
    });

    it("asks for a new login when the server no longer knows the player", async () => {
        // Each way the page can learn it: a spin refused with "server.dlgq"; the empty reply of a
        // purchase or of getInfo on a reload, after which the page's own check finds the same.
        const ways = [
            { what: "spin", action: () => page.click("#spin") },
            { what: "purchase", action: buyConfirmed },
            { what: "reload", action: () => reload() },
        ];
        for (const { what, action } of ways) {
            while ((await freeLeft()) > 0) await spinAndCheck(`free spin before the ${what}`);
            await server.restart(); // a new process forgets every player
            const replies = [];
            const onResponse = (r) => {
                if (isPost("/qorm/slot/spin")(r)) replies.push(r.buffer().then((b) => slot.SpinRet.decode(b)));
            };
            page.on("response", onResponse);
            try {
                await action();
                await idle();
            } finally {
                page.off("response", onResponse);
            }
            const rets = await Promise.all(replies);
            assert.deepEqual(rets.map((r) => r.err), ["server.dlgq"], what);
            assert.equal(await messageCode(), "logged-out", what);
            assert.ok(await page.$eval("#spin", (e) => e.disabled), `${what}: spinning is still offered`);
            assert.equal(await page.$eval("#login", (e) => e.hidden), false, `${what}: no way to log in again`);
            assert.equal(await savedSession(), null, `${what}: the ended session is still kept`);
            await shot(`logged-out-${what}`);

            const infoReply = page.waitForResponse(isPost("/qorm/slot/getInfo"));
            const auth = await act(() => page.click("#login"), "/auth/auth", auth2.AuthRet);
            const fresh = slot.GetInfoRet.decode(await (await infoReply).buffer());
            await idle();
            assert.equal(await page.$eval("#uid", (e) => e.textContent), auth.user.uid);
            await assertShowsValue("#balance", fresh.balance, `${what}: after logging in again`);
            await spinAndCheck(`${what}: spin after logging in again`);
        }
    });

    it("sends heartbeats with the session, to the server named by ?server=", async () => {
        // Loaded from another origin (localhost), talking to 127.0.0.1 across CORS.
        const other = await browser.newPage();
        watch(other);
        try {
            await other.goto(`http://localhost:${server.port}/play/?server=${encodeURIComponent(server.origin)}&heart=200&fast=1`);
            await idle(other);
            const auth = await act(() => other.click("#login"), "/auth/auth", auth2.AuthRet, other);
            for (let beat = 1; beat <= 2; beat++) {
                const res = await other.waitForResponse(isPost("/qorm/slot/heart"), { timeout: 10_000 });
                assert.equal(new URL(res.url()).origin, server.origin);
                const headers = res.request().headers();
                assert.equal(headers.uid, auth.user.uid, `heartbeat ${beat} without the uid`);
                assert.equal(headers.token, auth.token, `heartbeat ${beat} without the token`);
                assert.equal(headers.gt, "QORM");
                slot.HeartRet.decode(await res.buffer());
            }
            await idle(other);
            await shot("heartbeat", other);
        } finally {
            await other.close();
        }
    });

    it("lists a player's rounds newest first, a page at a time, and replays one from its record", async () => {
        // A new player (the tab's session forgotten, as in a new tab), so that the test has seen
        // every one of its rounds; the page in a time zone 5:45 off UTC, to show local time.
        await page.evaluate(() => sessionStorage.clear());
        await reload();
        await act(() => page.click("#login"), "/auth/auth", auth2.AuthRet);
        await idle();
        await page.emulateTimezone("Asia/Kathmandu");
        const localTime = new Intl.DateTimeFormat("sv-SE", {
            timeZone: "Asia/Kathmandu", hourCycle: "h23",
            year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit",
        });
        const bet = Number(await page.$eval("#bet", (e) => e.value));
        const price = Number(await page.$eval("#buy", (e) => e.dataset.price));
        const played = []; // oldest first: what each round paid, the balance before and after, its images
        let balance = (await valueOf("#balance")).value;
        let bought = false;
        const record = (entry) => {
            played.push({ before: balance, ...entry });
            balance = entry.balance;
        };
        const play = async (what) => {
            const free = (await freeLeft()) > 0;
            const { ret, images } = await spinAndCheck(what);
            const kind = free ? (bought ? "buy-free" : "free") : "spin";
            record({ order: ret.OrderID, kind, paid: free ? 0 : bet, balance: ret.balance, images });
        };

        const rows = () => page.$$eval("#history-list tr", (trs) => trs.map((tr) => {
            const amount = (cls) => {
                const c = tr.querySelector(`.${cls}`);
                return { value: Number(c.dataset.value), text: c.textContent, title: c.title };
            };
            return {
                order: tr.dataset.order, kind: tr.dataset.kind, time: Number(tr.dataset.time),
                timeText: tr.querySelector(".h-time").textContent, replay: tr.querySelector(".h-replay") !== null,
                bet: amount("h-bet"), paid: amount("h-paid"), win: amount("h-win"), balance: amount("h-balance"),
            };
        }));
        // The list is every round played, newest first, as the server recorded them: the order ids
        // and balances of the replies, the bet, what each round paid, and as its win what it added
        // to the balance beyond that.
        const assertListsPlayed = async (what) => {
            const shown = await rows();
            const kept = await askServer("/qorm/slot/history", history.HistoryReq, { limit: 100 }, history.HistoryRet);
            assert.equal(kept.err, "");
            const want = [...played].reverse();
            assert.deepEqual(shown.map((r) => r.order), kept.rounds.map((r) => r.record.OrderID), `${what}: not the server's rounds`);
            assert.deepEqual(shown.map((r) => r.kind), want.map((p) => p.kind), `${what}: not the rounds played`);
            shown.forEach((row, i) => {
                const p = want[i];
                const at = `${what}, row ${i + 1} (${p.kind})`;
                if (p.order) assert.equal(row.order, p.order, at);
                assert.equal(row.replay, p.kind !== "purchase", `${at}: replay offered or not`);
                assert.equal(row.time, num(kept.rounds[i].time), at);
                assert.equal(row.timeText, localTime.format(row.time), `${at}: not the local time`);
                if (i > 0) assert.ok(row.time <= shown[i - 1].time, `${at}: newer than the row above`);
                const win = kept.rounds[i].record.Win;
                assert.ok(Math.abs(p.balance - p.before + p.paid - win) < 1e-6, `${at}: a win of ${win} is not what the round added`);
                for (const [field, amount] of [["bet", bet], ["paid", p.paid], ["win", win], ["balance", p.balance]]) {
                    assert.equal(row[field].value, amount, `${at}: ${field}`);
                    assertCents(row[field].text, row[field].title, amount, `${at}: ${field}`);
                }
            });
        };

        // Three spins, then the list as the panel opens.
        for (let i = 1; i <= 3; i++) await play(`history spin ${i}`);
        while ((await freeLeft()) > 0) await play("history: free spin before buying");
        await act(() => page.click("#history-toggle"), "/qorm/slot/history", history.HistoryRet);
        await idle();
        await assertListsPlayed("opened");

        // A bought feature played out with the panel open: the purchase, the spin that pays for
        // it and its free spins, the list brought up to date after each. It shows ten rounds, then
        // ten more for each "Older rounds".
        await page.click("#buy");
        await page.waitForSelector("#confirm[open]");
        const ret = await act(() => page.click("#confirm-yes"), "/qorm/slot/spin", slot.SpinRet);
        await idle();
        assert.equal(ret.err, "");
        record({ order: "", kind: "purchase", paid: 0, balance });
        record({ order: ret.OrderID, kind: "buy-spin", paid: price, balance: ret.balance, images: imagesOf(ret) });
        bought = true;
        while ((await freeLeft()) > 0) await play("history: bought free spin");
        assert.ok(played.length > 10, "too few rounds for a second page");
        assert.deepEqual((await rows()).map((r) => r.order), [...played].reverse().slice(0, 10).map((p) => p.order),
            "the list was not brought up to date, ten rounds at a time");
        for (let pages = 1; !(await page.$eval("#history-more", (e) => e.hidden)); pages++) {
            assert.ok(pages < 10, "more pages of rounds than were played");
            await act(() => page.click("#history-more"), "/qorm/slot/history", history.HistoryRet);
            await idle();
        }
        await assertListsPlayed("after the feature");
        await page.$eval('#history-list tr[data-kind="purchase"]', (e) => e.scrollIntoView({ block: "center" }));
        await shot("history");

        // The round of the most images, replayed from its record to its last image.
        const round = played.filter((p) => p.images).reduce((a, b) => (b.images.length > a.images.length ? b : a));
        // (Its button is off while the page works: a page slowed down by a loaded machine may be.)
        await idle();
        await page.waitForSelector(`#history-list tr[data-order="${round.order}"] .h-replay:not([disabled])`);
        await page.click(`#history-list tr[data-order="${round.order}"] .h-replay`);
        // (The replay is set up by the click's handler, which may run after the click returns.)
        await page.waitForFunction((n) => Number(document.querySelector("#replay-pos").dataset.count) === n,
            { timeout: 10_000 }, round.images.length).catch(() => {});
        assert.equal(Number(await page.$eval("#replay-pos", (e) => e.dataset.count)), round.images.length);
        assert.ok(await page.$eval(`#history-list tr[data-order="${round.order}"]`, (e) => e.classList.contains("replayed")));
        await assertBoardIs(round.images[0], "history replay, first step");
        for (let i = 1; i < round.images.length; i++) await page.click("#replay-next");
        assert.ok(await page.$eval("#replay-next", (e) => e.disabled), "the replay goes past its last step");
        await assertBoardIs(lastOf(round.images), "history replay, last step");
        await shot("history-replay");

        await page.click("#replay-close");
        await page.click("#history-toggle");
        await page.emulateTimezone();
    });

    it("logs in as an operator's player named in the page's address, and spins on its wallet", async () => {
        // The reference operator, with one player, and a server that knows it.
        const simPort = await freePort();
        const sim = spawn(simBin, ["--listen", `127.0.0.1:${simPort}`, "--player", "alice:alice-token:250.40"], {
            env: { ...process.env, QORM_WALLET_SECRET: "web-test-secret" },
            stdio: "ignore",
        });
        const extra = ["  Operators:", "    - Name: acme", `      WalletUrl: http://127.0.0.1:${simPort}/wallet`,
            "      Secret: web-test-secret", ""].join("\n");
        const opServer = new QormServer({ binary: serverBin, sourceDir: repo, webDir, extra });
        const p = await browser.newPage();
        try {
            for (let i = 0; ; i++) {
                const up = await fetch(`http://127.0.0.1:${simPort}/ledger`).then((r) => r.ok, () => false);
                if (up) break;
                assert.ok(i < 200, "qorm-wallet-sim did not start");
                await new Promise((resolve) => setTimeout(resolve, 50));
            }
            await opServer.start();
            watch(p);
            await p.setViewport({ width: 1120, height: 860 });
            await p.goto(`${opServer.origin}/play/?fast=1&heart=3600000&ops=acme&opstoken=alice-token`);
            await idle(p);
            const auth = await act(() => p.click("#login"), "/auth/auth", auth2.AuthRet, p);
            await idle(p);
            assert.ok(auth.user.uid, "the operator's player was not logged in");
            const shown = await valueOf("#balance", p);
            assert.equal(shown.value, 250.4, "the balance is not the operator's");
            const ret = await act(() => p.click("#spin"), "/qorm/slot/spin", slot.SpinRet, p);
            await idle(p);
            assert.equal(ret.err, "", "the operator's player could not spin");
            assert.equal((await valueOf("#balance", p)).value, ret.balance);
            const ledger = await (await fetch(`http://127.0.0.1:${simPort}/ledger`)).json();
            const bets = ledger.transactions.filter((t) => t.kind === "bet" && t.round === ret.OrderID);
            assert.equal(bets.length, 1, "the spin's bet is not in the operator's ledger");
            assert.equal(ledger.players[0].balance, ret.balance.toFixed(2));
            await shot("operator-player", p);
        } finally {
            await p.close();
            await opServer.remove();
            sim.kill("SIGTERM");
        }
    });

    it("left no error in the page's console", () => {
        assert.deepEqual(problems, []);
    });
});
