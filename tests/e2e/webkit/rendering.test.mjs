// The engine check for rendered answers: KaTeX's MathML output (no style
// sheet, no fonts of its own) and a GFM table must be laid out by the engine
// itself, in WebKitGTK as in Chromium. The same checks run in both; what they
// measure is layout (where boxes stand), not pixels.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import http from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import test from 'node:test';

import { repoRoot } from '../harness.mjs';
import { ENGINES, openEngine } from './engines.mjs';

const katex = createRequire(join(repoRoot, 'ui/package.json'))('katex');

const math = (tex, displayMode) => katex.renderToString(tex, { output: 'mathml', displayMode, throwOnError: false });

// What an answer with a formula and a table turns into: the block structure
// marked gives, with KaTeX's MathML where the formulas were.
const SAMPLE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>sample</title>
<style>
	body { margin: 0; padding: 24px; background: #0f0f0f; color: #e0e0e0;
		font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, sans-serif; font-size: 14px; line-height: 1.6; }
	.answer { max-width: 640px; background: #1e1e1e; border-radius: 12px; padding: 12px 16px; }
	table { border-collapse: collapse; margin: 8px 0; }
	th, td { border: 1px solid #444; padding: 6px 10px; }
	th { background: #2a2a2a; }
	code { font-family: monospace; background: #2a2a2a; padding: 1px 4px; border-radius: 4px; }
</style></head>
<body><div class="answer">
<h2>Solving a quadratic</h2>
<p>The roots of <span id="inline">${math('ax^2+bx+c=0', false)}</span> are</p>
<p id="display">${math('x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}', true)}</p>
<p>A sum and a matrix: <span id="sum">${math('\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}', false)}</span> and
<span id="matrix">${math('\\begin{pmatrix} 1 & 2 \\\\ 3 & 4 \\end{pmatrix}', false)}</span>, in <code>numpy</code> terms.</p>
<table id="table">
<thead><tr><th>Method</th><th>Cost</th><th>Stable</th></tr></thead>
<tbody>
<tr><td>Formula</td><td>${math('O(1)', false)}</td><td>no</td></tr>
<tr><td>Newton</td><td>${math('O(\\log n)', false)}</td><td>yes</td></tr>
</tbody></table>
</div></body></html>`;

/** Runs in the page: where the engine put the parts of the formulas and the table. */
function layout() {
	const box = (element) => element.getBoundingClientRect();
	const display = document.querySelector('#display math');
	const frac = display.querySelector('mfrac');
	const [numerator, denominator] = [...frac.children].map(box);
	const sqrt = display.querySelector('msqrt');
	const sup = display.querySelector('msup');
	const matrix = document.querySelector('#matrix mtable');
	const cells = [...matrix.querySelectorAll('mtd')].map(box);
	const table = document.querySelector('#table');
	const rows = [...table.rows].map((row) => [...row.cells].map(box));
	const answer = box(document.querySelector('.answer'));
	const displayBox = box(display);
	const content = box(display.querySelector('semantics > :first-child'));
	const line = box(display.parentElement);
	const near = (a, b) => Math.abs(a - b) < 1.5;
	return {
		// Native MathML, not unknown elements shown as inline text.
		mathml: [...document.querySelectorAll('math')].every((m) => m instanceof MathMLElement),
		// The TeX source in <annotation> is never drawn.
		annotationHidden: [...document.querySelectorAll('annotation')].every(
			(a) => a.getClientRects().length === 0 || box(a).width === 0
		),
		noTexOnScreen: !/\\frac|\\sqrt|\\begin/.test(document.body.innerText),
		fractionStacked:
			numerator.bottom <= denominator.top + 1 &&
			numerator.left < denominator.right &&
			denominator.left < numerator.right,
		// The radical sign takes room before the radicand.
		radicalDrawn: box(sqrt).width > [...sqrt.children].reduce((sum, c) => sum + box(c).width, 0) + 2,
		superscriptRaised: box(sup.children[1]).top < box(sup.children[0]).top,
		// Display style: taller than the inline formula, its content centred in the line.
		displayTaller: displayBox.height > box(document.querySelector('#inline math')).height * 1.5,
		displayCentred: near(content.left + content.width / 2, line.left + line.width / 2),
		matrixGrid:
			cells.length === 4 && near(cells[0].top, cells[1].top) && near(cells[2].top, cells[3].top) &&
			cells[2].top > cells[0].bottom - 1 && cells[1].left > cells[0].right - 1,
		tableColumns: rows.length === 3 && rows.every((r) => r.length === 3) &&
			rows.every((r) => near(r[0].left, rows[0][0].left) && near(r[2].right, rows[0][2].right)) &&
			rows.every((r, i) => i === 0 || r[0].top >= rows[i - 1][0].bottom - 1),
		tableInsideAnswer: box(table).right <= answer.right
	};
}

const EVERYTHING_HOLDS = {
	mathml: true,
	annotationHidden: true,
	noTexOnScreen: true,
	fractionStacked: true,
	radicalDrawn: true,
	superscriptRaised: true,
	displayTaller: true,
	displayCentred: true,
	matrixGrid: true,
	tableColumns: true,
	tableInsideAnswer: true
};

async function serveSample(t) {
	const server = http.createServer((req, res) => {
		res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
		res.end(SAMPLE);
	});
	server.listen(0, '127.0.0.1');
	await once(server, 'listening');
	t.after(() => server.close());
	return `http://127.0.0.1:${server.address().port}/`;
}

for (const engine of ENGINES) {
	test(`a formula and a table in ${engine}`, async (t) => {
		const url = await serveSample(t);
		const browser = await openEngine(engine);
		t.after(() => browser.close());
		await browser.goto(url);
		assert.deepEqual(await browser.evaluate(layout), EVERYTHING_HOLDS);
		await browser.screenshot('formula-and-table');
	});
}
