// Images for the next message in WebKitGTK, the window's engine, where the
// clipboard reaches a page differently from Chromium: real pastes with Ctrl+V
// from the X clipboard, held by another program as a desktop program that has
// copied something holds it, and the attach button's file chooser filled
// through WebDriver.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import test from 'node:test';

import { eventually, ownChild, repoRoot, startMainLayout, tempDir } from '../harness.mjs';
import { openWebKit, webkitBridgeArgs } from './driver.mjs';

const IMAGE = join(repoRoot, 'ui/static/logo.png');
const CAPTION = 'A caption copied with the picture';
// Debian's own Python: the one with GTK's bindings (scripts/deps).
const PYTHON = '/usr/bin/python3';

/**
 * Another program holding the X clipboard of `display` with `parts`, pairs of
 * [type, file]; `asked` lists the types handed out so far.
 */
async function holdClipboard(t, display, parts) {
	const owner = ownChild(
		spawn(PYTHON, [join(import.meta.dirname, 'clipboard-owner.py'), ...parts.flat()], {
			env: { ...process.env, DISPLAY: display },
			stdio: ['ignore', 'pipe', 'pipe']
		})
	);
	t.after(() => owner.kill());
	let stderr = '';
	owner.stderr.on('data', (d) => (stderr += d));
	const asked = [];
	let out = '';
	await new Promise((resolve, reject) => {
		owner.stdout.on('data', (d) => {
			out += d;
			const lines = out.split('\n');
			out = lines.pop();
			for (const line of lines) {
				if (line === 'ready') resolve();
				else if (line.startsWith('asked ')) asked.push(line.slice(6));
			}
		});
		owner.once('exit', (code) => reject(new Error(`clipboard-owner.py ended (${code}):\n${stderr}`)));
	});
	return { asked };
}

/** Ctrl+V in the focused element, as the user pastes. */
async function pasteKeys(webkit) {
	await webkit.actions([
		{
			type: 'key',
			id: 'keyboard',
			actions: [
				{ type: 'keyDown', value: '\uE009' },
				{ type: 'keyDown', value: 'v' },
				{ type: 'keyUp', value: 'v' },
				{ type: 'keyUp', value: '\uE009' }
			]
		}
	]);
}

/** What the input area holds: the text box and the pending image (its source and whether it decoded). */
function inputArea() {
	const preview = document.querySelector('.pending-image-preview');
	const chooser = document.querySelector('#imageFileInput');
	return {
		text: document.querySelector('.input-area textarea').value,
		image: preview ? preview.getAttribute('src') : null,
		decoded: preview ? preview.complete && preview.naturalWidth > 0 : null,
		chooser: chooser.value
	};
}

/** WebKitGTK showing the main layout over a bridge of its own. */
async function openMainLayout(t, name) {
	const { bridge } = await startMainLayout(t, name, webkitBridgeArgs());
	const webkit = await openWebKit();
	t.after(() => webkit.close());
	await webkit.goto(bridge.url);
	await webkit.waitFor('.app-layout');
	return webkit;
}

async function removePendingImage(webkit) {
	await webkit.click('.pending-image-remove');
	await eventually(async () => (await webkit.evaluate(inputArea)).image === null, 'the image to go');
}

test('WebKitGTK: a pasted image is attached and text pasted with it dropped; text alone is pasted', async (t) => {
	const webkit = await openMainLayout(t, 'webkit-paste');

	const image = await readFile(IMAGE);
	const attached = `data:image/png;base64,${image.toString('base64')}`;
	const caption = join(await tempDir('clipboard'), 'caption.txt');
	await writeFile(caption, CAPTION);

	const clipboards = [
		{ name: 'an image with a caption', parts: [['image/png', IMAGE], ['text/plain;charset=utf-8', caption]] },
		{ name: 'an image alone', parts: [['image/png', IMAGE]] }
	];
	for (const { name, parts } of clipboards) {
		const owner = await holdClipboard(t, webkit.display, parts);
		await webkit.click('.input-area textarea');
		await pasteKeys(webkit);
		const shown = await eventually(async () => {
			const area = await webkit.evaluate(inputArea);
			return area.decoded && area;
		}, `the image pasted from ${name}`);
		assert.deepEqual(shown, { text: '', image: attached, decoded: true, chooser: '' }, name);
		assert.ok(owner.asked.includes('image/png'), `${name}: the image was read from the clipboard`);
		if (parts.length > 1) await webkit.screenshot('webkit-pasted-image');
		await removePendingImage(webkit);
	}

	// Text alone goes into the box as usual.
	await holdClipboard(t, webkit.display, [['text/plain;charset=utf-8', caption]]);
	await webkit.click('.input-area textarea');
	await pasteKeys(webkit);
	const typed = await eventually(async () => {
		const area = await webkit.evaluate(inputArea);
		return area.text !== '' && area;
	}, 'the pasted text');
	assert.deepEqual(typed, { text: CAPTION, image: null, decoded: null, chooser: '' });
	assert.deepEqual(await webkit.problems(), []);
});

test('WebKitGTK: the attach button takes an image file, the same one again, and leaves other files alone', async (t) => {
	const webkit = await openMainLayout(t, 'webkit-attach');
	const attached = `data:image/png;base64,${(await readFile(IMAGE)).toString('base64')}`;

	// Twice the same file: the chooser is emptied after each, so the second choice is a change too.
	for (let i = 0; i < 2; i += 1) {
		await webkit.type('#imageFileInput', IMAGE);
		const shown = await eventually(async () => {
			const area = await webkit.evaluate(inputArea);
			return area.decoded && area;
		}, `the chosen image (${i + 1})`);
		assert.deepEqual(shown, { text: '', image: attached, decoded: true, chooser: '' });
		await removePendingImage(webkit);
	}

	// A file that is not an image: nothing is attached and the chooser keeps it.
	const notes = join(await tempDir('attach'), 'notes.txt');
	await writeFile(notes, 'not a picture');
	await webkit.type('#imageFileInput', notes);
	const area = await webkit.evaluate(inputArea);
	assert.equal(area.image, null);
	assert.match(area.chooser, /notes\.txt$/);
	assert.deepEqual(await webkit.problems(), []);
});
