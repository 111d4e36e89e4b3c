// The conversation sidebar, its context menu, the delete dialog and the
// account panel, driven in Chromium through the dev bridge. The account
// commands reach the stand-in remote service at the build's fixed address
// (127.0.0.1:9411), so these tests run one after the other in this file. The
// model server here is a runtime that ends at once: nothing takes the model
// server's port away from the other test files.

import assert from 'node:assert/strict';
import test from 'node:test';

import {
	computedStyle,
	cssColor,
	eventually,
	openBrowser,
	screenshot,
	seedConversations,
	startMainLayout,
	startService,
	tempDir
} from './harness.mjs';

const ACCOUNT_SERVICE_PORT = 9411;
const MARKUP_TITLE = '<img src=x onerror="window.__owned=1"><b>bold</b>';

/** Stored conversations, made through the commands, then aged by rewriting their files. */
async function seed(data, call, rows) {
	const now = Date.now();
	return await seedConversations(
		data,
		call,
		rows.map(({ title, minutesAgo }) => ({ title, updatedAt: new Date(now - minutesAgo * 60_000).toISOString() }))
	);
}

async function openPage(t, bridge) {
	const browser = await openBrowser();
	t.after(() => browser.close());
	const { page } = browser;
	await page.goto(bridge.url);
	await page.locator('.app-layout').waitFor();
	return browser;
}

const titles = (page) => page.locator('.conv-title').allTextContents();

async function titlesBecome(page, expected) {
	await eventually(async () => JSON.stringify(await titles(page)) === JSON.stringify(expected), `titles ${expected}`);
}

function row(page, title) {
	return page.locator('.conv-item', { has: page.locator('.conv-title', { hasText: title }) });
}

/** The rename field is focused with its whole text selected. */
async function renameFieldReady(page, text) {
	const field = await page.evaluate(() => {
		const input = document.activeElement;
		return input?.classList.contains('rename-input')
			? { value: input.value, start: input.selectionStart, end: input.selectionEnd }
			: null;
	});
	assert.deepEqual(field, { value: text, start: 0, end: text.length });
}

function commandCount(bridge, name) {
	return bridge.commands().filter((c) => c === name).length;
}

/** Compares the resting values, once every transition and animation has ended. */
async function assertStyle(page, selector, expected) {
	const actual = await computedStyle(page, selector, Object.keys(expected));
	assert.deepEqual(actual, expected, selector);
}

function border(side, width, style, color) {
	return {
		[`border-${side}-width`]: width,
		[`border-${side}-style`]: style,
		[`border-${side}-color`]: cssColor(color)
	};
}

function padding(top, right, bottom = top, left = right) {
	return { 'padding-top': top, 'padding-right': right, 'padding-bottom': bottom, 'padding-left': left };
}

function radius(r) {
	return {
		'border-top-left-radius': r,
		'border-top-right-radius': r,
		'border-bottom-right-radius': r,
		'border-bottom-left-radius': r
	};
}

test('renaming and deleting conversations from the sidebar', async (t) => {
	const { data, bridge, call } = await startMainLayout(t, 'sidebar-edit');
	await seed(data, call, [
		{ title: 'Delete me by menu', minutesAgo: 60 * 24 * 9 },
		{ title: 'Delete me by cross', minutesAgo: 60 * 30 },
		{ title: MARKUP_TITLE, minutesAgo: 60 * 5 },
		{ title: 'Menu rename', minutesAgo: 42 },
		{ title: 'Pencil rename', minutesAgo: 0 }
	]);
	const browser = await openPage(t, bridge);
	const { page } = browser;
	await titlesBecome(page, ['Pencil rename', 'Menu rename', MARKUP_TITLE, 'Delete me by cross', 'Delete me by menu']);
	assert.deepEqual((await page.locator('.conv-time').allTextContents()).slice(0, 4), [
		'just now',
		'42m ago',
		'5h ago',
		'Yesterday'
	]);
	assert.match(await page.locator('.conv-time').nth(4).textContent(), /^[A-Z][a-z]{2} \d{1,2}$/);

	// Markup in a title is shown as its text.
	assert.equal(await page.locator('.conv-list img, .conv-list b').count(), 0);
	assert.equal(await page.evaluate(() => window.__owned), undefined);

	// ✎, then Escape: the edit ends and nothing is sent.
	const pencil = row(page, 'Pencil rename');
	await pencil.hover();
	await pencil.locator('.conv-action-btn[title="Rename"]').click();
	await renameFieldReady(page, 'Pencil rename');
	assert.equal(await page.locator('.conv-item.renaming .conv-actions').count(), 0);
	await page.keyboard.type('Discarded');
	await page.keyboard.press('Escape');
	await page.locator('.rename-input').waitFor({ state: 'detached' });
	assert.equal(commandCount(bridge, 'rename_conversation'), 0);
	await titlesBecome(page, ['Pencil rename', 'Menu rename', MARKUP_TITLE, 'Delete me by cross', 'Delete me by menu']);

	// ✎, then Enter: typing replaces the selected title. The click did not open the row.
	const opened = commandCount(bridge, 'switch_conversation');
	await pencil.hover();
	await pencil.locator('.conv-action-btn[title="Rename"]').click();
	await page.keyboard.type('Renamed by pencil');
	await page.keyboard.press('Enter');
	await eventually(() => commandCount(bridge, 'rename_conversation') === 1, 'the rename');
	await titlesBecome(page, ['Renamed by pencil', 'Menu rename', MARKUP_TITLE, 'Delete me by cross', 'Delete me by menu']);
	assert.equal(commandCount(bridge, 'switch_conversation'), opened);

	// The menu's Rename, ended by a click elsewhere (the field loses the focus).
	const menuRow = row(page, 'Menu rename');
	const box = await menuRow.boundingBox();
	const at = { x: Math.round(box.x + 40), y: Math.round(box.y + 10) };
	await page.mouse.click(at.x, at.y, { button: 'right' });
	const menu = page.locator('.context-menu');
	await menu.waitFor();
	assert.equal(await menu.getAttribute('style'), `left: ${at.x}px; top: ${at.y}px;`);
	await menu.locator('.ctx-item', { hasText: 'Rename' }).click();
	await menu.waitFor({ state: 'detached' });
	await renameFieldReady(page, 'Menu rename');
	await page.keyboard.type('Renamed by menu');
	await page.locator('header .title').click();
	await eventually(() => commandCount(bridge, 'rename_conversation') === 2, 'the second rename');
	await titlesBecome(page, ['Renamed by menu', 'Renamed by pencil', MARKUP_TITLE, 'Delete me by cross', 'Delete me by menu']);

	// The menu's Rename, ended by Enter with a blank title: nothing is sent.
	await row(page, 'Renamed by menu').click({ button: 'right' });
	await page.locator('.context-menu .ctx-item', { hasText: 'Rename' }).click();
	await renameFieldReady(page, 'Renamed by menu');
	await page.keyboard.type('   ');
	await page.keyboard.press('Enter');
	await page.locator('.rename-input').waitFor({ state: 'detached' });
	assert.equal(commandCount(bridge, 'rename_conversation'), 2);

	// ✕: Cancel, then a click on the dark backdrop, then Escape all keep it.
	const cross = row(page, 'Delete me by cross');
	const dialog = page.locator('.modal-overlay');
	await cross.hover();
	await cross.locator('.conv-action-delete').click();
	await dialog.waitFor();
	assert.equal(await page.locator('.modal-text').textContent(), 'Delete this conversation? This cannot be undone.');
	await page.locator('.modal-cancel').click();
	await dialog.waitFor({ state: 'detached' });
	await cross.hover();
	await cross.locator('.conv-action-delete').click();
	await dialog.waitFor();
	await page.mouse.click(10, 10);
	await dialog.waitFor({ state: 'detached' });
	await cross.hover();
	await cross.locator('.conv-action-delete').click();
	await dialog.waitFor();
	await page.keyboard.press('Escape');
	await page.locator('.modal-card').click({ position: { x: 10, y: 10 } });
	assert.equal(await dialog.count(), 1, 'Escape and a click on the card leave the dialog');
	assert.equal(commandCount(bridge, 'delete_conversation'), 0);
	await page.locator('.modal-delete').click();
	await dialog.waitFor({ state: 'detached' });
	await titlesBecome(page, ['Renamed by menu', 'Renamed by pencil', MARKUP_TITLE, 'Delete me by menu']);

	// The menu's Delete.
	await row(page, 'Delete me by menu').click({ button: 'right' });
	await page.locator('.context-menu .ctx-danger').click();
	await dialog.waitFor();
	assert.equal(await page.locator('.context-menu').count(), 0);
	await page.locator('.modal-delete').click();
	await titlesBecome(page, ['Renamed by menu', 'Renamed by pencil', MARKUP_TITLE]);

	// The store agrees.
	const stored = (await call('get_conversations')).map((c) => c.title);
	assert.deepEqual(stored, ['Renamed by menu', 'Renamed by pencil', MARKUP_TITLE]);
	assert.equal(commandCount(bridge, 'delete_conversation'), 2);
	assert.deepEqual(browser.problems, []);
});

test('signing up, logging out and signing in with the stand-in service', async (t) => {
	const service = await startService(await tempDir('no-files'), { port: ACCOUNT_SERVICE_PORT });
	t.after(() => service.stop());
	const { bridge, call } = await startMainLayout(t, 'sidebar-account');
	await call('create_conversation', { title: 'Kept across logout' });
	const browser = await openPage(t, bridge);
	const { page } = browser;
	await titlesBecome(page, ['Kept across logout']);

	const email = `ada-${process.pid}@example.com`;
	const password = 'correct horse battery';
	const panel = page.locator('.settings-panel');
	const submit = page.locator('.auth-submit-btn');

	await page.locator('.settings-btn').click();
	await panel.waitFor();
	assert.equal((await page.locator('.settings-body .status-badge').textContent()).trim(), 'Not Signed In');
	await screenshot(page, 'account-panel-sign-in');

	// Sign up: the button waits for all three fields.
	await page.locator('.auth-tab', { hasText: 'Sign Up' }).click();
	await page.getByPlaceholder('Email').fill(email);
	await page.getByPlaceholder('Password').fill(password);
	assert.equal(await submit.isDisabled(), true);
	await page.getByPlaceholder('Display Name').fill('Ada');
	assert.equal((await submit.textContent()).trim(), 'Create Account');
	await screenshot(page, 'account-panel-sign-up');
	await submit.click();
	await page.locator('.status-badge.signed-in').waitFor();
	assert.equal(
		(await page.locator('.signed-in-hint').textContent()).trim(),
		"You're signed in. Chat will use the cloud model with local fallback."
	);
	assert.deepEqual(await call('get_settings'), { has_key: true });
	await screenshot(page, 'account-panel-signed-in');

	// Closed by a click on the backdrop; logout signs out and lists the same conversations.
	await page.mouse.click(20, 300);
	await panel.waitFor({ state: 'detached' });
	await page.locator('.logout-btn').click();
	await eventually(async () => !(await call('get_settings')).has_key, 'the key to be dropped');
	await titlesBecome(page, ['Kept across logout']);

	// The panel shows the sign-in view, with the line of the last success.
	await page.locator('.settings-btn').click();
	await page.locator('.status-badge.not-signed-in').waitFor();
	assert.equal(await page.locator('.auth-success').textContent(), "Account created! You're signed in.");
	assert.deepEqual(await page.locator('.settings-input').evaluateAll((i) => i.map((x) => x.value)), ['', '', '']);

	// A wrong password: the service's own words; the typed texts stay.
	await page.locator('.auth-tab', { hasText: 'Sign In' }).click();
	assert.equal(await page.locator('.auth-success').count(), 0);
	await page.getByPlaceholder('Email').fill(email);
	await page.getByPlaceholder('Password').fill('not the password');
	await submit.click();
	const refusal = page.locator('.auth-error');
	await refusal.waitFor();
	assert.ok((await refusal.textContent()).length > 0);
	assert.equal(await page.getByPlaceholder('Email').inputValue(), email);
	assert.equal(await call('get_settings').then((s) => s.has_key), false);

	// The right one.
	await page.getByPlaceholder('Password').fill(password);
	await submit.click();
	await page.locator('.status-badge.signed-in').waitFor();
	assert.deepEqual(await call('get_settings'), { has_key: true });
	await page.locator('.settings-close').click();
	await panel.waitFor({ state: 'detached' });
	await page.locator('.settings-btn').click();
	await page.locator('.status-badge.signed-in').waitFor();

	// The password went only to the service.
	for (const log of [bridge.log(), service.log()]) assert.ok(!log.includes(password));
	assert.deepEqual(browser.problems, []);
});

test('the sidebar, menu, dialog and panel look as designed', async (t) => {
	const { data, bridge, call } = await startMainLayout(t, 'sidebar-look');
	await seed(data, call, [
		{ title: 'Trip to Lisbon: what to pack', minutesAgo: 60 * 24 * 12 },
		{ title: 'ملاحظات الاجتماع', minutesAgo: 60 * 24 * 3 },
		{ title: 'A very long title that goes on and on without stopping anywhere soon', minutesAgo: 60 * 26 },
		{ title: 'Recipe ideas 🍋', minutesAgo: 60 * 3 },
		{ title: '', minutesAgo: 15 },
		{ title: 'Rust borrow checker questions', minutesAgo: 0 }
	]);
	const browser = await openPage(t, bridge);
	const { page } = browser;
	await eventually(async () => (await page.locator('.conv-item').count()) === 6, 'six rows');
	await page.locator('.conv-item.active').waitFor();
	await page.mouse.move(600, 400);

	await assertStyle(page, '.sidebar', {
		display: 'flex',
		'flex-direction': 'column',
		width: '220px',
		'min-width': '220px',
		'background-color': cssColor('#141414'),
		...border('right', '1px', 'solid', '#1e1e1e'),
		'overflow-x': 'hidden',
		'z-index': '10',
		opacity: '1',
		'pointer-events': 'auto',
		'transition-property': 'width, opacity',
		'transition-duration': '0.25s, 0.2s'
	});
	await assertStyle(page, '.new-chat-btn', {
		display: 'flex',
		gap: '8px',
		'margin-top': '12px',
		'margin-left': '12px',
		...padding('10px', '12px'),
		...radius('8px'),
		...border('top', '1px', 'dashed', '#3a3a3a'),
		'background-color': cssColor('#0000'),
		color: cssColor('#ccc'),
		'font-size': '13px',
		'font-weight': '500',
		'flex-shrink': '0'
	});
	await assertStyle(page, '.conv-item:not(.active)', {
		display: 'flex',
		'align-items': 'center',
		gap: '4px',
		...padding('8px', '10px'),
		...radius('6px'),
		cursor: 'pointer',
		...border('left', '3px', 'solid', '#0000'),
		'background-color': cssColor('#0000'),
		'transition-duration': '0.12s'
	});
	await assertStyle(page, '.conv-item:not(.active) .conv-title', {
		'font-size': '13px',
		color: cssColor('#ddd'),
		'white-space': 'nowrap',
		'text-overflow': 'ellipsis',
		'overflow-x': 'hidden',
		'line-height': '16.9px'
	});
	await assertStyle(page, '.conv-time', { 'font-size': '11px', color: cssColor('#666') });
	await assertStyle(page, '.conv-item:not(.active) .conv-actions', { opacity: '0', 'flex-shrink': '0', gap: '2px' });
	await assertStyle(page, '.conv-item.active', {
		...border('left', '3px', 'solid', '#24c8db'),
		'background-color': cssColor('#1a1a1a')
	});
	await assertStyle(page, '.conv-item.active .conv-title', { color: cssColor('#fff') });
	await assertStyle(page, '.conv-item.active .conv-actions', { opacity: '1' });
	await assertStyle(page, '.conv-action-btn', {
		width: '24px',
		height: '24px',
		'border-top-style': 'none',
		...radius('4px'),
		color: cssColor('#888'),
		'font-size': '13px',
		...padding('0px', '0px')
	});
	await assertStyle(page, '.conv-list', {
		'overflow-y': 'auto',
		...padding('4px', '8px'),
		gap: '2px'
	});
	await assertStyle(page, '.sidebar-footer', { ...padding('12px', '12px'), ...border('top', '1px', 'solid', '#1e1e1e') });
	await assertStyle(page, '.logout-btn', {
		...padding('6px', '0px'),
		...radius('6px'),
		...border('top', '1px', 'solid', '#3a3a3a'),
		color: cssColor('#999'),
		'font-size': '12px'
	});
	// A long title stays on one line, cut.
	const long = page.locator('.conv-title', { hasText: 'A very long title' });
	assert.ok(await long.evaluate((el) => el.scrollWidth > el.clientWidth));

	// Hovering a row shows its actions and its hover background.
	const hovered = page.locator('.conv-item:not(.active)').nth(1);
	await hovered.hover();
	await eventually(
		async () => (await hovered.evaluate((el) => getComputedStyle(el).backgroundColor)) === cssColor('#1e1e1e'),
		'the hover background'
	);
	await eventually(
		async () => (await hovered.locator('.conv-actions').evaluate((el) => getComputedStyle(el).opacity)) === '1',
		'the actions to show'
	);
	await screenshot(page, 'sidebar-conversations');

	// The rename field.
	await hovered.locator('.conv-action-btn[title="Rename"]').click();
	await assertStyle(page, '.rename-input', {
		width: await page.locator('.conv-item.renaming .conv-item-content').evaluate((el) => `${el.clientWidth}px`),
		'background-color': cssColor('#0f0f0f'),
		...border('top', '1px', 'solid', '#24c8db'),
		...radius('4px'),
		color: cssColor('#e0e0e0'),
		'font-size': '13px',
		...padding('2px', '6px'),
		'outline-style': 'none'
	});
	await screenshot(page, 'sidebar-rename');
	await page.keyboard.press('Escape');

	// The context menu.
	await page.locator('.conv-item').nth(2).click({ button: 'right', position: { x: 60, y: 12 } });
	await page.locator('.context-menu').waitFor();
	await assertStyle(page, '.context-menu', {
		position: 'fixed',
		'z-index': '1000',
		'background-color': cssColor('#1e1e1e'),
		...border('top', '1px', 'solid', '#3a3a3a'),
		...radius('8px'),
		...padding('4px', '0px'),
		'min-width': '120px',
		'box-shadow': `${cssColor('#00000080')} 0px 8px 24px 0px`,
		'animation-name': 'ctxFade',
		'animation-duration': '0.1s',
		'animation-timing-function': 'ease'
	});
	await assertStyle(page, '.ctx-item:not(.ctx-danger)', {
		display: 'block',
		...padding('8px', '14px'),
		'border-top-style': 'none',
		color: cssColor('#ddd'),
		'font-size': '13px',
		'text-align': 'left',
		'transition-duration': '0.1s'
	});
	await assertStyle(page, '.ctx-danger', { color: cssColor('#ff6b6b') });
	await page.locator('.ctx-danger').hover();
	await eventually(
		async () => (await computedStyle(page, '.ctx-danger', ['background-color']))['background-color'] === cssColor('#2a1a1a'),
		'the danger hover'
	);
	await screenshot(page, 'context-menu');

	// The delete dialog.
	await page.locator('.ctx-danger').click();
	await page.locator('.modal-card').waitFor();
	await page.mouse.move(5, 5);
	await assertStyle(page, '.modal-overlay', {
		position: 'fixed',
		top: '0px',
		left: '0px',
		width: '900px',
		height: '700px',
		'background-color': cssColor('#0009'),
		display: 'flex',
		'align-items': 'center',
		'justify-content': 'center',
		'z-index': '2000',
		'animation-name': 'modalBgIn',
		'animation-duration': '0.15s'
	});
	await assertStyle(page, '.modal-card', {
		'background-color': cssColor('#1a1a1a'),
		...border('top', '1px', 'solid', '#2a2a2a'),
		...radius('12px'),
		...padding('24px', '24px'),
		width: '360px',
		'animation-name': 'modalIn',
		'animation-duration': '0.15s'
	});
	await assertStyle(page, '.modal-text', {
		color: cssColor('#ddd'),
		'font-size': '14px',
		'line-height': '21px',
		'margin-bottom': '20px'
	});
	await assertStyle(page, '.modal-actions', { display: 'flex', gap: '10px', 'justify-content': 'flex-end' });
	const modalButton = {
		...padding('8px', '18px'),
		...radius('8px'),
		'font-size': '13px',
		cursor: 'pointer'
	};
	await assertStyle(page, '.modal-cancel', {
		...modalButton,
		'font-weight': '500',
		...border('top', '1px', 'solid', '#3a3a3a'),
		'background-color': cssColor('#0000'),
		color: cssColor('#ccc')
	});
	await assertStyle(page, '.modal-delete', {
		...modalButton,
		'font-weight': '600',
		...border('top', '1px', 'solid', '#ff6b6b'),
		'background-color': cssColor('#ff6b6b'),
		color: cssColor('#0f0f0f')
	});
	await screenshot(page, 'delete-dialog');
	await page.locator('.modal-cancel').click();

	// The account panel.
	await page.locator('.settings-btn').click();
	await page.locator('.settings-panel').waitFor();
	await page.mouse.move(5, 5);
	await assertStyle(page, '.settings-overlay', {
		position: 'fixed',
		'background-color': cssColor('#00000080'),
		'z-index': '500',
		'justify-content': 'flex-end',
		'animation-name': 'modalBgIn',
		'animation-duration': '0.15s'
	});
	await assertStyle(page, '.settings-panel', {
		width: '400px',
		height: '700px',
		'background-color': cssColor('#1a1a1a'),
		...border('left', '1px', 'solid', '#2a2a2a'),
		'overflow-y': 'auto',
		'animation-name': 'slideIn',
		'animation-duration': '0.2s',
		'animation-timing-function': 'ease'
	});
	await assertStyle(page, '.settings-header', {
		...padding('16px', '20px'),
		...border('bottom', '1px', 'solid', '#2a2a2a')
	});
	await assertStyle(page, '.settings-title', { 'font-weight': '600', 'font-size': '16px', color: cssColor('#fff') });
	await assertStyle(page, '.settings-close', {
		width: '28px',
		height: '28px',
		...radius('6px'),
		...border('top', '1px', 'solid', '#3a3a3a'),
		color: cssColor('#999'),
		'font-size': '14px'
	});
	await assertStyle(page, '.settings-body', { ...padding('24px', '20px'), gap: '16px' });
	await assertStyle(page, '.settings-body .status-badge', {
		// An inline row, made a block by its centring flex parent.
		display: 'flex',
		gap: '8px',
		...padding('8px', '16px'),
		...radius('20px'),
		'font-size': '13px',
		'font-weight': '600',
		'background-color': cssColor('#2a1a1a'),
		color: cssColor('#ff6b6b'),
		...border('top', '1px', 'solid', '#3a1a1a')
	});
	await assertStyle(page, '.settings-body .status-dot', {
		width: '8px',
		height: '8px',
		'border-top-left-radius': '50%',
		'background-color': cssColor('#f44')
	});
	await assertStyle(page, '.auth-intro', {
		'text-align': 'center',
		'font-size': '14px',
		color: cssColor('#888'),
		'line-height': '21px'
	});
	await assertStyle(page, '.auth-form', {
		gap: '10px',
		...padding('14px', '14px'),
		'background-color': cssColor('#141420'),
		...border('top', '1px', 'solid', '#2a2a3a'),
		...radius('10px'),
		'margin-top': '4px'
	});
	await assertStyle(page, '.auth-tabs', { ...radius('6px'), ...border('top', '1px', 'solid', '#3a3a3a'), gap: '0px' });
	await assertStyle(page, '.auth-tab.active', {
		'background-color': cssColor('#24c8db'),
		color: cssColor('#0f0f0f'),
		'font-weight': '600',
		'font-size': '13px',
		...padding('8px', '12px')
	});
	await assertStyle(page, '.auth-tab:not(.active)', {
		'background-color': cssColor('#0000'),
		color: cssColor('#888'),
		'font-weight': '500'
	});
	await assertStyle(page, '.settings-input', {
		...padding('10px', '14px'),
		...radius('8px'),
		...border('top', '1px', 'solid', '#3a3a3a'),
		'background-color': cssColor('#0f0f0f'),
		color: cssColor('#e0e0e0'),
		'font-size': '14px',
		'outline-style': 'none'
	});
	await assertStyle(page, '.auth-submit-btn', {
		...padding('10px', '16px'),
		...radius('8px'),
		'border-top-style': 'none',
		'background-color': cssColor('#24c8db'),
		color: cssColor('#0f0f0f'),
		'font-weight': '600',
		'font-size': '13px',
		opacity: '0.5',
		cursor: 'not-allowed'
	});
	// The fonts: the interface's where the design says so, the control default elsewhere.
	const fonts = await page.evaluate(() =>
		Object.fromEntries(
			['body', '.auth-tab', '.settings-input', '.auth-submit-btn', '.settings-close'].map((s) => [
				s,
				getComputedStyle(document.querySelector(s)).fontFamily
			])
		)
	);
	for (const s of ['.auth-tab', '.settings-input', '.auth-submit-btn']) assert.equal(fonts[s], fonts.body, s);
	assert.notEqual(fonts['.settings-close'], fonts.body);
	await page.getByPlaceholder('Email').focus();
	await eventually(
		async () => (await computedStyle(page, '.settings-input', ['border-top-color']))['border-top-color'] === cssColor('#24c8db'),
		'the focus border'
	);
	await screenshot(page, 'account-panel');

	// The same class name in the header keeps the header's look.
	await assertStyle(page, 'header .status-badge', { 'border-top-left-radius': '10px', 'font-size': '11px' });

	// Closed sidebar: no width, transparent, not clickable; the chat column takes the room.
	await page.locator('.settings-close').click();
	await page.locator('.hamburger-btn').click();
	await eventually(
		async () => (await computedStyle(page, '.sidebar', ['width']))['width'] === '0px',
		'the sidebar to close'
	);
	await assertStyle(page, '.sidebar', {
		width: '0px',
		'min-width': '0px',
		'border-right-style': 'none',
		opacity: '0',
		'pointer-events': 'none'
	});
	assert.equal(await page.locator('.main-content').evaluate((el) => el.getBoundingClientRect().width), 900);
	await screenshot(page, 'sidebar-closed');
	assert.deepEqual(browser.problems, []);
});
