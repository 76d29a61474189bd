// The browser client: log in, bet, spin (each tumble step in turn), buy the feature, auto-play,
// heartbeat, replay a spin's images, and list the player's recent rounds (each one replayable).
//
// While the page works (a request in flight, an animation, an auto-play run) document.body carries
// data-busy="1"; it is "0" whenever the page waits for the player.
import { Api, TransportError, serverBase } from "./api.js";
import { Board } from "./board.js";
import {
    ImagesError, betChoices, fullMoney, localTime, money, nine, parseImages, roundKind, winKeys, zeroGrid,
} from "./game.js";
import "./style.css";

const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);

const HEARTBEAT_MS = Math.max(100, Number(params.get("heart")) || 60_000);
// Pauses of one tumble step, in milliseconds: board shown, clusters marked, clusters removed.
const PACE = { show: 260, mark: 420, remove: 220 };
// Pauses before the saved session is asked for again while the server is busy, in milliseconds;
// the last one repeats.
const RESUME_RETRY_MS = [1000, 2000, 5000, 10_000];
// Rounds the history shows at a time; "Older rounds" adds as many again.
const HISTORY_PAGE = 10;

const el = {
    body: document.body,
    balance: $("balance"), uid: $("uid"), login: $("login"), message: $("message"),
    bet: $("bet"), spin: $("spin"), buy: $("buy"), fast: $("fast"),
    autoCount: $("auto-count"), auto: $("auto"), autoLeft: $("auto-left"),
    stepWin: $("step-win"), spinWin: $("spin-win"), freeLeft: $("free-left"), featureTotal: $("feature-total"),
    replay: $("replay"), replayJson: $("replay-json"), replayPos: $("replay-pos"), replayInfo: $("replay-info"),
    replayBanner: $("replay-banner"),
    historyToggle: $("history-toggle"), history: $("history"), historyList: $("history-list"),
    historyStatus: $("history-status"), historyMore: $("history-more"),
    confirm: $("confirm"), confirmText: $("confirm-text"), confirmPrice: $("confirm-price"),
};

const board = new Board($("board"));

const state = {
    api: null,
    loggedIn: false,
    balance: 0,
    buyBonus: 100,
    freeLeft: 0,
    featureTotal: 0,
    carriedMul: zeroGrid(), // the multipliers the next spin starts from
    live: null,             // { cards, mul } of the board between spins
    lastSpinJson: "",
    serial: 0,
    busy: 0,
    timeline: null,         // the animation running, if any
    auto: null,             // { stop } while auto-play runs
    replay: null,           // { images, index, order } while a replay is on show (order: a round's id)
    history: { rounds: [], more: false, serial: 0 }, // the rounds listed, newest first
    heartTimer: 0,
};

// ---- small view helpers -------------------------------------------------------------------

// An amount: to the cent on show, in full in the title and exactly in data-value.
function setMoney(node, v) {
    node.dataset.value = String(v);
    node.textContent = money(v);
    node.title = fullMoney(v);
}

function setCount(node, n) {
    node.dataset.value = String(n);
    node.textContent = String(n);
}

function say(text, kind = "info", code = "") {
    el.message.textContent = text;
    el.message.dataset.kind = text ? kind : "";
    el.message.dataset.code = code;
}

function currentBet() {
    return Number(el.bet.value);
}

function sayBusy(text = "The server is busy. Try again.") {
    say(text, "error", "server-busy");
}

function busy(delta) {
    state.busy += delta;
    el.body.dataset.busy = state.busy > 0 ? "1" : "0";
    refreshControls();
}

function refreshControls() {
    const on = state.loggedIn;
    const inFeature = state.freeLeft > 0;
    const animating = state.timeline !== null;
    const working = state.busy > 0;
    el.login.hidden = on;
    el.login.disabled = working;
    el.bet.disabled = !on || working || inFeature;
    el.bet.title = on ? fullMoney(currentBet()) : "";
    el.spin.disabled = !on || (working && !animating);
    el.spin.textContent = animating ? "Skip" : inFeature ? `Free spin (${state.freeLeft} left)` : "Spin";
    const price = nine(currentBet() * state.buyBonus);
    el.buy.dataset.price = on ? String(price) : "";
    el.buy.textContent = on ? `Buy feature · ${money(price)}` : "Buy feature";
    el.buy.title = on ? fullMoney(price) : "";
    el.buy.disabled = !on || working || inFeature;
    el.auto.disabled = !on || (working && !state.auto) || inFeature;
    el.auto.textContent = state.auto ? "Stop" : "Auto-play";
    for (const id of ["replay-load", "replay-last", "replay-feature"]) $(id).disabled = working;
    $("replay-last").disabled ||= !state.lastSpinJson;
    $("replay-feature").disabled ||= !on;
    const r = state.replay;
    $("replay-first").disabled = $("replay-prev").disabled = !r || r.index === 0;
    $("replay-next").disabled = $("replay-end").disabled = !r || r.index >= r.images.length - 1;
    $("replay-close").disabled = !r;
    el.historyToggle.disabled = !on;
    el.historyMore.hidden = !state.history.more;
    el.historyMore.disabled = working;
    for (const b of el.historyList.querySelectorAll(".h-replay")) b.disabled = working;
}

function showWallet() {
    setMoney(el.balance, state.balance);
    setCount(el.freeLeft, state.freeLeft);
    setMoney(el.featureTotal, state.featureTotal);
}

// ---- animation ------------------------------------------------------------------------------

// Pauses that a skip cuts short: once skipped, every pause of the timeline returns at once.
class Timeline {
    constructor(fast) {
        this.fast = fast;
        this.skipped = false;
        this.waiting = new Set();
    }

    pause(ms) {
        if (this.skipped) return Promise.resolve();
        return new Promise((resolve) => {
            const done = () => {
                clearTimeout(timer);
                this.waiting.delete(done);
                resolve();
            };
            const timer = setTimeout(done, this.fast ? 0 : ms);
            this.waiting.add(done);
        });
    }

    skip() {
        this.skipped = true;
        for (const done of [...this.waiting]) done();
    }
}

function lastImage(images) {
    for (let i = images.length - 1; i >= 0; i--) if (images[i]) return images[i];
    return null;
}

// Shows the images of one spin step by step: the board with the multipliers it starts from, the
// paying clusters marked while the multipliers under them rise, the clusters removed, and the next
// image's board dropping in. A skip jumps to the last image. The board's data-phase tells which
// of these is on show ("show", "mark", "remove", then "final").
async function playImages(images, startMul, timeline) {
    const serial = ++state.serial;
    let mul = startMul;
    let spinWin = 0;
    let lastIndex = -1;
    for (let i = 0; i < images.length && !timeline.skipped; i++) {
        const image = images[i];
        if (!image) continue;
        board.show(image.cards, mul, `${serial}:${i}`, { drop: i > 0 });
        board.phase("show");
        setMoney(el.stepWin, 0);
        lastIndex = i;
        await timeline.pause(PACE.show);
        const wins = winKeys(image);
        mul = image.mul || mul;
        spinWin = image.tumbleWinGold || 0;
        if (wins.size > 0 && !timeline.skipped) {
            board.mark(wins);
            board.setMul(mul);
            board.phase("mark");
            setMoney(el.stepWin, image.winGold || 0);
            setMoney(el.spinWin, spinWin);
            await timeline.pause(PACE.mark);
            if (i < images.length - 1 && !timeline.skipped) {
                board.remove(wins);
                board.phase("remove");
                await timeline.pause(PACE.remove);
            }
        }
    }
    const last = lastImage(images);
    if (!last) return;
    const index = images.lastIndexOf(last);
    if (index !== lastIndex) board.show(last.cards, last.mul || mul, `${serial}:${index}`);
    board.setMul(last.mul || mul);
    board.mark(winKeys(last));
    if (last.freeGold > 0 || last.gainedFreeSpins > 0 || last.wonFreeSpins) board.markScatters();
    setMoney(el.stepWin, last.winGold || 0);
    setMoney(el.spinWin, last.tumbleWinGold || 0);
    board.phase("final");
}

// ---- session --------------------------------------------------------------------------------

function sessionKey() {
    return `qorm-session:${state.api.base}`;
}

function applyInfo(info) {
    state.loggedIn = true;
    state.balance = info.balance;
    state.buyBonus = info.buyBonus > 0 ? info.buyBonus : 100;
    state.freeLeft = Number(info.freeSpCount) || 0;
    state.featureTotal = 0;
    state.carriedMul = zeroGrid();
    try {
        const data = info.customData ? JSON.parse(info.customData) : null;
        if (data && state.freeLeft > 0) {
            state.featureTotal = Number(data.Tw) || 0;
            if (Array.isArray(data.boardMul)) state.carriedMul = data.boardMul;
        }
    } catch {
        // The carried state is the server's own; the page only borrows the feature total from it.
    }
    const bets = betChoices(info.betInfo, info.currency, info.bet);
    el.bet.replaceChildren(...bets.map((b) => {
        const option = new Option(money(b), String(b));
        option.title = fullMoney(b);
        return option;
    }));
    el.bet.value = String(info.bet > 0 ? info.bet : bets[0]);
    el.uid.textContent = state.api.session.uid;
    showWallet();
    startHeartbeat();
    clearHistory();
    if (historyOpen()) loadHistory();
}

function loggedOut(text) {
    state.loggedIn = false;
    state.api.session = null;
    sessionStorage.removeItem(sessionKey());
    stopHeartbeat();
    el.uid.textContent = "–";
    clearHistory();
    if (state.auto) state.auto.stop = true;
    say(text, "error", "logged-out");
}

async function login() {
    if (state.busy > 0) return;
    busy(+1);
    try {
        // ?ops=acme&opstoken=… in the page's address: log in as that operator's player.
        const session = await state.api.login({ ops: params.get("ops"), opstoken: params.get("opstoken") });
        sessionStorage.setItem(sessionKey(), JSON.stringify(session));
        const info = await state.api.getInfo();
        if (!info) throw new TransportError("the server did not recognise the new player");
        applyInfo(info);
        say(`Welcome, player ${session.uid}.`, "info", "logged-in");
    } catch (err) {
        state.api.session = null;
        say(`Login failed: ${err.message}`, "error", "login-failed");
    } finally {
        busy(-1);
    }
}

// Picks up the session saved by this tab, if any. While the server is busy (its store fails) the
// session is kept and asked for again after a pause; only a session the server no longer knows
// is dropped.
async function resume() {
    const saved = sessionStorage.getItem(sessionKey());
    if (!saved) return;
    for (let attempt = 0; ; attempt++) {
        try {
            state.api.session = JSON.parse(saved);
            const info = await state.api.getInfo();
            if (info) {
                applyInfo(info);
                if (attempt > 0) say("");
                return;
            }
            if (await state.api.sessionGone()) {
                loggedOut("Your session has ended. Log in again.");
                return;
            }
        } catch (err) {
            state.api.session = null;
            say(`Cannot reach the server: ${err.message}`, "error", "transport");
            return;
        }
        sayBusy("The server is busy. Trying again…");
        const pause = RESUME_RETRY_MS[Math.min(attempt, RESUME_RETRY_MS.length - 1)];
        await new Promise((resolve) => setTimeout(resolve, pause));
    }
}

function startHeartbeat() {
    stopHeartbeat();
    state.heartTimer = setInterval(async () => {
        if (!state.loggedIn) return;
        try {
            await state.api.heart();
        } catch (err) {
            say(`Connection trouble: ${err.message}`, "error", "transport");
        }
    }, HEARTBEAT_MS);
}

function stopHeartbeat() {
    clearInterval(state.heartTimer);
    state.heartTimer = 0;
}

// ---- spinning -------------------------------------------------------------------------------

// A refused spin changed nothing. Only "server.dlgq" means the session is gone; after any other
// refusal the player stays and can spin again.
function refusal(err, bet, cost) {
    switch (err) {
    case "server.bz":
        say(`Not enough money: this spin costs ${money(cost)} and the balance is ${money(state.balance)}.`,
            "error", "no-money");
        break;
    case "server.dlgq":
        loggedOut("Your session has ended. Log in again.");
        break;
    case "server.bhf":
        say(Number.isFinite(bet) ? `Bet refused: the server does not take a bet of ${money(bet)}.`
            : "Bet refused.", "error", "bet-refused");
        break;
    case "server.busy":
        sayBusy();
        break;
    default:
        say(`The server refused the spin (${err}).`, "error", "refused");
    }
}

// One spin at the bet on show (a free spin while a feature runs). Returns what came of it.
async function spinOnce({ buying = false } = {}) {
    const free = state.freeLeft > 0;
    const bet = currentBet();
    const cost = buying ? nine(bet * state.buyBonus) : free ? 0 : bet;
    closeReplay();
    say("");
    let ret;
    try {
        ret = await state.api.spin(bet);
    } catch (err) {
        say(err.message, "error", "transport");
        return { ok: false };
    }
    if (ret.err) {
        refusal(ret.err, bet, cost);
        return { ok: false };
    }
    if (!ret.spinList || ret.spinList.length === 0) {
        say("The server could not play the spin.", "error", "bad-reply");
        return { ok: false };
    }
    let images;
    try {
        images = parseImages(ret.spinList);
    } catch (err) {
        say(`The server sent a spin that cannot be shown: ${err.message}`, "error", "bad-reply");
        return { ok: false };
    }
    const last = lastImage(images);
    if (!last) {
        say("The server could not play the spin.", "error", "bad-reply");
        return { ok: false };
    }

    setMoney(el.balance, nine(state.balance - cost));
    setMoney(el.spinWin, 0);
    state.timeline = new Timeline(el.fast.checked);
    refreshControls();
    try {
        await playImages(images, state.carriedMul, state.timeline);
    } finally {
        state.timeline = null;
        refreshControls();
    }

    const startedFeature = !free && ret.free > 0;
    state.balance = ret.balance;
    state.freeLeft = ret.free;
    state.lastSpinJson = new TextDecoder().decode(ret.spinList);
    state.live = { cards: last.cards, mul: last.mul || zeroGrid() };
    if (startedFeature) {
        state.featureTotal = last.totalWinGold || 0;
        state.carriedMul = zeroGrid();
        say(`Feature! ${ret.free} free spins.`, "info", "feature-won");
    } else if (free) {
        state.featureTotal = last.totalWinGold || 0;
        state.carriedMul = last.mul || state.carriedMul;
        if (ret.free === 0) say(`Feature over: ${money(state.featureTotal)} won.`, "info", "feature-over");
    } else {
        state.carriedMul = zeroGrid();
        if (buying) say("The feature did not start this time.", "info", "feature-missed");
    }
    showWallet();
    if (historyOpen()) loadHistory();
    return { ok: true, startedFeature };
}

async function spin() {
    if (state.timeline) {
        state.timeline.skip();
        return;
    }
    if (!state.loggedIn || state.busy > 0) return;
    busy(+1);
    try {
        await spinOnce();
    } finally {
        busy(-1);
    }
}

async function autoPlay() {
    if (state.auto) {
        state.auto.stop = true;
        return;
    }
    if (!state.loggedIn || state.busy > 0 || state.freeLeft > 0) return;
    const total = Math.min(1000, Math.max(1, Math.floor(Number(el.autoCount.value)) || 1));
    state.auto = { stop: false };
    busy(+1);
    try {
        for (let i = 0; i < total && !state.auto.stop; i++) {
            el.autoLeft.textContent = `${total - i} left`;
            const r = await spinOnce();
            if (!r.ok || r.startedFeature) break;
        }
    } finally {
        state.auto = null;
        el.autoLeft.textContent = "";
        busy(-1);
    }
}

function askConfirm(text, price) {
    el.confirmText.textContent = text;
    setMoney(el.confirmPrice, price);
    el.confirm.returnValue = "";
    el.confirm.showModal();
    return new Promise((resolve) => {
        el.confirm.addEventListener("close", () => resolve(el.confirm.returnValue === "yes"), { once: true });
    });
}

async function buy() {
    if (!state.loggedIn || state.busy > 0 || state.freeLeft > 0) return;
    const bet = currentBet();
    const price = nine(bet * state.buyBonus);
    const yes = await askConfirm(`Buy the free-spin feature at bet ${money(bet)}?`, price);
    if (!yes || state.busy > 0) return;
    busy(+1);
    try {
        const ret = await state.api.buyFree(bet, state.buyBonus);
        if (!(ret.buyBonus > 0)) {
            // Nothing was bought. The empty reply does not say whether the session is gone or the
            // store failed; the server is asked which.
            if (await state.api.sessionGone()) {
                loggedOut("The server refused the purchase: your session has ended. Log in again.");
            } else {
                sayBusy("The server is busy: nothing was bought. Try again.");
            }
        } else if (!(Number(ret.count) > 0)) {
            say(`Not enough money to buy the feature: it costs ${money(price)}.`, "error", "no-money");
        } else {
            // The purchase is paid by the spin that starts it. Both are rounds of the history; a
            // spin that went through has brought it up to date.
            const r = await spinOnce({ buying: true });
            if (!r.ok && historyOpen()) loadHistory();
        }
    } catch (err) {
        say(err.message, "error", "transport");
    } finally {
        busy(-1);
    }
}

// ---- replay ---------------------------------------------------------------------------------

function showReplayStep() {
    const { images, index } = state.replay;
    const image = images[index];
    el.replayPos.dataset.index = String(index);
    el.replayPos.dataset.count = String(images.length);
    el.replayPos.textContent = `Step ${index + 1} of ${images.length}`;
    if (!image) {
        el.replayInfo.textContent = "This step has no image.";
    } else {
        board.show(image.cards, image.mul || zeroGrid(), `replay:${index}`);
        board.phase("replay");
        board.mark(winKeys(image));
        if (image.freeGold > 0 || image.gainedFreeSpins > 0) board.markScatters();
        setMoney(el.stepWin, image.winGold || 0);
        setMoney(el.spinWin, image.tumbleWinGold || 0);
        el.replayInfo.textContent = [
            `step win ${money(image.winGold || 0)}`,
            `tumble win ${money(image.tumbleWinGold || 0)}`,
            `total ${money(image.totalWinGold || 0)}`,
            image.freeGold > 0 ? `scatter pay ${money(image.freeGold)}` : "",
            image.freeSpins > 0 ? `free spins ${image.freeSpins}` : "",
            image.maxWin ? "maximum win" : "",
        ].filter(Boolean).join(" · ");
    }
    refreshControls();
}

// The banner says what is replayed (`title`); `order` is the id of the history's round replayed, if any.
function openReplay(images, { title = "Replay", order = "" } = {}) {
    if (images.length === 0) {
        say("There are no images to replay.", "info", "replay-empty");
        return;
    }
    state.replay = { images, index: 0, order };
    el.replay.open = true;
    el.replayBanner.textContent = title;
    el.replayBanner.hidden = false;
    say("");
    markReplayedRound();
    showReplayStep();
}

function replayText(text, source) {
    try {
        openReplay(parseImages(text), source);
    } catch (err) {
        if (!(err instanceof ImagesError)) throw err;
        say(`Cannot replay that: ${err.message}.`, "error", "replay-bad");
    }
}

function replayMove(to) {
    if (!state.replay) return;
    const n = state.replay.images.length;
    state.replay.index = Math.min(n - 1, Math.max(0, to(state.replay.index, n)));
    showReplayStep();
}

function closeReplay() {
    if (!state.replay) return;
    state.replay = null;
    el.replayBanner.hidden = true;
    el.replayPos.dataset.index = el.replayPos.dataset.count = "";
    el.replayPos.textContent = "–";
    el.replayInfo.textContent = "";
    markReplayedRound();
    const live = state.live || idleBoard();
    board.show(live.cards, live.mul, "live");
    board.phase("final");
    refreshControls();
}

async function replayFeature() {
    if (!state.loggedIn || state.busy > 0) return;
    busy(+1);
    try {
        const ret = await state.api.getFreeInfo();
        if (!(ret.status > 0)) {
            say("No feature has been played yet.", "info", "replay-empty");
            return;
        }
        replayText(new TextDecoder().decode(ret.spinList));
    } catch (err) {
        say(err.message, "error", "transport");
    } finally {
        busy(-1);
    }
}

// ---- history --------------------------------------------------------------------------------

// The player's rounds as the server recorded them, newest first, a page at a time. The list is
// loaded when the panel opens and again after every spin or purchase while it is open; each round
// but a purchase replays from its record's images, as pasted images do.

function historyOpen() {
    return !el.history.hidden;
}

function historyStatus(text, code = "") {
    el.historyStatus.textContent = text;
    el.historyStatus.dataset.code = code;
}

function clearHistory() {
    state.history.rounds = [];
    state.history.more = false;
    state.history.serial++; // a load under way is for another player
    showHistory();
    historyStatus("");
}

const KIND_LABEL = {
    spin: "Spin",
    free: "Free spin",
    "buy-spin": "Bought feature",
    "buy-free": "Free spin (bought)",
    purchase: "Purchase",
};

function historyRow(round) {
    const record = round.record;
    const kind = roundKind(record);
    const time = Number(round.time);
    const row = document.createElement("tr");
    row.dataset.order = record.OrderID;
    row.dataset.kind = kind;
    row.dataset.time = String(time);
    const cell = (cls, ...content) => {
        const td = document.createElement("td");
        td.className = cls;
        td.append(...content);
        return td;
    };
    const amount = (cls, v) => {
        const td = cell(cls);
        setMoney(td, v);
        return td;
    };
    const when = document.createElement("time");
    when.dateTime = new Date(time).toISOString();
    when.textContent = localTime(time);
    const replay = cell("h-action");
    if (kind === "purchase") {
        replay.textContent = "–"; // nothing was played: the spin after it paid and started the feature
        replay.title = "A purchase has nothing to replay";
    } else {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "h-replay";
        button.textContent = "Replay";
        button.setAttribute("aria-label", `Replay the round of ${localTime(time)}`);
        replay.append(button);
    }
    row.append(
        cell("h-time", when),
        cell("h-kind", KIND_LABEL[kind]),
        amount("h-bet", record.Bet),
        amount("h-paid", record.InBet),
        amount("h-win", record.Win),
        amount("h-balance", record.Balance),
        replay,
    );
    return row;
}

function showHistory() {
    el.historyList.replaceChildren(...state.history.rounds.map(historyRow));
    markReplayedRound();
    refreshControls();
}

// The round whose images are on show in the replay, if it is one of the list.
function markReplayedRound() {
    const order = state.replay ? state.replay.order : "";
    for (const row of el.historyList.rows) row.classList.toggle("replayed", order !== "" && row.dataset.order === order);
}

// The newest page of rounds, or with `older` the page after the last round listed. Of two loads
// under way only the later one is shown.
async function loadHistory({ older = false } = {}) {
    if (!state.loggedIn) return;
    const serial = ++state.history.serial;
    const before = older && state.history.rounds.length > 0 ? state.history.rounds.at(-1).record.OrderID : "";
    busy(+1);
    try {
        // One more than a page: whether there are older rounds, without asking again.
        const ret = await state.api.history(HISTORY_PAGE + 1, before);
        if (serial !== state.history.serial) return;
        if (ret.err) {
            if (ret.err === "server.dlgq") loggedOut("Your session has ended. Log in again.");
            else if (ret.err === "server.busy") historyStatus("The server is busy: this list may be behind.", "server-busy");
            else historyStatus(`The server refused the history (${ret.err}).`, "refused");
            return;
        }
        const page = ret.rounds.slice(0, HISTORY_PAGE);
        state.history.rounds = older ? [...state.history.rounds, ...page] : page;
        state.history.more = ret.rounds.length > HISTORY_PAGE;
        const none = state.history.rounds.length === 0;
        historyStatus(none ? "No rounds yet." : "", none ? "empty" : "");
        showHistory();
    } catch (err) {
        if (serial === state.history.serial) historyStatus(`Cannot load the history: ${err.message}`, "transport");
    } finally {
        busy(-1);
    }
}

function toggleHistory() {
    el.history.hidden = !el.history.hidden;
    el.historyToggle.setAttribute("aria-expanded", String(historyOpen()));
    el.historyToggle.textContent = historyOpen() ? "Hide history" : "History";
    if (historyOpen()) loadHistory();
}

function replayRound(order) {
    if (state.busy > 0) return;
    const round = state.history.rounds.find((r) => r.record.OrderID === order);
    if (!round || roundKind(round.record) === "purchase") return;
    const text = new TextDecoder().decode(round.record.spinList);
    el.replayJson.value = text;
    replayText(text, { title: `Replay · ${KIND_LABEL[roundKind(round.record)]} of ${localTime(Number(round.time))}`, order });
}

// ---- start ----------------------------------------------------------------------------------

function idleBoard() {
    const cards = zeroGrid().map((col, x) => col.map((_, y) => ((x * 3 + y * 5) % 8) + 1));
    return { cards, mul: zeroGrid() };
}

function wire() {
    el.login.addEventListener("click", login);
    el.spin.addEventListener("click", spin);
    el.buy.addEventListener("click", buy);
    el.auto.addEventListener("click", autoPlay);
    el.bet.addEventListener("change", refreshControls);
    el.fast.addEventListener("change", () => document.documentElement.classList.toggle("fast", el.fast.checked));
    $("board").addEventListener("click", () => state.timeline && state.timeline.skip());
    $("replay-load").addEventListener("click", () => replayText(el.replayJson.value));
    $("replay-last").addEventListener("click", () => replayText(state.lastSpinJson));
    $("replay-feature").addEventListener("click", replayFeature);
    $("replay-first").addEventListener("click", () => replayMove(() => 0));
    $("replay-prev").addEventListener("click", () => replayMove((i) => i - 1));
    $("replay-next").addEventListener("click", () => replayMove((i) => i + 1));
    $("replay-end").addEventListener("click", () => replayMove((i, n) => n - 1));
    $("replay-close").addEventListener("click", closeReplay);
    el.historyToggle.addEventListener("click", toggleHistory);
    el.historyMore.addEventListener("click", () => state.busy === 0 && loadHistory({ older: true }));
    el.historyList.addEventListener("click", (e) => {
        const button = e.target.closest(".h-replay");
        if (button) replayRound(button.closest("tr").dataset.order);
    });
    document.addEventListener("keydown", (e) => {
        if (e.code !== "Space" || e.repeat) return;
        const tag = e.target && e.target.tagName;
        if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || el.confirm.open) return;
        // A focused button would be pressed as well when the key comes up.
        e.preventDefault();
        if (tag === "BUTTON") e.target.blur();
        spin();
    });
}

async function start() {
    wire();
    if (params.get("fast") === "1") el.fast.checked = true;
    document.documentElement.classList.toggle("fast", el.fast.checked);
    const idle = idleBoard();
    board.show(idle.cards, idle.mul, "idle");
    board.phase("idle");
    try {
        state.api = new Api(serverBase(location));
    } catch (err) {
        say(err.message, "error", "bad-server");
        el.login.disabled = true;
        el.body.dataset.busy = "0";
        return;
    }
    busy(+1);
    try {
        await resume();
    } finally {
        busy(-1);
    }
}

start();
