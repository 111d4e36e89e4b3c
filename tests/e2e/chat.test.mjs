// Chat exchanges through the dev bridge with the stand-in model server: the
// page streams the answer, stores both messages and titles the conversation;
// an image alone; a failure; a stored conversation with thinking, images and
// a map; links; and a second send while the first runs.
//
// The page talks to the model server's fixed port. So that these tests can
// run beside the others that use that port, the stand-in listens on a port of
// its own and the page's requests to the fixed port are sent there by a
// script installed before the page's own (the page looks `fetch` up at each
// request). The stream is real: fragments arrive as the stand-in sends them.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmod, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import test from 'node:test';

import {
	MODEL_SERVER_PORT,
	computedStyle,
	cssColor,
	eventually,
	installSetupFiles,
	openBrowser,
	portAnswers,
	programs,
	screenshot,
	startBridge,
	tempDir,
	unusedPort
} from './harness.mjs';

const FIXED = `http://127.0.0.1:${MODEL_SERVER_PORT}`;
// A one-pixel PNG.
const PIXEL =
	'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

/** The stand-in model server on a port of its own; `delayMs` between fragments. */
async function startModelServer(t, delayMs = 20) {
	const port = await unusedPort();
	const home = await tempDir('standin-home');
	const child = spawn(programs.standinSidecar, ['--port', String(port), '--delay-ms', String(delayMs)], {
		env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') },
		stdio: ['ignore', 'ignore', 'pipe']
	});
	let log = '';
	child.stderr.on('data', (d) => (log += d));
	const ended = new Promise((resolve) => child.on('exit', resolve));
	process.on('exit', () => child.kill('SIGKILL'));
	t.after(async () => {
		child.kill('SIGTERM');
		await ended;
	});
	await eventually(() => portAnswers(port), 'the stand-in model server');
	return { url: `http://127.0.0.1:${port}`, log: () => log };
}

/**
 * The bridge over a data directory with both setup files, the runtime being
 * one that ends at once, so nothing takes the fixed port.
 */
async function startApp(t) {
	const data = join(await tempDir('chat'), 'app');
	const quitter = join(await tempDir('quitter'), 'quitter');
	await writeFile(quitter, '#!/bin/sh\nexit 0\n');
	await chmod(quitter, 0o755);
	await installSetupFiles(data, { runtime: quitter });
	const bridge = await startBridge(data);
	t.after(async () => {
		const { code, signal } = await bridge.stop();
		assert.equal(code, 0, `bridge ended with ${code ?? signal}:\n${bridge.log()}`);
	});
	const call = async (cmd, args = {}) => {
		const answer = await (await fetch(`${bridge.url}/ipc`, { method: 'POST', body: JSON.stringify({ cmd, args }) })).json();
		assert.ok(!('err' in answer), `${cmd}: ${answer.err}`);
		return answer.ok;
	};
	return { data, bridge, call };
}

/** Chromium on the bridge's page, its model-server requests sent to `modelUrl`; records chat requests and IPC calls. */
async function openPage(t, bridge, modelUrl) {
	const browser = await openBrowser();
	t.after(() => browser.close());
	const { page } = browser;
	// The chat request goes from a worker of the page; the route sees it too.
	await page.route(`${FIXED}/**`, (route) => route.continue({ url: modelUrl + route.request().url().slice(FIXED.length) }));
	const chatRequests = [];
	const ipcCalls = [];
	page.on('request', (request) => {
		if (request.url().endsWith('/v1/chat/completions') && request.method() === 'POST') {
			chatRequests.push({ headers: request.headers(), body: JSON.parse(request.postData()) });
		}
		if (request.url() === `${bridge.url}/ipc`) ipcCalls.push(JSON.parse(request.postData()));
	});
	await page.goto(bridge.url);
	await page.locator('.input-area textarea').waitFor();
	return { page, browser, chatRequests, ipcCalls };
}

async function conversationFiles(data) {
	const dir = join(data, 'conversations');
	const names = (await readdir(dir)).filter((n) => n.endsWith('.json'));
	return await Promise.all(names.map(async (n) => JSON.parse(await readFile(join(dir, n), 'utf8'))));
}

/** The stored messages as role, content, images and thinking. */
function stored(file) {
	return file.messages.map((m) => ({ role: m.role, content: m.content, images: m.images ?? [], thinking: m.thinking ?? '' }));
}

test('a full exchange streams, stores both messages and titles the conversation', async (t) => {
	const model = await startModelServer(t);
	const { data, bridge } = await startApp(t);
	const { page, browser, chatRequests } = await openPage(t, bridge, model.url);
	assert.equal(await page.locator('.empty-state').count(), 1);
	await screenshot(page, 'chat-empty');

	const typed = 'Please show me a map and try the tool — with a title longer than forty';
	const box = page.locator('.input-area textarea');
	await box.fill(typed);
	await box.press('Enter');

	// The live answer: thinking, then the two tool calls, then the answer text.
	const live = page.locator('.streaming-active');
	await live.waitFor();
	assert.equal(await box.isDisabled(), true);
	await live.locator('.tool-call-block').nth(1).waitFor();
	await live.locator('.md-rendered table').waitFor();
	assert.deepEqual(await live.locator('.tool-name').allTextContents(), ['🔧 show_map', '🔧 echo']);
	assert.equal(await live.locator('.thinking-block').getAttribute('open'), null);
	await screenshot(page, 'chat-streaming');

	await live.waitFor({ state: 'detached', timeout: 60_000 });
	const agent = page.locator('.message.agent').last();
	assert.match(await agent.locator('.md-rendered').textContent(), /comes from the stand-in model server/);
	assert.equal(await agent.locator('.tool-call-block').count(), 0, 'tool calls are not kept');
	assert.equal(await box.isDisabled(), false);
	assert.equal(await page.locator('.message.user .message-content').textContent(), typed);

	// The request: the conversation as shown, no key (signed out).
	assert.equal(chatRequests.length, 1);
	assert.deepEqual(chatRequests[0].body, { model: 'desktop', messages: [{ role: 'user', content: typed }], stream: true });
	assert.equal(chatRequests[0].headers.authorization, undefined);

	// Stored: both messages, the thinking with the answer, the title cut at 40.
	const files = await eventually(async () => {
		const all = await conversationFiles(data);
		return all.length === 1 && all[0].title !== 'New Chat' ? all : null;
	}, 'the titled conversation');
	assert.equal(files[0].title, typed.slice(0, 40) + '...');
	const messages = stored(files[0]);
	assert.deepEqual(
		messages.map((m) => [m.role, m.images]),
		[
			['user', []],
			['agent', []]
		]
	);
	assert.equal(messages[0].content, typed);
	assert.equal(messages[0].thinking, '');
	assert.match(messages[1].content, /^This answer comes from the stand-in model server/);
	assert.match(messages[1].thinking, /asks for a tool, so I will call show_map/);
	assert.match(bridge.log(), /save_message ok[\s\S]*save_message ok[\s\S]*rename_conversation ok/);

	// The second exchange goes with the whole conversation and keeps the title.
	await box.fill('And now?');
	await page.locator('.send-btn').click();
	await eventually(async () => (await page.locator('.message').count()) === 4 && (await page.locator('.streaming-active').count()) === 0, 'the second answer');
	assert.deepEqual(
		chatRequests[1].body.messages.map((m) => m.role),
		['user', 'agent', 'user']
	);
	const after = await eventually(async () => {
		const all = await conversationFiles(data);
		return all[0].messages.length === 4 ? all : null;
	}, 'four stored messages');
	assert.equal(after.length, 1);
	assert.equal(after[0].title, typed.slice(0, 40) + '...');
	await screenshot(page, 'chat-exchange');
	assert.deepEqual(browser.problems, []);
});

test('an image alone goes with the stock question and is stored with the message', async (t) => {
	const model = await startModelServer(t, 0);
	const { data, bridge } = await startApp(t);
	const { page, chatRequests } = await openPage(t, bridge, model.url);
	// A picture big enough for the preview's remove button: a piece of the page itself.
	const picture = await page.screenshot({ clip: { x: 0, y: 0, width: 160, height: 100 } });
	const base64 = picture.toString('base64');
	const png = join(await tempDir('image'), 'picture.png');
	await writeFile(png, picture);

	await page.setInputFiles('#imageFileInput', png);
	const preview = page.locator('.pending-image-preview');
	await preview.waitFor();
	assert.equal(await preview.getAttribute('src'), `data:image/png;base64,${base64}`);
	assert.equal(await page.locator('.input-area textarea').getAttribute('placeholder'), 'Add a message or just send...');
	// The same file again is taken again once the preview was removed.
	await page.locator('.pending-image-remove').click();
	await preview.waitFor({ state: 'detached' });
	await page.setInputFiles('#imageFileInput', png);
	await preview.waitFor();
	await page.locator('.send-btn').click();

	await page.locator('.message.agent:not(.streaming-active)').waitFor();
	await page.locator('.streaming-active').waitFor({ state: 'detached' });
	assert.equal(await page.locator('.message.user .message-content').first().textContent(), 'What do you see in this image?');
	assert.equal(await preview.count(), 0);
	const content = chatRequests[0].body.messages[0].content;
	assert.deepEqual(content, [
		{ type: 'text', text: 'What do you see in this image?' },
		{ type: 'image_url', image_url: { url: `data:image/png;base64,${base64}` } }
	]);
	assert.match(await page.locator('.message.agent .md-rendered').textContent(), /I received an image \(image\/png/);

	const [file] = await eventually(async () => {
		const all = await conversationFiles(data);
		return all.length === 1 && all[0].messages.length === 2 && bridge.log().includes('rename_conversation') ? all : null;
	}, 'the stored exchange');
	assert.equal(file.title, '', 'an image alone gives an empty title');
	assert.deepEqual(
		stored(file).map((m) => [m.role, m.images]),
		[
			['user', [`data:image/png;base64,${base64}`]],
			['agent', []]
		]
	);
});

test('a failed exchange shows the error entry and stores nothing', async (t) => {
	const { data, bridge } = await startApp(t);
	const { page, browser } = await openPage(t, bridge, `http://127.0.0.1:${await unusedPort()}`);
	const box = page.locator('.input-area textarea');
	await box.fill('hello?');
	await box.press('Enter');
	const entry = page.locator('.message.agent .md-rendered');
	await entry.waitFor();
	assert.match((await entry.textContent()).trim(), /^Error: TypeError: /);
	await page.locator('.streaming-active').waitFor({ state: 'detached' });
	assert.equal(await box.isDisabled(), false);
	assert.deepEqual(await conversationFiles(data), []);
	assert.ok(!/save_message|create_conversation/.test(bridge.log()), bridge.log());
	assert.deepEqual(browser.problems, []);
});

test('a stored conversation shows thinking, images, map frames, Markdown and math; links go to the opener', async (t) => {
	const { bridge, call } = await startApp(t);
	const conv = await call('create_conversation', { title: 'Stored' });
	const image = `data:image/png;base64,${PIXEL}`;
	await call('save_message', {
		conversationId: conv.id,
		role: 'user',
		content: 'Where is it?\nSecond line <b>not bold</b>',
		images: [image, 'zelka-map://place?lat=1&lon=2'],
		thinking: null
	});
	const answer = [
		'Here it is, see [the map site](https://www.openstreetmap.org/) for more.',
		'',
		'| City | Lat | Lon |',
		'|:-----|----:|----:|',
		'| Graz | 47.07 | 15.44 |',
		'',
		'```python',
		'print("hello")',
		'```',
		'',
		'Inline $a^2 + b^2 = c^2$ and display:',
		'',
		'$$\\int_0^1 x^2\\,dx = \\frac{1}{3}$$',
		'',
		'<img src=x onerror="window.__ran = 1"><script>window.__ran = 2</script>'
	].join('\n');
	await call('save_message', {
		conversationId: conv.id,
		role: 'agent',
		content: answer,
		images: [image, 'zelka-map://route?from_lat=1&from_lon=2&to_lat=3&to_lon=4&label=a?b'],
		thinking: 'First I look the place up.'
	});

	const model = await startModelServer(t);
	const { page, browser, ipcCalls } = await openPage(t, bridge, model.url);
	const agent = page.locator('.message.agent');
	await agent.waitFor();

	const user = page.locator('.message.user');
	assert.equal(await user.locator('img.inline-image').count(), 1);
	assert.equal(await user.locator('img.inline-image').getAttribute('src'), image);
	assert.equal(await user.locator('iframe').count(), 0, 'map links of the user are not shown');
	assert.equal(await user.locator('.message-content b').count(), 0);

	const thinking = agent.locator('.thinking-block');
	assert.equal(await thinking.evaluate((d) => d.open), false);
	assert.equal(await thinking.locator('summary').textContent(), 'thinking');
	assert.equal(await agent.locator('img.tool-image').getAttribute('src'), image);
	const frame = agent.locator('iframe.map-embed');
	assert.equal(await frame.getAttribute('src'), '/map-viewer.html?from_lat=1&from_lon=2&to_lat=3&to_lon=4&label=a?b');
	assert.deepEqual(
		[await frame.getAttribute('frameborder'), await frame.getAttribute('scrolling'), await frame.getAttribute('allowfullscreen')],
		['0', 'no', '']
	);
	const md = agent.locator('.md-rendered');
	// The answer is converted and drawn after its entry is there.
	await page.locator('.message.agent .md-rendered:not([aria-busy]) table').waitFor();
	assert.equal(await md.locator('table th').count(), 3);
	assert.equal(await md.locator('pre code').textContent(), 'print("hello")\n');
	assert.equal(await md.locator('math').count(), 2);
	assert.equal(await md.locator('annotation').first().isVisible(), false, 'the TeX source is not shown');
	assert.equal(await md.locator('.katex-display math[display="block"]').count(), 1);
	assert.equal(await md.locator('script').count(), 0);
	assert.equal(await page.evaluate(() => window.__ran), undefined);
	assert.deepEqual(await computedStyle(page, '.md-rendered th', ['background-color', 'font-weight']), {
		// #ffffff0d: Chromium writes an alpha of 13/255 with two decimals.
		'background-color': 'rgba(255, 255, 255, 0.05)',
		'font-weight': '600'
	});
	assert.deepEqual(await computedStyle(page, '.md-rendered pre', ['background-color', 'border-top-color']), {
		'background-color': cssColor('#111'),
		'border-top-color': cssColor('#333')
	});
	assert.deepEqual(await computedStyle(page, '.message.agent .message-content', ['background-color', 'border-bottom-left-radius']), {
		'background-color': cssColor('#1e1e1e'),
		'border-bottom-left-radius': '4px'
	});
	assert.deepEqual(await computedStyle(page, '.message.user .message-content', ['background-color', 'white-space']), {
		'background-color': cssColor('#24c8db'),
		'white-space': 'pre-wrap'
	});
	await page.locator('.chat').evaluate((c) => (c.scrollTop = 0));
	await screenshot(page, 'chat-stored-top');

	await thinking.locator('summary').click();
	assert.equal(await thinking.evaluate((d) => d.open), true);
	assert.equal(await thinking.locator('.thinking-content').textContent(), 'First I look the place up.');

	// A link opens through the shell's URL opener; the page stays.
	const before = page.url();
	await md.locator('a').click();
	const opened = await eventually(() => ipcCalls.find((c) => c.cmd === 'opener:open_url'), 'the opener call');
	assert.deepEqual(opened.args, { url: 'https://www.openstreetmap.org/' });
	assert.equal(page.url(), before);
	await page.locator('.chat').evaluate((c) => (c.scrollTop = c.scrollHeight));
	await screenshot(page, 'chat-stored');
	assert.deepEqual(browser.problems, []);
});

test('sending while an exchange runs does nothing', async (t) => {
	const model = await startModelServer(t, 40);
	const { data, bridge } = await startApp(t);
	const { page, chatRequests } = await openPage(t, bridge, model.url);
	const box = page.locator('.input-area textarea');
	await box.fill('first');
	await box.press('Enter');
	await page.locator('.streaming-active').waitFor();

	// The controls are disabled; a forced click, Enter and the page's own send change nothing.
	assert.equal(await page.locator('.send-btn').isDisabled(), true);
	assert.equal(await page.locator('.image-upload-btn').isDisabled(), true);
	await page.locator('.send-btn').click({ force: true });
	await box.evaluate((el) => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));
	assert.equal(chatRequests.length, 1);
	await page.locator('.message.user').first().waitFor();
	assert.equal(await page.locator('.message.user').count(), 1);

	await page.locator('.streaming-active').waitFor({ state: 'detached', timeout: 60_000 });
	const files = await eventually(async () => {
		const all = await conversationFiles(data);
		return all.length === 1 && all[0].messages.length === 2 ? all : null;
	}, 'one stored exchange');
	assert.deepEqual(stored(files[0]).map((m) => m.role), ['user', 'agent']);
	assert.equal(chatRequests.length, 1);
});
