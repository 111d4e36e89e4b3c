// Whole starts of the page through the dev bridge, with the stand-in remote
// service serving the setup files and the stand-in model server on its fixed
// port. These tests share that port, so they run one after the other (the
// tests of one file always do).

import assert from 'node:assert/strict';
import { stat, writeFile, chmod } from 'node:fs/promises';
import { join } from 'node:path';
import test from 'node:test';

import {
	MODEL_SERVER_PORT,
	computedStyle,
	cssColor,
	eventually,
	installSetupFiles,
	makeSetupFiles,
	modelServerPortFree,
	openBrowser,
	screenshot,
	setupRows,
	startBridge,
	startHoldingProxy,
	startService,
	tempDir,
	unusedPort
} from './harness.mjs';

const MODEL_BYTES = 32 * 1024 * 1024;

// The look of the header's badges.
const BADGE_BASE = {
	'font-size': '11px',
	'padding-top': '2px',
	'padding-right': '8px',
	'padding-bottom': '2px',
	'padding-left': '8px',
	'border-top-left-radius': '10px',
	'border-bottom-right-radius': '10px'
};
const BACKEND_BADGE = {
	...BADGE_BASE,
	'font-weight': '600',
	'text-transform': 'uppercase',
	'letter-spacing': '0.5px',
	'transition-duration': '0.3s'
};
const LOCAL = {
	'background-color': cssColor('#1a2e1a'),
	color: cssColor('#4ade80'),
	'border-top-style': 'solid',
	'border-top-width': '1px',
	'border-top-color': cssColor('#4ade8044')
};
const OFFLINE = {
	'background-color': cssColor('#2a1a1a'),
	color: cssColor('#f44'),
	'border-top-style': 'solid',
	'border-top-width': '1px',
	'border-top-color': cssColor('#ff444444')
};
const MODEL_NOT_LOADED = {
	...BADGE_BASE,
	'background-color': cssColor('#2a2a2a'),
	color: cssColor('#888'),
	'border-top-style': 'none'
};
const MODEL_LOADED = { ...BADGE_BASE, ...LOCAL };

async function assertStyle(page, selector, expected) {
	const actual = await computedStyle(page, selector, Object.keys(expected));
	assert.deepEqual(actual, expected, selector);
}

async function badges(page) {
	return await page.evaluate(() => {
		const backend = document.querySelector('.backend-badge');
		const model = document.querySelector('header .status-badge');
		return {
			backend: backend?.textContent.trim(),
			backendClasses: backend ? [...backend.classList].filter((c) => c.startsWith('backend-')).sort() : [],
			model: model?.textContent.trim(),
			loaded: model?.classList.contains('loaded') ?? false
		};
	});
}

/** Waits for the model badge to turn, then checks both badges read a loaded local model. */
async function badgesTurnLocalAndLoaded(page) {
	await eventually(async () => (await badges(page)).model === 'Model ✓', 'the model badge');
	assert.deepEqual(await badges(page), {
		backend: 'Local',
		backendClasses: ['backend-badge', 'backend-local'],
		model: 'Model ✓',
		loaded: true
	});
}

/**
 * The progress text's percent and the bar's width, read in one go: progress
 * goes on between two separate reads (the hold stops a download only once
 * it has written its share).
 */
async function progressShown(page, pattern, what) {
	const [text, width] = await eventually(
		() =>
			page.evaluate(() => [
				document.querySelector('.setup-status')?.textContent ?? '',
				document.querySelector('.setup-progress-bar')?.style.width ?? ''
			]).then((pair) => (pattern.test(pair[0]) ? pair : null)),
		what
	);
	return { percent: text.match(pattern)[1], width };
}

/** Waits until the bar has moved to its width (it slides there), so a screenshot shows it. */
async function barSettled(page) {
	await eventually(
		() =>
			page.locator('.setup-progress-bar').evaluate((bar) => {
				const track = bar.parentElement;
				const wanted = (track.clientWidth * parseFloat(bar.style.width)) / 100;
				return Math.abs(bar.getBoundingClientRect().width - wanted) < 1;
			}),
		'the progress bar to settle'
	);
}

async function stopChecked(bridge) {
	const { code, signal } = await bridge.stop();
	assert.equal(code, 0, `bridge ended with ${code ?? signal}:\n${bridge.log()}`);
}

/** The whole percents of the texts for `key`, in order. */
function percents(texts, key) {
	const prefix = `Downloading ${key}... `;
	return texts.filter((t) => t.startsWith(prefix)).map((t) => Number(t.slice(prefix.length, -1)));
}

test('a first start downloads the runtime, then the model, and reaches the main layout', async (t) => {
	await modelServerPortFree();
	const { files, runtimeSha256 } = await makeSetupFiles(MODEL_BYTES);
	const service = await startService(files);
	t.after(() => service.stop());
	// The proxy stops each file part-way until the page has been looked at.
	const proxy = await startHoldingProxy(service.port);
	t.after(() => proxy.close());
	const runtimeHold = proxy.hold('/sidecar/linux/litert-sidecar', 0.5);
	const modelHold = proxy.hold('/models/desktop.litertlm', 0.4);

	const data = join(await tempDir('first-start'), 'app');
	const bridge = await startBridge(data, ['--download-base', proxy.url, '--sidecar-sha256', runtimeSha256]);
	t.after(() => stopChecked(bridge));
	const browser = await openBrowser();
	t.after(() => browser.close());
	const { page } = browser;

	await page.goto(bridge.url);
	await page.locator('.setup-title').waitFor();

	// The runtime first, with its bar and progress text; no button meanwhile.
	await runtimeHold.reached;
	const runtimeShown = await progressShown(page, /^Downloading sidecar\.\.\. ([1-9]\d*)%$/, 'runtime progress');
	assert.equal(runtimeShown.width, `${runtimeShown.percent}%`, 'the bar shows the same percent');
	assert.equal(await page.locator('.setup-btn').count(), 0);
	assert.deepEqual((await setupRows(page)).map((r) => r.check), ['○', '○']);
	await barSettled(page);
	await screenshot(page, 'setup-runtime-download');
	runtimeHold.release();

	// Then the model, with the runtime now installed.
	await modelHold.reached;
	const modelShown = await progressShown(page, /^Downloading model\.\.\. ([1-9]\d*)%$/, 'model progress');
	assert.equal(modelShown.width, `${modelShown.percent}%`, 'the bar shows the same percent');
	assert.deepEqual(await setupRows(page), [
		{ done: true, check: '✓', name: 'AI Runtime', note: 'installed' },
		{ done: false, check: '○', name: 'Model', note: '' }
	]);
	await barSettled(page);
	await screenshot(page, 'setup-model-download');
	modelHold.release();

	// Both files there: the main layout, and the page starts the model server.
	await page.locator('.app-layout').waitFor({ timeout: 60_000 });
	assert.equal(await page.locator('.setup-screen').count(), 0);
	const runtimeFile = await stat(join(data, 'litert-sidecar'));
	assert.equal(runtimeFile.mode & 0o777, 0o755);
	assert.equal((await stat(join(data, 'desktop.litertlm'))).size, MODEL_BYTES);

	// Everything the progress line showed, in order: each download from 0,
	// never backwards, the runtime's before the model's.
	const texts = await page.evaluate(() => window.__setupStatusTexts);
	assert.equal(texts[0], 'Downloading sidecar... 0%');
	const runtime = percents(texts, 'sidecar');
	const model = percents(texts, 'model');
	assert.equal(model[0], 0);
	assert.equal(texts.length, runtime.length + model.length, texts.join('\n'));
	assert.ok(texts.findLastIndex((x) => x.includes('sidecar')) < texts.findIndex((x) => x.includes('model')));
	for (const list of [runtime, model]) {
		assert.deepEqual([...list].sort((a, b) => a - b), list, `progress went backwards: ${list}`);
	}
	assert.deepEqual(await page.evaluate(() => window.__screensSeen), ['checking', 'setup', 'main']);

	// The native side saw the runtime's download, the model's, then start_sidecar.
	await eventually(() => bridge.commands().includes('start_sidecar'), 'start_sidecar');
	const commands = bridge.commands();
	const downloads = commands.flatMap((c, i) => (c === 'download_setup_file' ? [i] : []));
	assert.equal(downloads.length, 2);
	assert.ok(commands.indexOf('start_sidecar') > downloads[1]);
	assert.match(bridge.log(), /\[devbridge\] start_sidecar ok/);

	// The stand-in answers the status poll: the badges turn.
	await badgesTurnLocalAndLoaded(page);
	await assertStyle(page, '.backend-badge', { ...BACKEND_BADGE, ...LOCAL });
	await assertStyle(page, 'header .status-badge', MODEL_LOADED);
	await screenshot(page, 'main-layout-first-start');
	assert.deepEqual(browser.problems, []);
});

test('a start with both files present goes straight to the main layout and downloads nothing', async (t) => {
	await modelServerPortFree();
	const data = join(await tempDir('returning'), 'app');
	await installSetupFiles(data);
	// Nothing may be downloaded; should the page try, nothing answers.
	const bridge = await startBridge(data, ['--download-base', `http://127.0.0.1:${await unusedPort()}`]);
	t.after(() => stopChecked(bridge));

	// Two stored conversations: the page opens the newer.
	const call = async (cmd, args = {}) =>
		(await (await fetch(`${bridge.url}/ipc`, { method: 'POST', body: JSON.stringify({ cmd, args }) })).json()).ok;
	await call('create_conversation', { title: 'Older' });
	const newer = await call('create_conversation', { title: 'Newer' });

	const browser = await openBrowser();
	t.after(() => browser.close());
	const { page } = browser;
	await page.goto(bridge.url);
	await page.locator('.app-layout').waitFor();

	// The model server was started at launch by the native side, not by the page.
	await badgesTurnLocalAndLoaded(page);
	assert.match(bridge.log(), /\[zelka-desktop\] Sidecar started \(PID \d+\)/);

	// The page opens the newest conversation once the list has come in,
	// which may be after the layout shows. The bridge logs a command once it
	// has answered, so the switch is done when its line is there.
	await eventually(() => bridge.commands().includes('switch_conversation'), 'switch_conversation');
	assert.equal(await call('get_active_conversation_id'), newer.id, 'the newest conversation is the open one');
	const screens = await page.evaluate(() => window.__screensSeen);
	assert.ok(!screens.includes('setup'), `screens seen: ${screens}`);
	assert.deepEqual(await page.evaluate(() => window.__setupStatusTexts), []);
	const commands = bridge.commands();
	assert.ok(!commands.includes('download_setup_file'), commands.join(' '));
	assert.ok(!commands.includes('start_sidecar'), commands.join(' '));
	for (const expected of ['get_setup_status', 'get_settings', 'get_conversations', 'switch_conversation']) {
		assert.ok(commands.includes(expected), `${expected} missing from ${commands.join(' ')}`);
	}
	assert.equal((await page.locator('.title').textContent()).trim(), 'Zelka Desktop');
	await screenshot(page, 'main-layout-returning');
	assert.deepEqual(browser.problems, []);
});

test('with no model server answering the header reads Offline and Model …', async (t) => {
	await modelServerPortFree();
	const data = join(await tempDir('offline'), 'app');
	// A runtime that starts and ends at once: nothing will answer the poll.
	const quitter = join(await tempDir('quitter'), 'quitter');
	await writeFile(quitter, '#!/bin/sh\nexit 0\n');
	await chmod(quitter, 0o755);
	await installSetupFiles(data, { runtime: quitter });
	const bridge = await startBridge(data, ['--download-base', `http://127.0.0.1:${await unusedPort()}`]);
	t.after(() => stopChecked(bridge));

	const browser = await openBrowser();
	t.after(() => browser.close());
	const { page } = browser;
	let failedPolls = 0;
	page.on('requestfailed', (request) => {
		if (request.url() === `http://127.0.0.1:${MODEL_SERVER_PORT}/v1/status`) failedPolls += 1;
	});
	await page.goto(bridge.url);
	await page.locator('.app-layout').waitFor();

	// The poll has run and failed more than once; the badges keep their first values.
	await eventually(() => failedPolls >= 2, 'two failed status polls');
	assert.deepEqual(await badges(page), {
		backend: 'Offline',
		backendClasses: ['backend-badge', 'backend-offline'],
		model: 'Model …',
		loaded: false
	});
	await assertStyle(page, '.backend-badge', { ...BACKEND_BADGE, ...OFFLINE });
	await assertStyle(page, 'header .status-badge', MODEL_NOT_LOADED);
	await screenshot(page, 'main-layout-offline');
});
