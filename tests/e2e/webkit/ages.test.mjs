// The sidebar's ages in WebKitGTK, whose date parser and date formats are
// not Chromium's: stored times written with 0, 3, 6 and 9 fraction digits and
// with "Z" or "+00:00", on both sides of each unit's boundary, against a page
// clock that the test sets.

import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import test from 'node:test';

import { seedConversations, startMainLayout, tempDir } from '../harness.mjs';
import { openWebKit, webkitBridgeArgs } from './driver.mjs';

// Noon UTC, so that the date a week before is 5 March in every time zone from
// UTC-12 to UTC+11 (the date form is in the page's local time).
const NOW = '2025-03-12T12:00:00.000Z';

// [stored "updatedAt", the age shown]
const AGES = [
	['2025-03-12T12:00:00Z', 'just now'],
	['2025-03-12T11:59:00.001Z', 'just now'],
	['2025-03-12T11:59:00.001000+00:00', 'just now'],
	['2025-03-12T11:59:00.001000000Z', 'just now'],
	['2025-03-12T11:59:00Z', '1m ago'],
	['2025-03-12T11:58:59.999999999+00:00', '1m ago'],
	['2025-03-12T11:00:00.001+00:00', '59m ago'],
	['2025-03-12T11:00:00.000000Z', '1h ago'],
	['2025-03-11T12:00:00.001000000Z', '23h ago'],
	['2025-03-11T12:00:00+00:00', 'Yesterday'],
	['2025-03-10T12:00:00.001Z', 'Yesterday'],
	['2025-03-10T12:00:00.000+00:00', '2d ago'],
	['2025-03-05T12:00:00.001000+00:00', '6d ago'],
	['2025-03-05T12:00:00.000000000Z', 'Mar 5'],
	['2024-12-31T12:00:00+00:00', 'Dec 31'],
	['2025-03-12T12:00:01.5Z', 'just now']
];

/** A page script, run before the page's own, that stops the page's clock at `at`. */
async function clockHook(at) {
	const file = join(await tempDir('clock'), 'clock.js');
	await writeFile(file, `Date.now = () => ${Date.parse(at)};\n`);
	return file;
}

test('WebKitGTK: the sidebar ages of stored times in every written form, at each boundary', async (t) => {
	const { data, bridge, call } = await startMainLayout(t, 'webkit-ages', webkitBridgeArgs([await clockHook(NOW)]));
	await seedConversations(
		data,
		call,
		AGES.map(([updatedAt], i) => ({ title: `row ${i}`, updatedAt }))
	);
	const webkit = await openWebKit({ width: 900, height: 1000 });
	t.after(() => webkit.close());
	await webkit.goto(bridge.url);
	await webkit.waitFor('.app-layout');
	await webkit.waitFor(`.conv-item:nth-child(${AGES.length})`);

	assert.equal(await webkit.evaluate(() => new Date(Date.now()).toISOString()), NOW);
	const shown = await webkit.evaluate(() =>
		Object.fromEntries(
			[...document.querySelectorAll('.conv-item')].map((row) => [
				row.querySelector('.conv-title').textContent.trim(),
				row.querySelector('.conv-time').textContent.trim()
			])
		)
	);
	const expected = Object.fromEntries(AGES.map(([, age], i) => [`row ${i}`, age]));
	// Row by row, so a failure names the stored time.
	for (const [i, [updatedAt]] of AGES.entries()) {
		assert.equal(shown[`row ${i}`], expected[`row ${i}`], `updatedAt ${updatedAt}`);
	}
	assert.deepEqual(shown, expected);
	await webkit.screenshot('webkit-sidebar-ages');
	assert.deepEqual(await webkit.problems(), []);
});
