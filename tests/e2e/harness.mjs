// Shared parts of the browser tests: the built programs as child processes
// (the dev bridge, the stand-in remote service), a download proxy that can
// hold a file part-way, generated setup files, and Chromium with the bridge
// hooks installed.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { rmSync } from 'node:fs';
import { copyFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile, chmod } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { settled, settledStyleScript } from './style-check.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '../..');
export const buildDir = resolve(repoRoot, process.env.ZELKA_BUILD_DIR ?? 'build/default');
export const artifactsDir = resolve(process.env.ZELKA_E2E_ARTIFACTS ?? join(buildDir, 'e2e-artifacts'));

export const programs = {
	devbridge: join(buildDir, 'tools/devbridge/devbridge'),
	standinService: join(buildDir, 'tools/standin-service/standin-service'),
	standinSidecar: join(buildDir, 'tools/standin-sidecar/standin-sidecar')
};

// The page's code and the browser driver come from the interface's own packages.
const require = createRequire(join(repoRoot, 'ui/package.json'));
const { chromium } = require('playwright-core');

export const MODEL_SERVER_PORT = 9379;
// Bounds against a hang only; no test asserts on how long anything took.
export const LIMIT_MS = 60_000;

// Children started here; whatever a failed test leaves running is ended by
// its own pid when the test process goes, and then the temporary folders go.
const children = new Set();
const temporaries = [];
process.on('exit', () => {
	for (const child of children) {
		try {
			process.kill(child.pid, 'SIGKILL');
		} catch {
			// already gone
		}
	}
	for (const dir of temporaries) rmSync(dir, { recursive: true, force: true });
});

/** Ends `child` by its pid with the test process, should nothing else end it before. */
export function ownChild(child) {
	children.add(child);
	child.once('exit', () => children.delete(child));
	return child;
}

export async function tempDir(prefix) {
	const dir = await mkdtemp(join(tmpdir(), `zelka-e2e-${prefix}-`));
	temporaries.push(dir);
	return dir;
}

/** The environment for a child: the test's own, with home and data pointed into `home` and no API key. */
function childEnvironment(home) {
	const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config') };
	delete env.ZELKA_API_KEY;
	return env;
}

/**
 * Starts a program and waits until its first stdout line matches `ready`
 * (which must capture the port). Returns the running process.
 */
async function startProgram(name, executable, args, env, ready) {
	const child = ownChild(spawn(executable, args, { env, stdio: ['ignore', 'pipe', 'pipe'] }));
	let stdout = '';
	let stderr = '';
	let exited = null;
	child.stdout.on('data', (d) => (stdout += d));
	child.stderr.on('data', (d) => (stderr += d));
	const exit = new Promise((resolve) =>
		child.on('exit', (code, signal) => {
			exited = { code, signal };
			resolve(exited);
		})
	);

	const port = await new Promise((resolve, reject) => {
		const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${stderr}`)), LIMIT_MS);
		const check = () => {
			const line = stdout.split('\n')[0];
			const match = stdout.includes('\n') ? ready.exec(line) : null;
			if (match) {
				clearTimeout(timer);
				resolve(Number(match[1]));
			} else if (exited) {
				clearTimeout(timer);
				reject(new Error(`${name} exited (${JSON.stringify(exited)}):\n${stderr}`));
			}
		};
		child.stdout.on('data', check);
		child.on('exit', check);
	});

	return {
		port,
		url: `http://127.0.0.1:${port}`,
		log: () => stderr,
		/** SIGTERM, then the exit; fails when it does not end. */
		async stop() {
			if (exited) return exited;
			process.kill(child.pid, 'SIGTERM');
			const timer = setTimeout(() => process.kill(child.pid, 'SIGKILL'), LIMIT_MS);
			const result = await exit;
			clearTimeout(timer);
			return result;
		}
	};
}

/** The dev bridge over `dataDir` on a free port. */
export async function startBridge(dataDir, args = []) {
	const home = await tempDir('bridge-home');
	const bridge = await startProgram(
		'devbridge',
		programs.devbridge,
		['--port', '0', '--data-dir', dataDir, ...args],
		childEnvironment(home),
		/^devbridge listening on http:\/\/127\.0\.0\.1:(\d+)$/
	);
	/** The program's commands the bridge has run so far, in order. */
	bridge.commands = () => [...bridge.log().matchAll(/^\[devbridge\] (\S+) (ok|err)$/gm)].map((m) => m[1]);
	return bridge;
}

/**
 * A bridge (with `args`) over a data folder whose setup is complete, with a
 * runtime that ends at once, so nothing takes the model server's port. Gives
 * the data folder, the bridge and `call(cmd, args)`, a command through it.
 */
export async function startMainLayout(t, name, args = []) {
	const data = join(await tempDir(name), 'app');
	const quitter = join(await tempDir('quitter'), 'quitter');
	await writeFile(quitter, '#!/bin/sh\nexit 0\n');
	await chmod(quitter, 0o755);
	await installSetupFiles(data, { runtime: quitter });
	// Downloads go nowhere unless the caller names where.
	const downloads = args.includes('--download-base') ? [] : ['--download-base', `http://127.0.0.1:${await unusedPort()}`];
	const bridge = await startBridge(data, [...downloads, ...args]);
	t.after(async () => {
		const { code, signal } = await bridge.stop();
		assert.equal(code, 0, `bridge ended with ${code ?? signal}:\n${bridge.log()}`);
	});
	const call = async (cmd, callArgs = {}) => {
		const reply = await (
			await fetch(`${bridge.url}/ipc`, { method: 'POST', body: JSON.stringify({ cmd, args: callArgs }) })
		).json();
		if ('err' in reply) throw new Error(`${cmd}: ${reply.err}`);
		return reply.ok;
	};
	return { data, bridge, call };
}

/**
 * Stored conversations made through the commands, `rows` of { title,
 * updatedAt }, their "updatedAt" then set to the given text by rewriting
 * their files. Gives the rows as made.
 */
export async function seedConversations(data, call, rows) {
	const made = [];
	for (const { title } of rows) made.push(await call('create_conversation', { title }));
	const times = new Map(made.map((row, i) => [row.id, rows[i].updatedAt]));
	const dir = join(data, 'conversations');
	for (const file of await readdir(dir)) {
		const path = join(dir, file);
		const record = JSON.parse(await readFile(path, 'utf8'));
		if (!times.has(record.id)) continue;
		record.updatedAt = times.get(record.id);
		await writeFile(path, JSON.stringify(record, null, 2));
	}
	return made;
}

/**
 * The stand-in remote service serving the setup files under `filesDir`, on a
 * free port unless `port` names one (the account commands use the build's
 * fixed address).
 */
export async function startService(filesDir, { port = 0 } = {}) {
	const home = await tempDir('service-home');
	const start = () =>
		startProgram(
			'standin-service',
			programs.standinService,
			['--port', String(port), '--files', filesDir],
			childEnvironment(home),
			/^standin-service listening on http:\/\/127\.0\.0\.1:(\d+)$/
		);
	if (port === 0) return await start();
	// A fixed port is shared with the other test files: wait until it is free.
	let lastError;
	const got = await eventually(() => start().catch((error) => void (lastError = error)), `port ${port}`).catch(() => {
		throw lastError;
	});
	return got;
}

export function sha256(bytes) {
	return createHash('sha256').update(bytes).digest('hex');
}

/**
 * A folder as the remote service serves it: the stand-in model server as the
 * runtime, and a generated model file of `modelBytes` bytes. Returns the
 * folder and the runtime's digest.
 */
export async function makeSetupFiles(modelBytes) {
	const files = await tempDir('files');
	await mkdir(join(files, 'sidecar/linux'), { recursive: true });
	await mkdir(join(files, 'models'), { recursive: true });
	const runtime = join(files, 'sidecar/linux/litert-sidecar');
	await copyFile(programs.standinSidecar, runtime);
	await writeFile(join(files, 'models/desktop.litertlm'), generatedModel(modelBytes));
	return { files, runtimeSha256: sha256(await readFile(runtime)) };
}

/** Bytes that stand for a model: the stand-in only checks that the file is there. */
export function generatedModel(size) {
	const bytes = Buffer.alloc(size);
	for (let i = 0; i < size; i += 1) bytes[i] = (i * 131 + (i >> 8)) & 0xff;
	return bytes;
}

/** Both setup files already in `dataDir`, as a returning user has them. */
export async function installSetupFiles(dataDir, { runtime = programs.standinSidecar } = {}) {
	await mkdir(dataDir, { recursive: true });
	await copyFile(runtime, join(dataDir, 'litert-sidecar'));
	await chmod(join(dataDir, 'litert-sidecar'), 0o755);
	await writeFile(join(dataDir, 'desktop.litertlm'), generatedModel(64 * 1024));
}

/**
 * An HTTP proxy in front of the download service that can stop a file's body
 * part-way until the test lets it go on, so the page can be looked at while a
 * download is under way.
 */
export async function startHoldingProxy(targetPort) {
	const holds = new Map();
	const server = http.createServer((req, res) => {
		const upstream = http.request(
			{ host: '127.0.0.1', port: targetPort, path: req.url, method: req.method, headers: req.headers },
			(answer) => {
				res.writeHead(answer.statusCode, answer.headers);
				void relay(answer, res, holds.get(req.url), Number(answer.headers['content-length']));
			}
		);
		upstream.on('error', () => res.destroy());
		req.pipe(upstream);
	});
	server.listen(0, '127.0.0.1');
	await once(server, 'listening');

	return {
		url: `http://127.0.0.1:${server.address().port}`,
		/** Stops the body of `path` after `fraction` of it; returns the hold. */
		hold(path, fraction) {
			let reached;
			let release;
			const hold = {
				fraction,
				reached: new Promise((r) => (reached = r)),
				gate: new Promise((r) => (release = r)),
				markReached: () => reached(),
				release: () => release()
			};
			holds.set(path, hold);
			return hold;
		},
		async close() {
			for (const hold of holds.values()) hold.release();
			server.closeAllConnections();
			server.close();
		}
	};
}

async function relay(answer, res, hold, total) {
	const limit = hold && Number.isFinite(total) ? Math.floor(total * hold.fraction) : Infinity;
	let sent = 0;
	const write = async (bytes) => {
		if (bytes.length === 0) return;
		if (!res.write(bytes)) await once(res, 'drain');
		sent += bytes.length;
	};
	try {
		for await (const chunk of answer) {
			let rest = chunk;
			if (sent < limit && sent + rest.length >= limit) {
				const head = limit - sent;
				await write(rest.subarray(0, head));
				rest = rest.subarray(head);
				hold.markReached();
				await hold.gate;
			}
			await write(rest);
		}
		res.end();
	} catch {
		res.destroy();
	}
}

/** Whether something answers on 127.0.0.1:`port` right now. */
export function portAnswers(port) {
	return new Promise((resolve) => {
		const socket = net.connect({ host: '127.0.0.1', port });
		socket.once('connect', () => {
			socket.destroy();
			resolve(true);
		});
		socket.once('error', () => resolve(false));
	});
}

/** Polls `check` until it gives a truthy value (returned), at most LIMIT_MS. */
export async function eventually(check, what) {
	const deadline = Date.now() + LIMIT_MS;
	for (;;) {
		const value = await check();
		if (value) return value;
		if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
		await new Promise((r) => setTimeout(r, 100));
	}
}

/** Waits until nothing listens on the model server's port (a test before may still be ending). */
export async function modelServerPortFree() {
	await eventually(async () => !(await portAnswers(MODEL_SERVER_PORT)), `port ${MODEL_SERVER_PORT} to be free`);
}

/** The scripts every page gets before its own: the bridge's hooks, then the test's records. */
export const pageHooks = [join(here, 'bridge-hooks.js'), join(here, 'record-setup-status.js')];

/**
 * Chromium with a fresh profile and the bridge hooks installed in every page
 * (unless `bridgeHooks` is false: a page that never talks to the program).
 * The window's size is the program's window size.
 */
export async function openBrowser({ bridgeHooks = true } = {}) {
	const profile = await tempDir('profile');
	const context = await chromium.launchPersistentContext(profile, {
		executablePath: '/usr/bin/chromium',
		headless: true,
		// Scroll bars as the window shows them (Playwright hides them by default).
		ignoreDefaultArgs: ['--hide-scrollbars'],
		args: [
			'--no-sandbox',
			'--disable-gpu',
			'--disable-background-networking',
			'--disable-component-update',
			'--no-first-run'
		],
		viewport: { width: 900, height: 700 }
	});
	if (bridgeHooks) {
		for (const path of pageHooks) await context.addInitScript({ path });
	}
	const page = context.pages()[0] ?? (await context.newPage());
	const problems = [];
	page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
	return {
		context,
		page,
		problems,
		async close() {
			await context.close();
			await rm(profile, { recursive: true, force: true });
		}
	};
}

export async function screenshot(page, name) {
	await mkdir(artifactsDir, { recursive: true });
	const path = join(artifactsDir, `${name}.png`);
	await page.screenshot({ path });
	return path;
}

/** "#rrggbb", "#rgb", "#rrggbbaa" or "#rgba" as Chromium's computed colour text. */
export function cssColor(hex) {
	let digits = hex.slice(1);
	if (digits.length <= 4) digits = [...digits].map((d) => d + d).join('');
	const [r, g, b] = [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16));
	if (digits.length === 6) return `rgb(${r}, ${g}, ${b})`;
	const byte = parseInt(digits.slice(6, 8), 16);
	// Chromium writes the alpha with two decimals when they give back the same
	// byte (0x80 is 0.5), else three, trailing zeros dropped.
	const two = Number((byte / 255).toFixed(2));
	const alpha = Math.round(two * 255) === byte ? two : Number((byte / 255).toFixed(3));
	return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

/**
 * The resting computed values of `properties` for the first element matching
 * `selector`: read once no transition or animation runs (style-check.mjs).
 */
export async function computedStyle(page, selector, properties) {
	return await page.evaluate(settledStyleScript(selector, properties));
}

/** Resolves once the page's transitions and finite animations have ended. */
export async function settle(page) {
	await page.evaluate(settled);
}

/** A loopback HTTP server answering every request with `html`, closed after test `t`; its address. */
export async function servePage(t, html) {
	const server = http.createServer((req, res) => res.end(html));
	server.listen(0, '127.0.0.1');
	await once(server, 'listening');
	t.after(() => server.close());
	return `http://127.0.0.1:${server.address().port}/`;
}

/** A loopback port where nothing listens (bound a moment ago, then closed). */
export async function unusedPort() {
	const server = net.createServer();
	server.listen(0, '127.0.0.1');
	await once(server, 'listening');
	const { port } = server.address();
	server.close();
	await once(server, 'close');
	return port;
}

/** Waits until the locator's text matches `pattern`; the match. */
export async function textMatching(locator, pattern, what) {
	return await eventually(async () => {
		const text = (await locator.count()) > 0 ? await locator.first().textContent() : null;
		return text === null ? null : pattern.exec(text.trim());
	}, what ?? String(pattern));
}

/** The setup screen's rows as the user sees them. */
export async function setupRows(page) {
	return await page.locator('.setup-item').evaluateAll((rows) =>
		rows.map((row) => {
			const spans = [...row.querySelectorAll('span')].map((s) => s.textContent.trim());
			return { done: row.classList.contains('done'), check: spans[0], name: spans[1], note: spans[2] ?? '' };
		})
	);
}
