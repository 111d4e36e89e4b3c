// WebKitGTK, the engine the program's window runs, driven over classic
// WebDriver: Xvfb, Debian's WebKitWebDriver and its MiniBrowser, with plain
// HTTP calls. Classic WebDriver has no "script before the page's own" hook,
// so a page of the dev bridge gets the hooks from the bridge itself: start it
// with webkitBridgeArgs() (see README.md beside this file).

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { LIMIT_MS, artifactsDir, eventually, ownChild, pageHooks, tempDir, unusedPort } from '../harness.mjs';
import { settled, settledStyleScript } from '../style-check.mjs';

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export const WEBDRIVER = '/usr/bin/WebKitWebDriver';

/** The dev bridge's arguments that give every page the hooks (Chromium adds them as init scripts). */
export function webkitBridgeArgs(extraHooks = []) {
	return [...pageHooks, join(import.meta.dirname, 'record-errors.js'), ...extraHooks].flatMap((file) => [
		'--serve-hooks',
		file
	]);
}

// The key of an element reference in WebDriver's JSON.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

/** A WebDriver error answer as a thrown Error naming the command. */
class WebDriverError extends Error {
	constructor(what, value) {
		super(`${what}: ${value?.error ?? 'error'}: ${value?.message ?? JSON.stringify(value)}`);
		this.code = value?.error;
	}
}

/**
 * Starts Xvfb on a free display number (it picks one itself and says which).
 * With -noreset: by default the server resets whenever its last client
 * leaves, and a client connecting during that reset can wait forever.
 */
async function startXvfb(width, height) {
	const child = ownChild(
		spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
			stdio: ['ignore', 'ignore', 'pipe', 'pipe']
		})
	);
	let stderr = '';
	child.stderr.on('data', (d) => (stderr += d));
	const display = await new Promise((resolve, reject) => {
		let text = '';
		const timer = setTimeout(() => reject(new Error(`Xvfb did not start:\n${stderr}`)), LIMIT_MS);
		child.stdio[3].on('data', (d) => {
			text += d;
			if (text.includes('\n')) {
				clearTimeout(timer);
				resolve(`:${text.trim()}`);
			}
		});
		child.once('exit', (code) => {
			clearTimeout(timer);
			reject(new Error(`Xvfb exited (${code}):\n${stderr}`));
		});
	});
	return { child, display };
}

/** Pids of the processes whose environment holds `HOME=home` (the browser's own). */
export async function processesWithHome(home) {
	const found = [];
	for (const entry of await readdir('/proc')) {
		if (!/^\d+$/.test(entry)) continue;
		const environ = await readFile(`/proc/${entry}/environ`, 'latin1').catch(() => '');
		if (environ.split('\0').includes(`HOME=${home}`)) found.push(Number(entry));
	}
	return found;
}

async function stopChild(child) {
	if (child.exitCode !== null || child.signalCode !== null) return;
	const exited = once(child, 'exit');
	child.kill('SIGTERM');
	const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
	await exited;
	clearTimeout(timer);
}

/**
 * Opens MiniBrowser under WebDriver on a display of its own, with the page's
 * viewport `width` x `height` (the program's window size by default); a script
 * (evaluate and the like) may run `scriptTimeoutMs` (a benchmark may need
 * longer than a test's 60 s); `compositing: false` draws as the program's
 * window does, without accelerated compositing (no screenshots then).
 * Returns the session (see the methods below); close() ends every process
 * and removes every folder it made.
 */
export async function openWebKit({ width = 900, height = 700, scriptTimeoutMs = LIMIT_MS, compositing = true } = {}) {
	const home = await tempDir('webkit-home');
	const xvfb = await startXvfb(1600, 1200);
	const env = {
		...process.env,
		DISPLAY: xvfb.display,
		HOME: home,
		XDG_DATA_HOME: join(home, 'data'),
		XDG_CONFIG_HOME: join(home, 'config'),
		XDG_CACHE_HOME: join(home, 'cache'),
		XDG_RUNTIME_DIR: join(home, 'runtime'),
		TMPDIR: join(home, 'tmp'),
		// No accessibility bus and no session bus to look for on a bare display.
		NO_AT_BRIDGE: '1',
		DBUS_SESSION_BUS_ADDRESS: 'disabled:',
		GDK_BACKEND: 'x11'
	};
	// The program's window draws without accelerated compositing (its web
	// view's hardware acceleration policy); MiniBrowser has no option for that
	// policy, and this is WebKitGTK's own switch for it. Tests keep the
	// engine's default: without compositing WebDriver's screenshots never come.
	if (!compositing) env.WEBKIT_DISABLE_COMPOSITING_MODE = '1';
	delete env.WAYLAND_DISPLAY;
	await Promise.all(['data', 'config', 'cache', 'tmp'].map((d) => mkdir(join(home, d), { recursive: true })));
	await mkdir(join(home, 'runtime'), { recursive: true, mode: 0o700 });

	const port = await unusedPort();
	const driver = ownChild(spawn(WEBDRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] }));
	let driverLog = '';
	driver.stdout.on('data', (d) => (driverLog += d));
	driver.stderr.on('data', (d) => (driverLog += d));
	const base = `http://127.0.0.1:${port}`;

	async function request(method, path, body) {
		const response = await fetch(`${base}${path}`, {
			method,
			headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
			body: body === undefined ? undefined : JSON.stringify(body),
			// The driver ends a script at its own limit; this is against a hung driver.
			signal: AbortSignal.timeout(scriptTimeoutMs + LIMIT_MS)
		});
		const answer = await response.json().catch(() => ({}));
		if (!response.ok) throw new WebDriverError(`${method} ${path}`, answer.value);
		return answer.value;
	}

	const cleanUp = async () => {
		await stopChild(driver);
		// MiniBrowser goes with its display, should the session not have ended it.
		await stopChild(xvfb.child);
		// Its web and network processes end a little later, still writing their
		// caches into the home folder: remove it once nothing runs with it.
		await eventually(async () => (await processesWithHome(home)).length === 0, 'the browser processes to end').catch(
			async () => {
				for (const pid of await processesWithHome(home)) {
					try {
						process.kill(pid, 'SIGKILL');
					} catch {
						// gone meanwhile
					}
				}
				await eventually(async () => (await processesWithHome(home)).length === 0, 'the browser processes to be killed');
			}
		);
		await rm(home, { recursive: true, force: true });
	};

	let sessionId;
	let version;
	try {
		await eventually(async () => (await request('GET', '/status').catch(() => null))?.ready, 'WebKitWebDriver');
		const created = await request('POST', '/session', {
			capabilities: {
				alwaysMatch: {
					browserName: 'MiniBrowser',
					'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] },
					timeouts: { script: scriptTimeoutMs, pageLoad: LIMIT_MS, implicit: 0 }
				}
			}
		});
		sessionId = created.sessionId;
		version = created.capabilities?.browserVersion;
	} catch (error) {
		await cleanUp();
		throw new Error(`${error.message}\n${driverLog}`);
	}
	const session = (method, path, body) => request(method, `/session/${sessionId}${path}`, body);

	const webkit = {
		/** WebKitGTK's version as WebDriver reports it. */
		version,
		/** The X display the browser is on (for xdotool and the like). */
		display: xvfb.display,
		/** The home folder of the driver and the browser (gone after close()). */
		home,

		/** Loads `url` and waits for its load event (WebDriver's normal page load). */
		async goto(url) {
			await session('POST', '/url', { url });
		},

		/**
		 * Runs `fn(...args)` in the page and gives its value; a returned
		 * promise is awaited. `fn` is sent as its source text, so it sees
		 * only its arguments (JSON values) and the page's globals. A throw
		 * comes back as an Error with the page's text and stack (JSC's stack
		 * does not repeat the message, hence both).
		 */
		async evaluate(fn, ...args) {
			const script = `const done = arguments[arguments.length - 1];
				Promise.resolve()
					.then(() => (${fn}).apply(null, Array.prototype.slice.call(arguments, 0, -1)))
					.then((value) => done({ value: value === undefined ? null : value }),
						(error) => done({ error: String(error) + (error && error.stack ? '\\n' + error.stack : '') }));`;
			const answer = await session('POST', '/execute/async', { script, args });
			if (answer?.error) throw new Error(`in the page: ${answer.error}`);
			return answer.value;
		},

		/** WebDriver's synchronous script: `script` is a function body, `arguments` its args. */
		async executeSync(script, args = []) {
			return await session('POST', '/execute/sync', { script, args });
		},

		/** WebDriver's asynchronous script: the body calls arguments[arguments.length - 1] with its value. */
		async executeAsync(script, args = []) {
			return await session('POST', '/execute/async', { script, args });
		},

		/** Waits until `selector` matches something in the page. */
		async waitFor(selector, what = selector) {
			await eventually(() => webkit.evaluate((s) => document.querySelector(s) !== null, selector), what);
		},

		/** The WebDriver reference of the first match of `selector` (an error when there is none). */
		async element(selector) {
			const found = await session('POST', '/element', { using: 'css selector', value: selector });
			return found[ELEMENT_KEY];
		},

		/** Moves the pointer to the middle of the first match of `selector` (a real hover: :hover applies). */
		async hover(selector) {
			const origin = { [ELEMENT_KEY]: await webkit.element(selector) };
			await session('POST', '/actions', {
				actions: [
					{
						type: 'pointer',
						id: 'mouse',
						parameters: { pointerType: 'mouse' },
						actions: [{ type: 'pointerMove', x: 0, y: 0, origin }]
					}
				]
			});
			// The command may return before the page has taken the move in; a
			// hover look read (or waited for) before that would be the old one.
			await eventually(() => webkit.evaluate((s) => document.querySelector(s).matches(':hover'), selector), `${selector} to be hovered`);
		},

		/**
		 * Moves the pointer to (x, y) of the viewport, then waits until the page's
		 * hover state has left every control (WebKit takes a move in after the
		 * command returns, and after a layout change it moves the hover again on
		 * a timer of its own).
		 */
		async pointerTo(x, y) {
			await webkit.actions([
				{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', origin: 'viewport', x, y }] }
			]);
			await eventually(
				() => webkit.evaluate(() => document.querySelector(':is(button, a, input, textarea, select, [title]):hover') === null),
				`the hover to leave the controls once the pointer is at ${x}, ${y}`
			);
		},

		/** WebDriver's input actions as they stand (pointer and key sequences), then their release. */
		async actions(sources) {
			await session('POST', '/actions', { actions: sources });
			await session('DELETE', '/actions');
		},

		/** Clicks the first match of `selector` the way WebDriver does (scrolled into view, hit-tested). */
		async click(selector) {
			await session('POST', `/element/${await webkit.element(selector)}/click`, {});
		},

		/** Types `text` into the first match of `selector`. */
		async type(selector, text) {
			await session('POST', `/element/${await webkit.element(selector)}/value`, { text });
		},

		/** Waits until every CSS transition and finite animation of the page has finished. */
		async animationsDone() {
			await webkit.evaluate(settled);
		},

		/** The resting computed values of `properties` for the first match of `selector`. */
		async computedStyle(selector, properties) {
			return await webkit.evaluate(`() => ${settledStyleScript(selector, properties)}`);
		},

		/** The trimmed text of the first match of `selector`, or null. */
		async text(selector) {
			return await webkit.evaluate((s) => document.querySelector(s)?.textContent.trim() ?? null, selector);
		},

		/** Sets the page's viewport (MiniBrowser's window also holds its tool bar). */
		async setViewportSize(w, h) {
			let outer = { width: w, height: h };
			for (let tries = 0; tries < 5; tries += 1) {
				const rect = await session('POST', '/window/rect', outer);
				// The page hears of the new size after the command returns: read its
				// viewport once its window has the size the command reports.
				await eventually(
					() => webkit.evaluate((rw, rh) => outerWidth === rw && outerHeight === rh, rect.width, rect.height),
					`the page's window to become ${rect.width}x${rect.height}`
				);
				const inner = await webkit.evaluate(() => [innerWidth, innerHeight]);
				if (inner[0] === w && inner[1] === h) return;
				outer = { width: outer.width + (w - inner[0]), height: outer.height + (h - inner[1]) };
			}
			throw new Error(`the viewport did not become ${w}x${h}`);
		},

		/** A PNG of the viewport in the artifacts folder as `<name>.png`; its path. */
		async screenshot(name) {
			// WebKit hands over the last frame it drew: let it draw what the page holds now.
			await webkit.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
			const png = Buffer.from(await session('GET', '/screenshot'), 'base64');
			await mkdir(artifactsDir, { recursive: true });
			const path = join(artifactsDir, `${name}.png`);
			await writeFile(path, png);
			return path;
		},

		/** Uncaught errors and unhandled rejections of the page so far (needs record-errors.js). */
		async problems() {
			return await webkit.evaluate(() => window.__pageErrors ?? ['record-errors.js is not installed']);
		},

		/** Ends the session, the driver, the display, and removes the browser's folders. */
		async close() {
			await session('DELETE', '').catch(() => {});
			await cleanUp();
		}
	};
	try {
		await webkit.setViewportSize(width, height);
	} catch (error) {
		await webkit.close();
		throw error;
	}
	return webkit;
}
