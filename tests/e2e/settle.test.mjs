// The resting-style reader in Chromium (its WebKitGTK twin is webkit/settle.test.mjs).

import { once } from 'node:events';
import http from 'node:http';
import test from 'node:test';

import { computedStyle, openBrowser } from './harness.mjs';
import { SETTLE_PAGE, checkSettling } from './settle-cases.mjs';

test('styles are read at rest: after a slow transition, a replaced one, and beside an endless spinner', async (t) => {
	const server = http.createServer((req, res) => res.end(SETTLE_PAGE));
	server.listen(0, '127.0.0.1');
	await once(server, 'listening');
	t.after(() => server.close());
	const browser = await openBrowser({ bridgeHooks: false });
	t.after(() => browser.close());
	const { page } = browser;
	await page.goto(`http://127.0.0.1:${server.address().port}/`);
	await checkSettling({
		evaluate: (source) => page.evaluate(source),
		computedStyle: (selector, names) => computedStyle(page, selector, names)
	});
});
