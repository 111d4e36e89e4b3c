// One face for both engines, so one check (or one measurement) can run in
// WebKitGTK and in Chromium alike: the page through the dev bridge, script in
// the page, screenshots.

import { openBrowser, screenshot } from '../harness.mjs';
import { openWebKit, webkitBridgeArgs } from './driver.mjs';

export const ENGINES = ['webkit', 'chromium'];

/**
 * The dev bridge's extra arguments `engine` needs for the page's hooks and
 * the `hooks` files of the caller (Chromium installs them itself: give
 * openEngine the same list).
 */
export function bridgeArgsFor(engine, hooks = []) {
	return engine === 'webkit' ? webkitBridgeArgs(hooks) : [];
}

/**
 * Opens `engine` ("webkit" or "chromium") with a viewport of `width` x
 * `height`; `hooks` are script files that run before the page's own (for
 * WebKitGTK they come from the bridge: see bridgeArgsFor); `scriptTimeoutMs`
 * bounds one evaluate in WebKitGTK (Playwright's has no bound); `compositing`
 * is WebKitGTK's (see openWebKit). The answer
 * has goto(url), evaluate(fn, ...args) (fn's source runs
 * in the page, a promise is awaited), waitFor(selector), screenshot(name),
 * close(), and `raw`: the WebKit session or the Playwright page.
 */
export async function openEngine(engine, { width = 900, height = 700, hooks = [], scriptTimeoutMs, compositing } = {}) {
	if (engine === 'webkit') {
		const webkit = await openWebKit({ width, height, scriptTimeoutMs, compositing });
		return {
			name: engine,
			raw: webkit,
			goto: (url) => webkit.goto(url),
			evaluate: (fn, ...args) => webkit.evaluate(fn, ...args),
			waitFor: (selector) => webkit.waitFor(selector),
			screenshot: (name) => webkit.screenshot(`${engine}-${name}`),
			close: () => webkit.close()
		};
	}
	if (engine === 'chromium') {
		const browser = await openBrowser();
		const { page } = browser;
		await page.setViewportSize({ width, height });
		for (const path of hooks) await page.context().addInitScript({ path });
		return {
			name: engine,
			raw: page,
			goto: async (url) => {
				await page.goto(url);
			},
			// As an expression, so any number of (JSON) arguments go along.
			evaluate: (fn, ...args) => page.evaluate(`(${fn})(...${JSON.stringify(args)})`),
			waitFor: (selector) => page.locator(selector).first().waitFor(),
			screenshot: (name) => screenshot(page, `${engine}-${name}`),
			close: () => browser.close()
		};
	}
	throw new Error(`no engine "${engine}" (${ENGINES.join(', ')})`);
}
