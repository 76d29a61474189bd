// The 7x7 board: one element per position, x the column and y the row (row 0 at the top, where
// refills enter). Each cell carries its symbol code in data-symbol and its position multiplier in
// data-mul; the board's data-step names the image on show and data-phase what is done with it.
import { COLS, ROWS, SCATTER } from "./game.js";

const GLYPHS = { 1: "♠", 2: "♣", 3: "♥", 4: "♦", 5: "▲", 6: "■", 7: "●", 8: "◆", [SCATTER]: "✦" };

export class Board {
    constructor(root) {
        this.root = root;
        this.cells = [];
        for (let x = 0; x < COLS; x++) {
            const column = [];
            for (let y = 0; y < ROWS; y++) {
                const cell = document.createElement("div");
                cell.className = "cell";
                cell.dataset.x = String(x);
                cell.dataset.y = String(y);
                cell.dataset.symbol = "";
                cell.dataset.mul = "0";
                cell.style.gridColumn = String(x + 1);
                cell.style.gridRow = String(y + 1);
                const sym = document.createElement("span");
                sym.className = "sym";
                const mul = document.createElement("span");
                mul.className = "mul";
                cell.append(sym, mul);
                root.append(cell);
                column.push({ cell, sym, mul });
            }
            this.cells.push(column);
        }
    }

    each(fn) {
        for (let x = 0; x < COLS; x++) for (let y = 0; y < ROWS; y++) fn(this.cells[x][y], x, y);
    }

    // Shows a board. With `drop`, symbols that differ from the ones on show fall in from above.
    show(cards, mul, step, { drop = false } = {}) {
        this.each((c, x, y) => {
            const code = String(cards[x][y]);
            const changed = c.cell.dataset.symbol !== code || c.cell.classList.contains("gone");
            c.cell.dataset.symbol = code;
            c.sym.textContent = GLYPHS[code] || code;
            c.cell.classList.remove("win", "gone", "scatter-hit", "drop");
            if (drop && changed) {
                void c.cell.offsetWidth; // restart the drop animation
                c.cell.classList.add("drop");
            }
        });
        this.setMul(mul);
        this.root.dataset.step = step;
    }

    phase(name) {
        this.root.dataset.phase = name;
    }

    setMul(mul) {
        this.each((c, x, y) => {
            const m = mul ? mul[x][y] : 0;
            c.cell.dataset.mul = String(m);
            c.mul.textContent = m > 0 ? `×${m}` : "";
        });
    }

    mark(keys, cls = "win") {
        this.each((c, x, y) => c.cell.classList.toggle(cls, keys.has(`${x},${y}`)));
    }

    markScatters() {
        this.each((c) => c.cell.classList.toggle("scatter-hit", c.cell.dataset.symbol === String(SCATTER)));
    }

    remove(keys) {
        this.each((c, x, y) => {
            if (keys.has(`${x},${y}`)) c.cell.classList.add("gone");
        });
    }
}
