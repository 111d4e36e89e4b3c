// The whole look in WebKitGTK: the rows of style-table.mjs walked state by
// state as in Chromium (../look.test.mjs), with the same states and the same
// in-page check, here through WebKitWebDriver. The model server the page
// polls and streams from is served on its own port (9379), since WebDriver
// cannot send the page's requests elsewhere.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import test, { after } from 'node:test';

import { eventually, modelServerPortFree, MODEL_SERVER_PORT } from '../harness.mjs';
import { checkRowsScript, cutByWindow } from '../style-check.mjs';
import { rowName } from '../style-table.mjs';
import { rowsWithoutState, saveReport, startWorld, statesByWorld, walkStatesAsTests } from '../style-walk.mjs';
import { openWebKit, webkitBridgeArgs } from './driver.mjs';

const run = promisify(execFile);
const MODEL_SERVER = `http://127.0.0.1:${MODEL_SERVER_PORT}`;

/** The driver of style-states.mjs and style-walk.mjs over a WebDriver session. */
function webkitDriver(webkit) {
	return {
		goto: (url) => webkit.goto(url),
		waitFor: (selector, { gone = false } = {}) =>
			gone
				? eventually(() => webkit.evaluate((s) => document.querySelector(s) === null, selector), `${selector} to go`)
				: webkit.waitFor(selector),
		async click(selector, { button = 'left', position } = {}) {
			if (button === 'left' && !position) return await webkit.click(selector);
			// WebKitWebDriver's pointer reports the release of a right button as a left
			// click, which closes a context menu at once; X's pointer clicks as a user does.
			const at = await webkit.evaluate(
				(s, p) => {
					const r = document.querySelector(s).getBoundingClientRect();
					const offset = p ?? { x: r.width / 2, y: r.height / 2 };
					// MiniBrowser's tool bar stands above the page.
					return {
						x: Math.round(screenX + (outerWidth - innerWidth) / 2 + r.x + offset.x),
						y: Math.round(screenY + (outerHeight - innerHeight) + r.y + offset.y)
					};
				},
				selector,
				position ?? null
			);
			const buttons = { left: '1', middle: '2', right: '3' };
			await run('xdotool', ['mousemove', String(at.x), String(at.y), 'click', buttons[button]], {
				env: { ...process.env, DISPLAY: webkit.display }
			});
		},
		async hover(selector) {
			// WebDriver's pointer moves only within the viewport; Playwright scrolls there first, so does this.
			await webkit.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center', inline: 'center' }), selector);
			await webkit.hover(selector);
		},
		focus: (selector) => webkit.evaluate((s) => document.querySelector(s).focus(), selector),
		// The states fill empty fields only.
		fill: (selector, text) => webkit.type(selector, text),
		press: (key) =>
			webkit.actions([
				{
					type: 'key',
					id: 'keyboard',
					actions: [
						{ type: 'keyDown', value: key === 'Enter' ? '\uE007' : key },
						{ type: 'keyUp', value: key === 'Enter' ? '\uE007' : key }
					]
				}
			]),
		setFiles: (selector, path) => webkit.type(selector, path),
		evaluate: (fn, arg) => webkit.evaluate(fn, arg),
		async useModelServer(url) {
			assert.equal(url, MODEL_SERVER, 'under WebKitGTK the model server is served on its own port');
		},
		checkRows: (rows) => webkit.evaluate(`() => ${checkRowsScript(rows)}`),
		settled: () => webkit.animationsDone(),
		rest: () => webkit.pointerTo(1, 1),
		blur: () => webkit.evaluate(() => document.activeElement?.blur())
	};
}

const allResults = [];
after(async () => {
	if (allResults.length > 0) {
		const path = await saveReport('style-report-webkit', allResults);
		process.stdout.write(`# the look in WebKitGTK, row by row: ${path}\n`);
	}
});

for (const [worldName, states] of statesByWorld()) {
	test(`the look in WebKitGTK, row by row: ${worldName}`, async (t) => {
		await modelServerPortFree();
		const w = await startWorld(worldName, { bridgeArgs: webkitBridgeArgs(), modelServerPort: MODEL_SERVER_PORT });
		t.after(() => w.close());
		const webkit = await openWebKit();
		t.after(() => webkit.close());
		const drive = webkitDriver(webkit);
		// Each state, once its rows have passed, at the default and the smallest
		// window: nothing cut off by the window, and a screenshot to look at.
		await walkStatesAsTests(t, drive, w, states, allResults, async (state) => {
			for (const [width, height] of [
				[900, 700],
				[500, 400]
			]) {
				await webkit.setViewportSize(width, height);
				await webkit.animationsDone();
				assert.deepEqual(await webkit.evaluate(cutByWindow), [], `${state} at ${width} x ${height}`);
				await webkit.screenshot(`webkit-look-${state}-${width}x${height}`);
			}
			await webkit.setViewportSize(900, 700);
		});
		assert.deepEqual(await webkit.problems(), []);
	});
}

test('rows of states that no walk can make (WebKitGTK)', async (t) => {
	const results = rowsWithoutState();
	allResults.push(...results);
	for (const r of results) await t.test(rowName(r.row), { skip: r.reason }, () => {});
});
