// The page's screens in WebKitGTK, the engine of the program's window, through
// the dev bridge with the real commands: the checking screen, the setup screen
// during a download, the setup error with its button (hovered and clicked
// with WebDriver's pointer), and the main layout with the header's badges.

import assert from 'node:assert/strict';
import { stat } from 'node:fs/promises';
import { join } from 'node:path';
import test from 'node:test';

import {
	cssColor,
	eventually,
	makeSetupFiles,
	modelServerPortFree,
	startBridge,
	startHoldingProxy,
	startService,
	tempDir,
	unusedPort
} from '../harness.mjs';
import { openWebKit, webkitBridgeArgs } from './driver.mjs';

const MODEL_BYTES = 8 * 1024 * 1024;

/** At the window's smallest size (500 x 400) nothing is wider than the window; a screenshot, then back. */
async function atTheSmallestWindow(webkit, name) {
	await webkit.setViewportSize(500, 400);
	const widths = await webkit.evaluate(() => ({ page: document.documentElement.scrollWidth, window: innerWidth }));
	assert.ok(widths.page <= widths.window, `the page is ${widths.page}px wide in a ${widths.window}px window`);
	await webkit.screenshot(`${name}-500x400`);
	await webkit.setViewportSize(900, 700);
}

test('WebKitGTK: checking, setup during a download, then the main layout with its badges', async (t) => {
	await modelServerPortFree();
	const { files, runtimeSha256 } = await makeSetupFiles(MODEL_BYTES);
	const service = await startService(files);
	t.after(() => service.stop());
	const proxy = await startHoldingProxy(service.port);
	t.after(() => proxy.close());
	const runtimeHold = proxy.hold('/sidecar/linux/litert-sidecar', 0.5);

	const data = join(await tempDir('webkit-start'), 'app');
	const bridge = await startBridge(data, [
		...webkitBridgeArgs(),
		'--download-base',
		proxy.url,
		'--sidecar-sha256',
		runtimeSha256,
		// The first check is held, so the checking screen stays to be looked at.
		'--setup-status-delay-ms',
		'4000'
	]);
	t.after(async () => {
		const { code, signal } = await bridge.stop();
		assert.equal(code, 0, `bridge ended with ${code ?? signal}:\n${bridge.log()}`);
	});
	const webkit = await openWebKit();
	t.after(() => webkit.close());

	await webkit.goto(bridge.url);
	// The page runs on the bridge's hooks, not on a window.webkit of the browser.
	assert.equal(await webkit.evaluate(() => typeof window.__pageErrors), 'object');
	await webkit.waitFor('.setup-checking');
	assert.equal(await webkit.text('.setup-checking'), 'Checking setup...');
	await eventually(() => webkit.evaluate(() => document.querySelector('.setup-logo')?.naturalWidth > 0), 'the logo');
	await webkit.screenshot('webkit-checking');

	// The setup screen while the runtime's download is held half-way.
	await runtimeHold.reached;
	// Text and bar read together: more progress may still be on its way in.
	const progress = await eventually(async () => {
		const { text, width } = await webkit.evaluate(() => ({
			text: document.querySelector('.setup-status')?.textContent.trim(),
			width: document.querySelector('.setup-progress-bar')?.style.width
		}));
		const match = text && /^Downloading sidecar\.\.\. ([1-9]\d*)%$/.exec(text);
		return match && { percent: match[1], width };
	}, 'the runtime progress');
	assert.equal(progress.width, `${progress.percent}%`, 'the bar shows the same percent');
	assert.equal(await webkit.text('.setup-title'), 'Welcome to Zelka Desktop');
	// The bar slides to its width; the screenshot waits until it is there.
	await eventually(
		() =>
			webkit.evaluate(() => {
				const bar = document.querySelector('.setup-progress-bar');
				const wanted = (bar.parentElement.clientWidth * parseFloat(bar.style.width)) / 100;
				return Math.abs(bar.getBoundingClientRect().width - wanted) < 1;
			}),
		'the progress bar to settle'
	);
	await webkit.screenshot('webkit-setup-download');
	runtimeHold.release();

	// Both files in place: the main layout, and the stand-in model server answers the poll.
	await webkit.waitFor('.app-layout');
	assert.equal((await stat(join(data, 'desktop.litertlm'))).size, MODEL_BYTES);
	await eventually(async () => (await webkit.text('header .status-badge')) === 'Model ✓', 'the model badge');
	// The badges fade to their new colours.
	await webkit.animationsDone();
	const header = await webkit.evaluate(() => {
		const look = (selector) => {
			const element = document.querySelector(selector);
			const style = getComputedStyle(element);
			return {
				text: element.textContent.trim(),
				background: style.backgroundColor,
				color: style.color,
				radius: style.borderTopLeftRadius,
				fontSize: style.fontSize
			};
		};
		return {
			title: document.querySelector('.title').textContent.trim(),
			backend: look('.backend-badge'),
			model: look('header .status-badge')
		};
	});
	const local = { background: cssColor('#1a2e1a'), color: cssColor('#4ade80'), radius: '10px', fontSize: '11px' };
	assert.deepEqual(header, {
		title: 'Zelka Desktop',
		backend: { text: 'Local', ...local },
		model: { text: 'Model ✓', ...local }
	});
	assert.deepEqual(await webkit.evaluate(() => window.__screensSeen), ['checking', 'setup', 'main']);
	await webkit.screenshot('webkit-main-layout');
	await atTheSmallestWindow(webkit, 'webkit-main-layout');
	assert.deepEqual(await webkit.problems(), []);
	// The page started the model server (the bridge logs a command once it has answered).
	await eventually(() => bridge.commands().includes('start_sidecar'), 'start_sidecar');
});

test('WebKitGTK: a failed download shows its error, and the button reacts to the pointer and tries again', async (t) => {
	const data = join(await tempDir('webkit-error'), 'app');
	// Nothing listens at the download address, so the runtime download fails at once.
	const downloads = `http://127.0.0.1:${await unusedPort()}`;
	const bridge = await startBridge(data, [...webkitBridgeArgs(), '--download-base', downloads]);
	t.after(() => bridge.stop());
	const webkit = await openWebKit();
	t.after(() => webkit.close());

	await webkit.goto(bridge.url);
	const error = await eventually(async () => {
		const text = await webkit.text('.setup-error');
		return text && /^Request failed: .+/.test(text) && text;
	}, 'the download error');
	assert.ok(error);
	await webkit.waitFor('.setup-btn');
	assert.equal(await webkit.text('.setup-btn'), 'Download & Install');
	const opacity = async () => (await webkit.computedStyle('.setup-btn', ['opacity'])).opacity;
	assert.equal(await opacity(), '1');
	await webkit.screenshot('webkit-setup-error');
	await atTheSmallestWindow(webkit, 'webkit-setup-error');

	// The pointer over the button: its hover look, from the engine's own :hover.
	await webkit.hover('.setup-btn');
	await webkit.animationsDone();
	assert.equal(await opacity(), '0.85');

	await webkit.click('.setup-btn');
	await eventually(() => bridge.commands().filter((c) => c === 'download_setup_file').length === 2, 'a second download');
	await webkit.waitFor('.setup-btn');
	assert.deepEqual(await webkit.problems(), []);
});
