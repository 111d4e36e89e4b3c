// A logout in WebKitGTK whose setup check finds a file gone: the setup screen
// comes back and the missing file's download starts by itself, then the main
// layout returns with the same conversations.

import assert from 'node:assert/strict';
import { rm, stat } from 'node:fs/promises';
import { join } from 'node:path';
import test from 'node:test';

import {
	eventually,
	makeSetupFiles,
	seedConversations,
	startHoldingProxy,
	startMainLayout,
	startService
} from '../harness.mjs';
import { openWebKit, webkitBridgeArgs } from './driver.mjs';

const MODEL_BYTES = 4 * 1024 * 1024;

/** The setup screen as the user sees it (null while another screen shows). */
function setupScreen() {
	if (!document.querySelector('.setup-title')) return null;
	return {
		rows: [...document.querySelectorAll('.setup-item')].map((row) =>
			[row.classList.contains('done'), ...[...row.querySelectorAll('span')].map((s) => s.textContent.trim())].join(' ')
		),
		status: document.querySelector('.setup-status')?.textContent.trim() ?? null,
		bar: document.querySelector('.setup-progress-bar')?.style.width ?? null,
		button: document.querySelector('.setup-btn')?.textContent.trim() ?? null,
		error: document.querySelector('.setup-error')?.textContent.trim() ?? null
	};
}

const titles = () => [...document.querySelectorAll('.conv-title')].map((t) => t.textContent.trim());

test('WebKitGTK: after a logout a check that finds the model gone shows the setup screen and fetches it by itself', async (t) => {
	const { files } = await makeSetupFiles(MODEL_BYTES);
	const service = await startService(files);
	t.after(() => service.stop());
	const proxy = await startHoldingProxy(service.port);
	t.after(() => proxy.close());
	const modelHold = proxy.hold('/models/desktop.litertlm', 0.5);

	const { data, bridge, call } = await startMainLayout(t, 'webkit-logout', [
		...webkitBridgeArgs(),
		'--download-base',
		proxy.url
	]);
	await seedConversations(data, call, [{ title: 'Kept across logout', updatedAt: '2025-03-12T12:00:00.000Z' }]);
	const webkit = await openWebKit();
	t.after(() => webkit.close());
	await webkit.goto(bridge.url);
	await webkit.waitFor('.app-layout');
	await eventually(async () => (await webkit.evaluate(titles)).length === 1, 'the stored conversation');

	await rm(join(data, 'desktop.litertlm'));
	await webkit.click('.logout-btn');

	// The model's download, started by the page alone, held half-way.
	await modelHold.reached;
	const screen = await eventually(async () => {
		const shown = await webkit.evaluate(setupScreen);
		return shown?.status?.startsWith('Downloading model... ') && shown;
	}, 'the setup screen downloading the model');
	const percent = /^Downloading model\.\.\. (\d+)%$/.exec(screen.status)?.[1];
	assert.ok(percent !== undefined, screen.status);
	assert.deepEqual(screen, {
		rows: ['true ✓ AI Runtime installed', 'false ○ Model'],
		status: `Downloading model... ${percent}%`,
		bar: `${percent}%`,
		button: null,
		error: null
	});
	assert.equal(await webkit.evaluate(() => document.querySelector('.app-layout')), null);
	await webkit.screenshot('webkit-setup-after-logout');
	modelHold.release();

	// The model in place: the main layout again, with the same conversation opened.
	await webkit.waitFor('.app-layout');
	await eventually(async () => (await webkit.evaluate(titles)).length === 1, 'the conversation listed again');
	assert.deepEqual(await webkit.evaluate(titles), ['Kept across logout']);
	await webkit.waitFor('.conv-item.active');
	assert.equal((await stat(join(data, 'desktop.litertlm'))).size, MODEL_BYTES);
	assert.deepEqual(await webkit.evaluate(() => window.__screensSeen), ['checking', 'main', 'setup', 'main']);
	assert.equal(bridge.commands().filter((c) => c === 'download_setup_file').length, 1);
	assert.deepEqual(await webkit.problems(), []);
});
