// Brings the real page into each state of style-table.mjs. The programs (the
// dev bridge over prepared data, the stand-in service, a model server that
// answers as a test needs) run in node; the page is driven through a small
// driver interface, so a WebDriver client for WebKitGTK can bring the page
// into the same states as Playwright does in Chromium:
//
//   goto(url)                      load the page (not waiting for it to settle)
//   waitFor(selector, {gone})      until an element matches (or none does)
//   click(selector, {button, position})
//   hover(selector), focus(selector), fill(selector, text), press(key)
//   setFiles(selector, path)       choose a file in a file input
//   evaluate(fn, arg)              run a self-contained function in the page
//   settled()                      until no transition or animation runs
//   useModelServer(url)            the page's requests to 127.0.0.1:9379 reach
//                                  `url` instead (Chromium routes them; under
//                                  WebKitGTK, in a private network namespace,
//                                  serve the model server on 9379 itself)

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { chmod, unlink, writeFile } from 'node:fs/promises';
import http from 'node:http';
import { join } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';

import {
	installSetupFiles,
	makeSetupFiles,
	startBridge,
	startHoldingProxy,
	startService,
	tempDir,
	unusedPort
} from './harness.mjs';

/** A small PNG with a gradient, as the page shows attached and stored images. */
function gradientPng(width, height) {
	const rows = [];
	for (let y = 0; y < height; y += 1) {
		rows.push(Buffer.from([0]));
		for (let x = 0; x < width; x += 1) rows.push(Buffer.from([36 + x * 3, 200 - y * 3, 219]));
	}
	const chunk = (type, data) => {
		const length = Buffer.alloc(4);
		length.writeUInt32BE(data.length);
		const crc = Buffer.alloc(4);
		crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
		return Buffer.concat([length, Buffer.from(type), data, crc]);
	};
	const header = Buffer.alloc(13);
	header.writeUInt32BE(width, 0);
	header.writeUInt32BE(height, 4);
	header.set([8, 2, 0, 0, 0], 8);
	return Buffer.concat([
		Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
		chunk('IHDR', header),
		chunk('IDAT', deflateSync(Buffer.concat(rows))),
		chunk('IEND', Buffer.alloc(0))
	]);
}
export const SMALL_PNG = gradientPng(48, 32).toString('base64');

export const LONG_TITLE = 'A conversation title far longer than the sidebar is wide, so it must be cut';
export const LONG_WORD = 'Supercalifragilistic'.repeat(20);

/** What the open conversation of the main world holds: every kind of Markdown, thinking, images, a map. */
export const RICH_MESSAGES = [
	{
		role: 'user',
		content: 'First line\nsecond line\n    kept indented',
		images: [`data:image/png;base64,${SMALL_PNG}`, 'zelka-map://show?mode=point&lat=47.07&lon=15.44']
	},
	{
		role: 'agent',
		thinking: Array.from({ length: 40 }, (_, i) => `Step ${i + 1}: weighing what to show next.`).join('\n'),
		content: [
			'# Heading one',
			'## Heading two',
			'### Heading three',
			'#### Heading four',
			'A paragraph with **bold**, *italic*, `inline code` and a [link](https://example.com).',
			'',
			'- first item',
			'- second item',
			'',
			'1. one',
			'2. two',
			'',
			'> A quoted line.',
			'',
			'---',
			'',
			'| Name | Value |',
			'|------|-------|',
			'| alpha | 1 |',
			'| beta | 2 |',
			'',
			'```',
			`const wide = "${'x'.repeat(300)}";`,
			'```',
			'',
			'Inline math $a+b=c$ in a line.',
			'',
			`$$${Array.from({ length: 120 }, (_, i) => `x_{${i}}`).join('+')}$$`
		].join('\n'),
		images: [`data:image/png;base64,${SMALL_PNG}`, 'zelka-map://show?mode=point&lat=47.07&lon=15.44&zoom=13&label=Graz']
	},
	{ role: 'user', content: 'And a long word?' },
	{ role: 'agent', content: LONG_WORD }
];

// ---- the model server the page polls and streams from ---------------------

/**
 * Answers the page's requests to the model server: the status poll with the
 * status set last (an error status until one is set, so the badges keep their
 * first look), and a chat request with what `holdChat` names, held open
 * until the server closes: "nothing" sends no fragment, "tools" sends
 * thinking and one tool call.
 */
export async function startLookModelServer(port = 0) {
	let status = null;
	let chat = 'nothing';
	const open = new Set();
	const server = http.createServer((req, res) => {
		const cors = {
			'Access-Control-Allow-Origin': '*',
			'Access-Control-Allow-Headers': '*',
			'Access-Control-Allow-Methods': 'GET, POST, OPTIONS'
		};
		if (req.method === 'OPTIONS') {
			res.writeHead(204, cors).end();
		} else if (req.url === '/v1/status') {
			if (status === null) res.writeHead(503, cors).end();
			else res.writeHead(200, { ...cors, 'Content-Type': 'application/json' }).end(JSON.stringify(status));
		} else if (req.url === '/v1/chat/completions') {
			req.resume();
			res.writeHead(200, { ...cors, 'Content-Type': 'text/event-stream' });
			open.add(res);
			res.on('close', () => open.delete(res));
			if (chat === 'tools') {
				const send = (delta) => res.write(`data: ${JSON.stringify({ choices: [{ delta }] })}\n\n`);
				send({ reasoning_content: 'The user asks for the weather, so I call the weather tool.' });
				send({ tool_calls: [{ index: 0, function: { name: 'get_weather', arguments: '{"location": ' } }] });
				send({ tool_calls: [{ index: 0, function: { arguments: '"Graz", "unit": "celsius"}' } }] });
			} else {
				res.write(': waiting\n\n');
			}
		} else {
			res.writeHead(404, cors).end();
		}
	});
	server.listen(port, '127.0.0.1');
	await once(server, 'listening');
	return {
		url: `http://127.0.0.1:${server.address().port}`,
		setStatus(body) {
			status = body;
		},
		holdChat(kind) {
			chat = kind;
		},
		async close() {
			for (const res of open) res.destroy();
			server.closeAllConnections();
			server.close();
		}
	};
}

// ---- the worlds: programs and data that states share ------------------------

async function quitterRuntime() {
	const quitter = join(await tempDir('quitter'), 'quitter');
	await writeFile(quitter, '#!/bin/sh\nexit 0\n');
	await chmod(quitter, 0o755);
	return quitter;
}

function caller(bridge) {
	return async (cmd, args = {}) => {
		const reply = await (await fetch(`${bridge.url}/ipc`, { method: 'POST', body: JSON.stringify({ cmd, args }) })).json();
		if ('err' in reply) throw new Error(`${cmd}: ${reply.err}`);
		return reply.ok;
	};
}

/** A bridge over a complete setup whose runtime ends at once; `call` runs a command. */
async function mainBridge(name, bridgeArgs) {
	const data = join(await tempDir(name), 'app');
	await installSetupFiles(data, { runtime: await quitterRuntime() });
	const bridge = await startBridge(data, [...bridgeArgs, '--download-base', `http://127.0.0.1:${await unusedPort()}`]);
	return { bridge, call: caller(bridge) };
}

async function stopped(bridge) {
	const { code, signal } = await bridge.stop();
	assert.equal(code, 0, `bridge ended with ${code ?? signal}:\n${bridge.log()}`);
}

/**
 * The worlds take { bridgeArgs, modelServerPort }: arguments every bridge
 * gets (WebKitGTK needs the bridge to serve the test hooks) and the port of
 * the model server (0: any; under WebKitGTK the page's own 9379).
 */
export const WORLDS = {
	async checking({ bridgeArgs = [] } = {}) {
		const data = join(await tempDir('look-checking'), 'app');
		const bridge = await startBridge(data, [
			...bridgeArgs,
			'--setup-status-delay-ms',
			'20000',
			'--download-base',
			`http://127.0.0.1:${await unusedPort()}`
		]);
		return { url: bridge.url, close: () => stopped(bridge) };
	},

	async 'setup-download'({ bridgeArgs = [] } = {}) {
		const { files, runtimeSha256 } = await makeSetupFiles(4 * 1024 * 1024);
		const service = await startService(files);
		const proxy = await startHoldingProxy(service.port);
		proxy.hold('/models/desktop.litertlm', 0.4);
		// The runtime is there: the page downloads the model at once.
		const data = join(await tempDir('look-setup'), 'app');
		await installSetupFiles(data);
		await unlink(join(data, 'desktop.litertlm'));
		const bridge = await startBridge(data, [...bridgeArgs, '--download-base', proxy.url, '--sidecar-sha256', runtimeSha256]);
		return {
			url: bridge.url,
			async close() {
				await proxy.close();
				await stopped(bridge);
				await service.stop();
			}
		};
	},

	async 'setup-error'({ bridgeArgs = [] } = {}) {
		const data = join(await tempDir('look-setup-error'), 'app');
		const bridge = await startBridge(data, [...bridgeArgs, '--download-base', `http://127.0.0.1:${await unusedPort()}`]);
		return { url: bridge.url, close: () => stopped(bridge) };
	},

	async main({ bridgeArgs = [], modelServerPort = 0 } = {}) {
		const { bridge, call } = await mainBridge('look-main', bridgeArgs);
		for (let i = 0; i < 18; i += 1) await call('create_conversation', { title: `Conversation number ${i + 1}` });
		await call('create_conversation', { title: LONG_TITLE });
		const rich = await call('create_conversation', { title: 'Everything Markdown can show' });
		for (const m of RICH_MESSAGES) await call('save_message', { conversationId: rich.id, ...m });
		const modelServer = await startLookModelServer(modelServerPort);
		return {
			url: bridge.url,
			modelServer,
			// The page opens the newest conversation itself once its list has come.
			started: '.conv-item.active',
			async close() {
				await modelServer.close();
				await stopped(bridge);
			}
		};
	},

	async empty({ bridgeArgs = [], modelServerPort = 0 } = {}) {
		const { bridge, call } = await mainBridge('look-empty', bridgeArgs);
		const modelServer = await startLookModelServer(modelServerPort);
		return {
			url: bridge.url,
			modelServer,
			call,
			async close() {
				await modelServer.close();
				await stopped(bridge);
			}
		};
	}
};

/** The world each state is made in. */
export const STATE_WORLD = {
	checking: 'checking',
	'setup-download': 'setup-download',
	'setup-error': 'setup-error',
	empty: 'empty',
	'account-success': 'empty',
	'account-signed-in': 'empty'
};
export const worldOf = (state) => STATE_WORLD[state] ?? 'main';

// ---- the states ---------------------------------------------------------------

async function mainLayout(drive, world) {
	await drive.useModelServer(world.modelServer.url);
	await drive.goto(world.url);
	await drive.waitFor('.app-layout');
	// What the page does by itself on start comes before the state's own steps:
	// a row turning active while the rows are read would be read mid-fade.
	if (world.started) await drive.waitFor(world.started);
}

/** The newest conversation is open and listed (the page opens it itself). */
async function newestOpen(drive, world) {
	await mainLayout(drive, world);
	await drive.waitFor('.conv-item.active');
}

async function openThinking(drive) {
	// The conversation is drawn whole first: an entry still being drawn may be
	// put in place anew, and a block opened in it before then would close again.
	await drive.waitFor('.md-rendered[aria-busy="true"]', { gone: true });
	if (await drive.evaluate(() => document.querySelector('.thinking-block summary') !== null)) {
		await drive.click('.thinking-block summary');
		await drive.waitFor('.thinking-block[open]');
	}
}

async function accountPanel(drive) {
	await drive.click('.settings-btn');
	await drive.waitFor('.settings-panel');
	// A pointer does not reach the panel's controls while it slides in.
	await drive.settled();
}

/**
 * Sends a message once the input area is there and waits for `shown`;
 * otherwise says why the state cannot be made.
 */
async function send(drive, world, text, hold, shown) {
	await newestOpen(drive, world);
	if (!(await drive.evaluate(() => document.querySelector('.input-area textarea') !== null))) {
		return { unavailable: 'the input area is not on the page, so no message can be sent' };
	}
	world.modelServer.holdChat(hold);
	await drive.fill('.input-area textarea', text);
	await drive.press('Enter');
	await drive.waitFor(shown);
	return null;
}

export const PRODUCERS = {
	async checking(drive, world) {
		await drive.goto(world.url);
		await drive.waitFor('.setup-checking');
	},
	async 'setup-download'(drive, world) {
		await drive.goto(world.url);
		await drive.waitFor('.setup-progress-bar');
		await drive.waitFor('.setup-item.done');
		// The bar slides to its width; wait until it is there.
		await drive.waitFor('.setup-status');
	},
	async 'setup-error'(drive, world) {
		await drive.goto(world.url);
		await drive.waitFor('.setup-error');
		await drive.waitFor('.setup-btn');
	},
	async main(drive, world) {
		world.modelServer.setStatus(null);
		await newestOpen(drive, world);
		await openThinking(drive);
	},
	async 'status-cloud'(drive, world) {
		world.modelServer.setStatus({ backend: 'cloud', model_loaded: true });
		await mainLayout(drive, world);
		await drive.waitFor('.backend-cloud');
		world.modelServer.setStatus(null);
	},
	async 'status-local'(drive, world) {
		world.modelServer.setStatus({ backend: 'local', model_loaded: true });
		await mainLayout(drive, world);
		await drive.waitFor('header .status-badge.loaded');
		await drive.waitFor('.backend-local');
		world.modelServer.setStatus(null);
	},
	async renaming(drive, world) {
		await newestOpen(drive, world);
		await drive.hover('.conv-item.active');
		await drive.click('.conv-item.active .conv-action-btn[title="Rename"]');
		await drive.waitFor('.rename-input');
	},
	async 'sidebar-closed'(drive, world) {
		await newestOpen(drive, world);
		await drive.click('.hamburger-btn');
		await drive.waitFor('.sidebar:not(.open)');
	},
	async 'context-menu'(drive, world) {
		await newestOpen(drive, world);
		await drive.click('.conv-item:nth-child(2)', { button: 'right', position: { x: 60, y: 12 } });
		await drive.waitFor('.context-menu');
	},
	async dialog(drive, world) {
		await newestOpen(drive, world);
		await drive.hover('.conv-item.active');
		await drive.click('.conv-item.active .conv-action-delete');
		await drive.waitFor('.modal-card');
	},
	async 'account-sign-in'(drive, world) {
		await mainLayout(drive, world);
		await accountPanel(drive);
		// Whether a service answers at the account address or none does, the
		// sign-in fails and says so.
		await drive.fill('.settings-input[type="email"]', 'nobody@example.com');
		await drive.fill('.settings-input[type="password"]', 'not the password');
		await drive.click('.auth-submit-btn');
		await drive.waitFor('.auth-error');
	},
	async 'account-sign-up'(drive, world) {
		await mainLayout(drive, world);
		await accountPanel(drive);
		await drive.click('.auth-tab:not(.active)');
		await drive.waitFor('.settings-input[placeholder="Display Name"]');
	},
	async 'pending-image'(drive, world) {
		await newestOpen(drive, world);
		if (!(await drive.evaluate(() => document.querySelector('.image-file-input') !== null))) {
			return { unavailable: 'the input area is not on the page, so no image can be attached' };
		}
		const file = join(await tempDir('look-image'), 'small.png');
		await writeFile(file, Buffer.from(SMALL_PNG, 'base64'));
		await drive.setFiles('.image-file-input', file);
		await drive.waitFor('.pending-image-wrap');
		return null;
	},
	waiting: (drive, world) => send(drive, world, 'Hello there', 'nothing', '.typing'),
	streaming: (drive, world) => send(drive, world, 'What is the weather in Graz?', 'tools', '.tool-args'),
	async empty(drive, world) {
		await mainLayout(drive, world);
		await drive.waitFor('.conv-empty');
	},
	async 'account-success'(drive, world) {
		// The account commands reach the stand-in service at the build's fixed port.
		const service = await startService(await tempDir('no-files'), { port: 9411 });
		try {
			await mainLayout(drive, world);
			await accountPanel(drive);
			await drive.click('.auth-tab:not(.active)');
			await drive.fill('.settings-input[type="email"]', `look-${process.pid}-${Date.now()}@example.com`);
			await drive.fill('.settings-input[type="password"]', 'a long enough password');
			await drive.fill('.settings-input[placeholder="Display Name"]', 'Look');
			await drive.click('.auth-submit-btn');
			await drive.waitFor('.status-badge.signed-in');
		} finally {
			await service.stop();
		}
		await drive.click('.settings-close');
		await drive.waitFor('.settings-panel', { gone: true });
		await drive.click('.logout-btn');
		await drive.waitFor('.conv-empty');
		await accountPanel(drive);
		await drive.waitFor('.auth-success');
	},
	async 'account-signed-in'(drive, world) {
		await world.call('save_settings', { apiKey: 'look-test-key' });
		await mainLayout(drive, world);
		await accountPanel(drive);
		await drive.waitFor('.status-badge.signed-in');
	}
};
