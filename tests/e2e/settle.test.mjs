// The resting-style reader in Chromium (its WebKitGTK twin is webkit/settle.test.mjs).

import test from 'node:test';

import { computedStyle, openBrowser, servePage } from './harness.mjs';
import { SETTLE_PAGE, checkSettling } from './settle-cases.mjs';

test('styles are read at rest: after a slow transition, a replaced one, and beside an endless spinner', async (t) => {
	const url = await servePage(t, SETTLE_PAGE);
	const browser = await openBrowser({ bridgeHooks: false });
	t.after(() => browser.close());
	const { page } = browser;
	await page.goto(url);
	await checkSettling({
		evaluate: (source) => page.evaluate(source),
		computedStyle: (selector, names) => computedStyle(page, selector, names)
	});
});
