// Plain helpers over the server's data: the images JSON of a spin, the bet options, money text.

export const COLS = 7;
export const ROWS = 7;
export const SCATTER = 9;

// Amounts are kept to nine decimals by the server; the page rounds the same way.
export function nine(v) {
    return Math.sign(v) * Math.round(Math.abs(v) * 1e9) / 1e9;
}

// Money is shown to the cent, as the currency is written; the amount in full (up to the server's
// nine decimals) goes in the title, for a look on hover. Rounding is half away from zero on the
// amount's decimal form (2.675 shows as 2.68), and an amount that rounds to nothing has no sign.
const moneyFormat = new Intl.NumberFormat("en-US", {
    minimumFractionDigits: 2,
    maximumFractionDigits: 2,
    useGrouping: false,
    signDisplay: "negative",
});

const fullMoneyFormat = new Intl.NumberFormat("en-US", {
    minimumFractionDigits: 2,
    maximumFractionDigits: 9,
    useGrouping: false,
    signDisplay: "negative",
});

export function money(v) {
    return moneyFormat.format(v);
}

export function fullMoney(v) {
    return fullMoneyFormat.format(v);
}

// A moment (Unix milliseconds) in the browser's time zone: "2024-05-01 18:03:07".
export function localTime(ms) {
    const d = new Date(ms);
    const two = (n) => String(n).padStart(2, "0");
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
        `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// What a recorded round was, from its SpinType and images: "spin" (base game), "free" (a free spin
// the game gave), "buy-spin" (the first spin of a bought feature, which paid for it), "buy-free" (a
// later free spin of a bought feature) or "purchase" (the purchase itself, which has no images).
export function roundKind(record) {
    const hasImages = record.spinList != null && record.spinList.length > 0;
    switch (Number(record.SpinType)) {
    case 1: return "free";
    case 2: return hasImages ? "buy-spin" : "purchase";
    case 3: return "buy-free";
    default: return "spin";
    }
}

export class ImagesError extends Error {}

function isGrid(g) {
    return Array.isArray(g) && g.length === COLS &&
        g.every((col) => Array.isArray(col) && col.length === ROWS && col.every(Number.isInteger));
}

// The images of one spin, in step order, from the JSON the server sends ({"si":[...]}) or from a
// bare list of images. An absent image (null) stays null. Throws ImagesError on anything else.
export function parseImages(text) {
    if (typeof text !== "string") text = new TextDecoder().decode(text);
    let doc;
    try {
        doc = JSON.parse(text);
    } catch {
        throw new ImagesError("that is not JSON");
    }
    const list = Array.isArray(doc) ? doc : doc && typeof doc === "object" ? doc.si : undefined;
    if (!Array.isArray(list)) throw new ImagesError('expected a list of images or {"si":[...]}');
    list.forEach((image, i) => {
        if (image === null) return;
        if (typeof image !== "object" || !isGrid(image.cards)) {
            throw new ImagesError(`image ${i + 1} has no ${COLS}x${ROWS} board`);
        }
        if (image.mul != null && !isGrid(image.mul)) {
            throw new ImagesError(`image ${i + 1} has a malformed multiplier grid`);
        }
    });
    return list;
}

export function zeroGrid() {
    return Array.from({ length: COLS }, () => new Array(ROWS).fill(0));
}

// Winning positions of an image as "x,y" keys.
export function winKeys(image) {
    const keys = new Set();
    for (const pos of (image && image.winCards) || []) {
        if (Array.isArray(pos) && pos.length === 2) keys.add(`${pos[0]},${pos[1]}`);
    }
    return keys;
}

// The bets offered: the sizes listed for the player's currency in the bet-options document, each
// divided by that currency's rate to give the game's own bet units (the USD sizes 0.01 .. 0.5 at
// rate 0.1 give 0.1 .. 5, around the starting bet of 2). The current bet is always offered.
export function betChoices(betInfo, currency, current) {
    let bets = [];
    try {
        const dx = JSON.parse(betInfo).Betdx[currency];
        if (dx && dx.enable !== false && Array.isArray(dx.size)) {
            const rate = Number(dx.rate) > 0 ? Number(dx.rate) : 1;
            bets = dx.size.map((s) => nine(Number(s) / rate)).filter((b) => b > 0);
        }
    } catch {
        bets = [];
    }
    if (current > 0) bets.push(current);
    return [...new Set(bets)].sort((a, b) => a - b);
}
