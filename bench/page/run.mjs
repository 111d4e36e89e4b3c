#!/usr/bin/env node
// Page benchmarks in WebKitGTK (the window's engine) and Chromium, in one run:
//
//   node bench/page/run.mjs [--repeat N] [--only NAME] [--engines webkit,chromium]
//
// Needs a build (ZELKA_BUILD_DIR, default build/default) for the dev bridge,
// and what tests/e2e needs (scripts/deps). Prints one line per figure: the
// median in WebKitGTK, then Chromium's for reference. Run it inside a network
// namespace of its own when other tests may use the same ports.

import { parseArgs } from 'node:util';

import { ENGINES, openEngine } from '../../tests/e2e/webkit/engines.mjs';
import { benchmarks } from './benchmarks.mjs';

const { values } = parseArgs({
	options: {
		repeat: { type: 'string', default: '5' },
		only: { type: 'string' },
		engines: { type: 'string', default: ENGINES.join(',') }
	}
});
const repeat = Number(values.repeat);
if (!Number.isInteger(repeat) || repeat < 1) throw new Error(`--repeat needs a whole number, not ${values.repeat}`);
const engines = values.engines.split(',');
const chosen = benchmarks.filter((b) => !values.only || b.name === values.only);
if (chosen.length === 0) throw new Error(`no benchmark "${values.only}" (${benchmarks.map((b) => b.name).join(', ')})`);

const median = (list) => {
	const sorted = [...list].sort((a, b) => a - b);
	const middle = Math.floor(sorted.length / 2);
	return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const shown = (value) => (value === undefined ? '-' : Number(value.toFixed(value < 10 ? 3 : 1)));

for (const benchmark of chosen) {
	// figure name -> engine -> samples
	const figures = new Map();
	for (const engine of engines.filter((e) => !benchmark.engines || benchmark.engines.includes(e))) {
		const context = await benchmark.prepare(engine);
		// WebKitGTK draws the page as the program's window does, without accelerated compositing.
		const open = () =>
			openEngine(engine, { hooks: benchmark.hooks ?? [], scriptTimeoutMs: benchmark.scriptTimeoutMs, compositing: false });
		let browser = await open();
		try {
			for (let i = 0; i < repeat; i += 1) {
				// A benchmark of the browser's own state takes a new browser each time.
				if (benchmark.freshBrowser && i > 0) {
					await browser.close();
					browser = null;
					browser = await open();
				}
				for (const [name, value] of Object.entries(await benchmark.measure(browser, context))) {
					if (!figures.has(name)) figures.set(name, new Map());
					const samples = figures.get(name);
					if (!samples.has(engine)) samples.set(engine, []);
					samples.get(engine).push(value);
				}
			}
		} finally {
			await browser?.close();
			await benchmark.finish(context);
		}
	}
	console.log(`# ${benchmark.name}: ${benchmark.what} (median of ${repeat})`);
	for (const [name, samples] of figures) {
		const [first, ...others] = engines.map((engine) => (samples.has(engine) ? median(samples.get(engine)) : undefined));
		const rest = others.map((value, i) => `${engines[i + 1]} ${shown(value)}`).join(', ');
		console.log(`${name} ${shown(first)}${rest ? ` (${rest})` : ''}`);
	}
}
