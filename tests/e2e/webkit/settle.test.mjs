// The resting-style reader in WebKitGTK, the window's engine.

import { once } from 'node:events';
import http from 'node:http';
import test from 'node:test';

import { SETTLE_PAGE, checkSettling } from '../settle-cases.mjs';
import { openWebKit } from './driver.mjs';

test('WebKitGTK: styles are read at rest: after a slow transition, a replaced one, and beside an endless spinner', async (t) => {
	const server = http.createServer((req, res) => res.end(SETTLE_PAGE));
	server.listen(0, '127.0.0.1');
	await once(server, 'listening');
	t.after(() => server.close());
	const webkit = await openWebKit({ width: 640, height: 480 });
	t.after(() => webkit.close());
	await webkit.goto(`http://127.0.0.1:${server.address().port}/`);
	await checkSettling({
		evaluate: (source) => webkit.evaluate(`() => ${source}`),
		computedStyle: (selector, names) => webkit.computedStyle(selector, names)
	});
});
