// Events reach the page through the dev bridge by the window's rule: the
// router streams what the page listens to, so a subscription the page ends
// delivers nothing more, in the browser as in the window.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import test from 'node:test';

import { openBrowser, startBridge, tempDir } from './harness.mjs';

test('an event reaches the page while it listens, and not after it ends the subscription', async (t) => {
	const bridge = await startBridge(join(await tempDir('events'), 'app'));
	t.after(async () => assert.equal((await bridge.stop()).code, 0, bridge.log()));
	const browser = await openBrowser();
	t.after(() => browser.close());
	const { page } = browser;
	await page.goto(bridge.url);

	const seen = await page.evaluate(async () => {
		const names = new Set(['unheard', 'heard', 'mark']);
		const seen = [];
		const waiting = new Map();
		// Stands before the page's own hub, which still gets every event (and
		// may install itself again: its emit is kept, not replaced).
		let pageEmit = window.__zelkaIpc?.emit;
		const hub = {};
		Object.defineProperty(hub, 'emit', {
			get: () => (name, payload) => {
				if (names.has(name)) seen.push(`${name} ${JSON.stringify(payload)}`);
				waiting.get(`${name} ${JSON.stringify(payload)}`)?.();
				pageEmit?.(name, payload);
			},
			set: (emit) => {
				pageEmit = emit;
			}
		});
		window.__zelkaIpc = hub;

		const call = async (cmd, args) => {
			const reply = JSON.parse(await window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ cmd, args })));
			if ('err' in reply) throw new Error(`${cmd}: ${reply.err}`);
			return reply.ok;
		};
		// The stream keeps the order events were sent in: what has not come
		// before a later mark was not delivered.
		const mark = async (n) => {
			const arrived = new Promise((resolve) => waiting.set(`mark ${n}`, resolve));
			await call('event:emit', { event: 'mark', payload: n });
			await arrived;
		};

		await call('event:listen', { event: 'mark' });
		await call('event:emit', { event: 'unheard', payload: 1 });
		const heard = await call('event:listen', { event: 'heard' });
		await call('event:emit', { event: 'heard', payload: 2 });
		await mark(3);
		await call('event:unlisten', { event: 'heard', id: heard });
		await call('event:emit', { event: 'heard', payload: 4 });
		await mark(5);
		return seen;
	});
	assert.deepEqual(seen, ['heard 2', 'mark 3', 'mark 5']);
	assert.deepEqual(browser.problems, []);
});
