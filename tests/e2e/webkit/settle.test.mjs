// The resting-style reader in WebKitGTK, the window's engine.

import test from 'node:test';

import { servePage } from '../harness.mjs';
import { SETTLE_PAGE, checkSettling } from '../settle-cases.mjs';
import { openWebKit } from './driver.mjs';

test('WebKitGTK: styles are read at rest: after a slow transition, a replaced one, and beside an endless spinner', async (t) => {
	const url = await servePage(t, SETTLE_PAGE);
	const webkit = await openWebKit({ width: 640, height: 480 });
	t.after(() => webkit.close());
	await webkit.goto(url);
	await checkSettling({
		evaluate: (source) => webkit.evaluate(`() => ${source}`),
		computedStyle: (selector, names) => webkit.computedStyle(selector, names)
	});
});
