// The whole look in Chromium: every row of style-table.mjs in the state it
// names, then the layout's edge cases at the smallest and a large window, and
// screenshots of every screen at 900 x 700 and 500 x 400. The tests of this
// file run one after the other (one of them takes the account service's
// fixed port for a moment).

import assert from 'node:assert/strict';
import test, { after } from 'node:test';

import { LIMIT_MS, eventually, openBrowser, screenshot, settle } from './harness.mjs';
import { checkRowsScript, cutByWindow } from './style-check.mjs';
import { LONG_TITLE, LONG_WORD, PRODUCERS } from './style-states.mjs';
import { INTERFACE_FONT, PALETTE, rowName } from './style-table.mjs';
import { rowsWithoutState, saveReport, startWorld, statesByWorld, walkStatesAsTests } from './style-walk.mjs';

const MODEL_SERVER = 'http://127.0.0.1:9379';

/** The driver of style-states.mjs and style-walk.mjs over a Playwright page. */
function chromiumDriver(page) {
	const first = (selector) => page.locator(selector).first();
	return {
		goto: (url) => page.goto(url, { waitUntil: 'commit' }),
		waitFor: (selector, { gone = false } = {}) =>
			first(selector).waitFor({ state: gone ? 'detached' : 'attached', timeout: LIMIT_MS }),
		click: (selector, options = {}) => first(selector).click(options),
		hover: (selector) => first(selector).hover(),
		focus: (selector) => first(selector).focus(),
		fill: (selector, text) => first(selector).fill(text),
		press: (key) => page.keyboard.press(key),
		setFiles: (selector, path) => first(selector).setInputFiles(path),
		evaluate: (fn, arg) => page.evaluate(fn, arg),
		async useModelServer(url) {
			await page.unroute(`${MODEL_SERVER}/**`);
			await page.route(`${MODEL_SERVER}/**`, (route) =>
				route.continue({ url: url + route.request().url().slice(MODEL_SERVER.length) })
			);
		},
		// The in-page check goes as its source, as a WebDriver client sends it.
		checkRows: (rows) => page.evaluate(checkRowsScript(rows)),
		settled: () => settle(page),
		rest: () => page.mouse.move(1, 1),
		blur: () => page.evaluate(() => document.activeElement?.blur())
	};
}

async function chromium(t) {
	const browser = await openBrowser();
	t.after(() => browser.close());
	return { browser, page: browser.page, drive: chromiumDriver(browser.page) };
}

async function world(t, name) {
	const w = await startWorld(name);
	t.after(() => w.close());
	return w;
}

// ---- the table ---------------------------------------------------------------

const allResults = [];
after(async () => {
	if (allResults.length > 0) {
		const path = await saveReport('style-report-chromium', allResults);
		process.stdout.write(`# the look, row by row: ${path}\n`);
	}
});

for (const [worldName, states] of statesByWorld()) {
	test(`the look in Chromium, row by row: ${worldName}`, async (t) => {
		const w = await world(t, worldName);
		const { browser, drive } = await chromium(t);
		await walkStatesAsTests(t, drive, w, states, allResults);
		assert.deepEqual(browser.problems, []);
	});
}

test('rows of states that no walk can make', async (t) => {
	const results = rowsWithoutState();
	allResults.push(...results);
	for (const r of results) await t.test(rowName(r.row), { skip: r.reason }, () => {});
});

// ---- the layout's edge cases -----------------------------------------------------

const SIZES = [
	{ name: 'minimum', width: 500, height: 400 },
	{ name: 'large', width: 1920, height: 1080 }
];

/** Checks at each size that nothing is cut off by the window; screenshots at 900 x 700 and 500 x 400. */
async function lookAtSizes(page, shot) {
	for (const size of [{ name: 'default', width: 900, height: 700 }, ...SIZES]) {
		await page.setViewportSize({ width: size.width, height: size.height });
		await settle(page);
		assert.deepEqual(await page.evaluate(cutByWindow), [], `${shot} at ${size.width} x ${size.height}`);
		if (size.name !== 'large') await screenshot(page, `look-${shot}-${size.width}x${size.height}`);
	}
	await page.setViewportSize({ width: 900, height: 700 });
}

test('the start screens fit the window at every size', async (t) => {
	for (const state of ['checking', 'setup-download', 'setup-error']) {
		await t.test(state, async (st) => {
			const w = await world(st, state);
			const { page, drive } = await chromium(st);
			await PRODUCERS[state](drive, w);
			await lookAtSizes(page, state);
		});
	}
});

test('the main layout and its overlays fit the window at every size', async (t) => {
	const main = await world(t, 'main');
	const { browser, page, drive } = await chromium(t);
	for (const state of ['main', 'context-menu', 'dialog', 'account-sign-in', 'account-sign-up']) {
		await PRODUCERS[state](drive, main);
		await lookAtSizes(page, state);
	}
	const empty = await world(t, 'empty');
	await PRODUCERS.empty(drive, empty);
	await lookAtSizes(page, 'empty');
	await PRODUCERS['account-signed-in'](drive, empty);
	await lookAtSizes(page, 'account-signed-in');
	assert.deepEqual(browser.problems, []);
});

test('a closed sidebar gives the chat column the whole width and takes no clicks while it fades', async (t) => {
	const main = await world(t, 'main');
	const { page, drive } = await chromium(t);
	await PRODUCERS.main(drive, main);
	const activeTitle = () => page.locator('.conv-item.active .conv-title').textContent();
	const openTitle = await activeTitle();

	// Transitions run a hundred times slower, so the fade is still under way when the click comes.
	const cdp = await page.context().newCDPSession(page);
	await cdp.send('Animation.enable');
	await cdp.send('Animation.setPlaybackRate', { playbackRate: 0.01 });
	await page.locator('.hamburger-btn').click();
	const row = await page.locator('.conv-item:not(.active)').nth(2).boundingBox();
	const fading = await page.evaluate(
		({ x, y }) => {
			const sidebar = document.querySelector('.sidebar');
			const style = getComputedStyle(sidebar);
			return {
				opacity: Number(style.opacity),
				width: sidebar.getBoundingClientRect().width,
				hit: sidebar.contains(document.elementFromPoint(x, y))
			};
		},
		{ x: row.x + 20, y: row.y + 10 }
	);
	assert.ok(fading.opacity > 0 && fading.width > 0, `the sidebar is fading: ${JSON.stringify(fading)}`);
	assert.equal(fading.hit, false, 'the fading sidebar is not hit');
	await page.mouse.click(row.x + 20, row.y + 10);
	await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 });
	await settle(page);
	assert.equal(await activeTitle(), openTitle, 'the click went to no conversation');

	for (const size of [{ width: 900, height: 700 }, ...SIZES]) {
		await page.setViewportSize(size);
		const widths = await page.evaluate(() => ({
			content: document.querySelector('.main-content').getBoundingClientRect().width,
			sidebar: document.querySelector('.sidebar').getBoundingClientRect().width
		}));
		assert.deepEqual(widths, { content: size.width, sidebar: 0 }, `${size.width} x ${size.height}`);
	}
	await page.setViewportSize({ width: 900, height: 700 });
	await screenshot(page, 'look-sidebar-closed');
});

test('a long title is cut with an ellipsis, and row actions show only on hover or on the active row', async (t) => {
	const main = await world(t, 'main');
	const { page, drive } = await chromium(t);
	await PRODUCERS.main(drive, main);
	for (const size of [{ width: 900, height: 700 }, ...SIZES]) {
		await page.setViewportSize(size);
		const title = page.locator('.conv-title', { hasText: LONG_TITLE });
		const cut = await title.evaluate((el) => {
			const style = getComputedStyle(el);
			const sidebar = document.querySelector('.sidebar').getBoundingClientRect();
			return {
				cut: el.scrollWidth > el.clientWidth,
				ellipsis: style.textOverflow,
				lines: Math.round(el.getBoundingClientRect().height / parseFloat(style.lineHeight)),
				inside: el.getBoundingClientRect().right <= sidebar.right
			};
		});
		assert.deepEqual(cut, { cut: true, ellipsis: 'ellipsis', lines: 1, inside: true }, `${size.width} x ${size.height}`);
	}
	await page.setViewportSize({ width: 900, height: 700 });

	const opacities = () =>
		page.locator('.conv-item').evaluateAll((rows) =>
			rows.map((row) => ({
				active: row.classList.contains('active'),
				shown: getComputedStyle(row.querySelector('.conv-actions')).opacity === '1'
			}))
		);
	await page.mouse.move(600, 400);
	await settle(page);
	for (const row of await opacities()) assert.equal(row.shown, row.active, 'only the active row shows its actions');

	for (const n of [3, 7]) {
		await page.locator('.conv-item').nth(n).hover();
		await settle(page);
		const rows = await opacities();
		rows.forEach((row, i) => assert.equal(row.shown, row.active || i === n, `row ${i} with the pointer on row ${n}`));
	}
	// Once shown, the pointer reaches the actions of the hovered row.
	const hovered = page.locator('.conv-item').nth(7);
	await hovered.locator('.conv-action-btn[title="Rename"]').hover();
	await settle(page);
	assert.equal(await hovered.locator('.conv-actions').evaluate((el) => getComputedStyle(el).opacity), '1');
	await screenshot(page, 'look-row-actions');
});

test('the badges of the header and of the account panel keep their own looks', async (t) => {
	const empty = await world(t, 'empty');
	const { page, drive } = await chromium(t);
	await PRODUCERS['account-signed-in'](drive, empty);
	await settle(page);
	const looks = await page.evaluate(() =>
		['header .status-badge', '.settings-body .status-badge'].map((s) => {
			const style = getComputedStyle(document.querySelector(s));
			return [style.fontSize, style.borderTopLeftRadius, style.paddingTop, style.fontWeight, style.display];
		})
	);
	assert.deepEqual(looks, [
		// A flex item of its group, so a block.
		['11px', '10px', '2px', '400', 'block'],
		['13px', '20px', '8px', '600', 'flex']
	]);
});

test('the check tells a right value from a wrong one', async (t) => {
	const main = await world(t, 'main');
	const { drive } = await chromium(t);
	await PRODUCERS.main(drive, main);
	await drive.rest();
	await drive.settled();
	const at = (selector, property, extra = {}) => ({ component: 'Sidebar', state: 'main', selector, property, ...extra });
	// Each case: a row, a value it must accept, and one it must refuse.
	const cases = [
		[at('.sidebar', 'background-color'), '#141414', '#151515'],
		[at('.sidebar', 'width'), '220px', '221px'],
		[at('.sidebar', 'transition-duration'), '250ms, 200ms', '0.25s, 0.3s'],
		[at('.conv-item:not(.active) .conv-title', 'line-height'), '1.3', '1.4'],
		[at('.new-chat-btn', 'border-top-color'), '#3a3a3a', '#3a3a3b'],
		[at('.logout-btn', '@full-width'), 'yes', 'no'],
		[at('.new-chat-btn', '@full-width'), { not: 'yes' }, 'yes'],
		[at('.logout-btn', 'font-family'), { not: INTERFACE_FONT }, INTERFACE_FONT],
		[at('.conv-list::-webkit-scrollbar-thumb', 'background-color', { source: 'sheet' }), '#2a2a2a', '#2a2a2a80'],
		[at('@keyframes ctxFade', 'transform', { source: 'keyframes', keyframe: 'from' }), 'scale(0.95)', 'scale(0.9)'],
		[at('@keyframes slideIn', 'transform', { source: 'keyframes', keyframe: 'from' }), 'translateX(100%)', 'translateY(100%)'],
		[at('.sidebar', 'height'), '100vh', '99vh'],
		[at('body', '@off-palette', { palette: PALETTE }), 'none', { not: 'none' }],
		[at('body', '@off-palette', { palette: PALETTE.filter((c) => c !== '#141414') }), { not: 'none' }, 'none']
	];
	const rows = cases.flatMap(([row, good, bad]) => [
		{ ...row, expected: good },
		{ ...row, expected: bad }
	]);
	const results = await drive.checkRows([...rows, at('.no-such-element', 'color', { expected: '#fff' })]);
	const statuses = results.map((r) => r.status);
	assert.deepEqual(statuses, [...cases.flatMap(() => ['ok', 'fail']), 'fail'], JSON.stringify(results));
});

test('long words, kept line breaks, wide code and formulas and long thinking stay inside their blocks', async (t) => {
	const main = await world(t, 'main');
	const { page, drive } = await chromium(t);
	await PRODUCERS.main(drive, main);
	if ((await page.locator('.chat').count()) === 0) {
		t.skip('ChatView is not on the page');
		return;
	}
	for (const size of [{ width: 900, height: 700 }, ...SIZES]) {
		await page.setViewportSize(size);
		await settle(page);
		const found = await page.evaluate((longWord) => {
			const box = (el) => el.getBoundingClientRect();
			const chat = document.querySelector('.chat');
			const bubble = [...document.querySelectorAll('.message.agent .message-content')].find((el) => el.textContent.includes(longWord));
			const user = document.querySelector('.message.user .message-content');
			const scrollsSideways = (el) => el.scrollWidth > el.clientWidth && getComputedStyle(el).overflowX === 'auto';
			const pre = document.querySelector('.md-rendered pre');
			const display = document.querySelector('.md-rendered .katex-display');
			const thinking = document.querySelector('.thinking-block[open] .thinking-content');
			return {
				wordBreaks: bubble.scrollWidth <= bubble.clientWidth && box(bubble).height > 2 * parseFloat(getComputedStyle(bubble).lineHeight),
				bubbleInsideChat: box(bubble).right <= box(chat).right,
				userLines: user.getClientRects().length > 0 && box(user).height > 2.5 * parseFloat(getComputedStyle(user).lineHeight),
				codeScrolls: scrollsSideways(pre) && box(pre).right <= box(chat).right,
				formulaScrolls: scrollsSideways(display) && box(display).right <= box(chat).right,
				thinkingScrolls: thinking.scrollHeight > thinking.clientHeight && Math.round(box(thinking).height) === 200
			};
		}, LONG_WORD);
		assert.deepEqual(
			found,
			{ wordBreaks: true, bubbleInsideChat: true, userLines: true, codeScrolls: true, formulaScrolls: true, thinkingScrolls: true },
			`${size.width} x ${size.height}`
		);
	}
	await page.setViewportSize({ width: 900, height: 700 });
	await screenshot(page, 'look-conversation');
});
