// The WebKitGTK driver itself, on a page of its own: script with arguments
// and promises, errors from the page, the viewport, screenshots, input, and
// that closing leaves no process and no folder behind.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import test from 'node:test';

import { eventually, servePage } from '../harness.mjs';
import { openWebKit, processesWithHome } from './driver.mjs';

const PAGE = `<!doctype html><html><head><style>
	body { margin: 0; background: #123456; }
	#box { width: 100px; height: 50px; background: #ff0000; transition: opacity 0.2s; }
	#box:hover { opacity: 0.5; }
</style></head><body><div id="box"></div><input id="field"></body></html>`;

test('the WebKitGTK driver: script, viewport, screenshots, input, and a clean close', async (t) => {
	const url = await servePage(t, PAGE);
	const webkit = await openWebKit({ width: 640, height: 480 });
	let closed = false;
	t.after(() => closed || webkit.close());
	assert.match(webkit.version, /^\d+\.\d+/);
	await webkit.goto(url);

	// Arguments go in as JSON, promises are awaited, page errors come back as errors.
	assert.deepEqual(await webkit.evaluate((a, b) => ({ sum: a.n + b, size: [innerWidth, innerHeight] }), { n: 2 }, 3), {
		sum: 5,
		size: [640, 480]
	});
	assert.equal(await webkit.evaluate(() => new Promise((r) => setTimeout(() => r('later'), 20))), 'later');
	assert.equal(await webkit.evaluate(() => undefined), null);
	await assert.rejects(webkit.evaluate(() => Promise.reject(new Error('no luck'))), /in the page: Error: no luck/);
	await assert.rejects(webkit.evaluate(() => missing.call()), /in the page: ReferenceError/);
	assert.equal(await webkit.executeSync('return arguments[0] * 2', [21]), 42);
	assert.equal(await webkit.executeAsync('arguments[1](arguments[0] + 1)', [41]), 42);

	// The smallest window the program allows, as a viewport; screenshots have its size.
	await webkit.setViewportSize(500, 400);
	assert.deepEqual(await webkit.evaluate(() => [innerWidth, innerHeight]), [500, 400]);
	const png = await readFile(await webkit.screenshot('webkit-driver-500x400'));
	assert.equal(png.toString('latin1', 1, 4), 'PNG');
	assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [500, 400]);

	// A real pointer and real keys.
	await webkit.hover('#box');
	await webkit.animationsDone();
	assert.equal(await webkit.evaluate(() => getComputedStyle(document.querySelector('#box')).opacity), '0.5');
	await webkit.type('#field', 'Grüße 1+1');
	assert.equal(await webkit.evaluate(() => document.querySelector('#field').value), 'Grüße 1+1');
	await webkit.click('#box');
	assert.equal(await webkit.evaluate(() => document.activeElement.id), '', 'the click took the focus from the field');
	await assert.rejects(webkit.click('#nothing'), /no such element/);

	// Closing ends the driver, the browser and its helpers, the display, and removes the home folder.
	const home = webkit.home;
	assert.ok((await processesWithHome(home)).length >= 2, 'the driver and the browser run with the home folder');
	await webkit.close();
	closed = true;
	assert.equal(existsSync(home), false);
	await eventually(async () => (await processesWithHome(home)).length === 0, 'every browser process to end');
});
