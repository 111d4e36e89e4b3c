// The page's first moments through the dev bridge: the checking screen while
// the first setup check is on its way, then the setup screen; a runtime
// download that cannot reach its service shows its error and the button,
// which starts it again. And the button's look.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import test from 'node:test';

import {
	computedStyle,
	cssColor,
	eventually,
	openBrowser,
	screenshot,
	setupRows,
	startBridge,
	tempDir,
	textMatching,
	unusedPort
} from './harness.mjs';

test('checking screen, then the setup screen with a failed download and the button to try again', async (t) => {
	const data = join(await tempDir('checking'), 'app');
	// Nothing listens at the download address, so the runtime download fails at once.
	const downloads = `http://127.0.0.1:${await unusedPort()}`;
	// The first setup check is held, so the checking screen stays long enough to be seen.
	const bridge = await startBridge(data, ['--setup-status-delay-ms', '5000', '--download-base', downloads]);
	t.after(async () => assert.equal((await bridge.stop()).code, 0, bridge.log()));
	const browser = await openBrowser();
	t.after(() => browser.close());
	const { page } = browser;

	await page.goto(bridge.url, { waitUntil: 'commit' });
	const checking = page.locator('.setup-checking');
	await checking.waitFor();
	assert.equal(await checking.textContent(), 'Checking setup...');
	assert.equal(await page.locator('.setup-logo').getAttribute('src'), '/logo.png');
	assert.equal(await page.locator('.setup-title').count(), 0);

	// Once the check answers "not ready", the setup screen and the runtime download.
	await page.locator('.setup-title').waitFor({ timeout: 60_000 });
	assert.equal(await checking.count(), 0);
	assert.equal(await page.locator('.setup-title').textContent(), 'Welcome to Zelka Desktop');
	assert.deepEqual(await setupRows(page), [
		{ done: false, check: '○', name: 'AI Runtime', note: '' },
		{ done: false, check: '○', name: 'Model', note: '' }
	]);

	const error = await textMatching(page.locator('.setup-error'), /^Request failed: .+/, 'the download error');
	assert.ok(error);
	const button = page.locator('.setup-btn');
	await button.waitFor();
	assert.equal((await button.textContent()).trim(), 'Download & Install');
	assert.equal(await page.locator('.setup-status').count(), 0, 'the progress line goes with the failed download');
	await screenshot(page, 'setup-error');

	// The page subscribed to the three events of the key before it asked for the download.
	const commands = bridge.commands();
	assert.equal(commands[0], 'get_setup_status');
	const download = commands.indexOf('download_setup_file');
	assert.deepEqual(commands.slice(download - 3, download), ['event:listen', 'event:listen', 'event:listen']);

	// The setup button's look.
	const style = await computedStyle(page, '.setup-btn', [
		'padding-top',
		'padding-right',
		'padding-bottom',
		'padding-left',
		'border-top-left-radius',
		'border-bottom-right-radius',
		'border-top-style',
		'border-top-width',
		'background-color',
		'color',
		'font-weight',
		'font-size',
		'cursor',
		'transition-property',
		'transition-duration',
		'opacity'
	]);
	assert.deepEqual(style, {
		'padding-top': '12px',
		'padding-right': '16px',
		'padding-bottom': '12px',
		'padding-left': '16px',
		'border-top-left-radius': '10px',
		'border-bottom-right-radius': '10px',
		'border-top-style': 'none',
		'border-top-width': '0px',
		'background-color': cssColor('#24c8db'),
		color: cssColor('#0f0f0f'),
		'font-weight': '600',
		'font-size': '14px',
		cursor: 'pointer',
		'transition-property': 'opacity',
		'transition-duration': '0.15s',
		opacity: '1'
	});
	// Full width of the card's content.
	const widths = await button.evaluate((element) => {
		const card = element.parentElement;
		const style = getComputedStyle(card);
		return {
			button: element.getBoundingClientRect().width,
			content: card.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
		};
	});
	assert.equal(widths.button, widths.content);
	await button.hover();
	await eventually(async () => (await computedStyle(page, '.setup-btn', ['opacity'])).opacity === '0.85', 'hover opacity');

	// The button tries again: a second download, which fails the same way.
	await button.click();
	await eventually(() => bridge.commands().filter((c) => c === 'download_setup_file').length === 2, 'a second download');
	await textMatching(page.locator('.setup-error'), /^Request failed: .+/, 'the second error');
	await button.waitFor();
	assert.deepEqual(browser.problems, []);
});
