// The style reader's own cases, run in both engines (settle.test.mjs in
// Chromium, webkit/settle.test.mjs in WebKitGTK): a page whose colours change
// over slow transitions, beside a spinner that never stops.

import assert from 'node:assert/strict';

import { settled, settledStyleScript } from './style-check.mjs';

export const SETTLE_PAGE = `<!doctype html><html><head><style>
	#badge { background-color: rgb(0, 0, 0); color: rgb(0, 0, 0);
		transition: background-color 1.2s linear, color 1.2s linear; }
	#badge.on { background-color: rgb(200, 100, 50); color: rgb(255, 255, 255); }
	#badge.fading { background-color: rgb(0, 0, 0); transition: background-color 10s linear; }
	#badge.off { background-color: rgb(10, 20, 30); transition: background-color 0.3s linear; }
	#spinner { width: 10px; height: 10px; animation: spin 0.8s linear infinite; }
	@keyframes spin { to { transform: rotate(360deg); } }
</style></head><body><div id="badge">Local</div><div id="spinner"></div></body></html>`;

const ON = { 'background-color': 'rgb(200, 100, 50)', color: 'rgb(255, 255, 255)' };

/**
 * `drive` runs a script's source in the page and returns its value
 * (`evaluate(source)`), and reads resting styles (`computedStyle(selector, names)`).
 */
export async function checkSettling(drive) {
	// A plain read in the turn of the change sees where the transition starts: what a
	// slow machine reads for a whole frame or more, and why every check waits.
	const plain = await drive.evaluate(`(() => {
		document.querySelector('#badge').className = 'on';
		return getComputedStyle(document.querySelector('#badge')).backgroundColor;
	})()`);
	assert.equal(plain, 'rgb(0, 0, 0)');
	assert.deepEqual(await drive.computedStyle('#badge', Object.keys(ON)), ON);

	// A long transition replaced by a short one in the next frame, while the reader
	// waits for the first: its promise rejects, and the reader waits for the second.
	assert.deepEqual(
		await drive.evaluate(`(async () => {
			const badge = document.querySelector('#badge');
			badge.className = 'fading';
			requestAnimationFrame(() => { badge.className = 'off'; });
			return await ${settledStyleScript('#badge', ['background-color', 'color'])};
		})()`),
		{ 'background-color': 'rgb(10, 20, 30)', color: 'rgb(0, 0, 0)' }
	);

	// The wait alone resolves, spinner and all, once nothing finite runs.
	await drive.evaluate(`(() => { document.querySelector('#badge').className = 'on'; })()`);
	assert.equal(await drive.evaluate(`(${settled})()`), true);
	assert.deepEqual(
		await drive.evaluate(`(() => {
			const s = getComputedStyle(document.querySelector('#badge'));
			return { 'background-color': s.backgroundColor, color: s.color };
		})()`),
		ON
	);
	assert.equal(await drive.evaluate(`document.getAnimations().filter((a) => a.playState === 'running').length`), 1, 'the spinner runs on');
}
