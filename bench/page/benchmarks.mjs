// The page benchmarks: each runs the real page through the dev bridge in one
// engine and answers named figures. run.mjs runs every benchmark in WebKitGTK
// and in Chromium in one run and prints the figures side by side.
//
// A benchmark is { name, what, hooks?, scriptTimeoutMs?, prepare(engine), measure(browser, context),
// finish(context) }:
// - prepare starts what it needs for that engine (a bridge started with
//   bridgeArgsFor(engine, hooks), stand-ins, data) and answers a context;
// - measure loads or drives the page in `browser` (engines.mjs's face: goto,
//   evaluate, waitFor, screenshot) and answers { figure: number, ... }; it
//   runs several times and each figure's median is printed;
// - finish stops what prepare started.
// Figures that are ratios are measured within one engine in one run (for
// example the live answer's time against one render of the final answer).

import { join } from 'node:path';

import { installSetupFiles, startBridge, tempDir } from '../../tests/e2e/harness.mjs';
import { bridgeArgsFor } from '../../tests/e2e/webkit/engines.mjs';

export const probeHook = join(import.meta.dirname, 'main-thread-probe.js');

/** Waits in the page until `selector` is in a drawn frame; answers ms since navigation start. */
function drawnAt(selector) {
	return new Promise((resolve) => {
		const check = () => {
			if (document.querySelector(selector)) {
				requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
			} else {
				requestAnimationFrame(check);
			}
		};
		check();
	});
}

export const benchmarks = [
	{
		name: 'open_main',
		what: 'a returning start: navigation until the main layout is drawn, and the longest 10 ms timer gap meanwhile',
		hooks: [probeHook],
		async prepare(engine) {
			const data = join(await tempDir('bench-open'), 'app');
			// Setup files in place; the "model server" ends at once, so no fixed port is taken.
			await installSetupFiles(data, { runtime: '/bin/true' });
			const bridge = await startBridge(data, [...bridgeArgsFor(engine, this.hooks), '--download-base', 'http://127.0.0.1:9']);
			return { bridge };
		},
		async measure(browser, { bridge }) {
			await browser.goto(bridge.url);
			const drawn = await browser.evaluate(drawnAt, '.app-layout');
			const longestGap = await browser.evaluate(() => window.__mainThreadProbe.longestGap);
			return { open_main_ms: drawn, open_main_max_gap_ms: longestGap };
		},
		async finish({ bridge }) {
			await bridge.stop();
		}
	}
];
