// Walks the rows of style-table.mjs on a page brought into each state by
// style-states.mjs, through the driver interface described there plus
//   checkRows(rows)   runs checkRow of style-check.mjs on each row in the page,
//                     once no transition or animation runs (checkRowsScript)
//   settled()         resolves once no transition or animation runs
//   rest()            moves the pointer where it hovers nothing of note
//   blur()            takes the focus away from the focused element
// It returns one result per row: { row, status: 'ok' | 'fail' | 'skip', actual, reason }.

import assert from 'node:assert/strict';
import { writeFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';

import { artifactsDir } from './harness.mjs';
import { COMPONENTS, ROWS, STATES, rowName } from './style-table.mjs';
import { PRODUCERS, WORLDS, worldOf } from './style-states.mjs';

/** The states of the table in walking order, grouped by the world they are made in. */
export function statesByWorld() {
	const byWorld = new Map();
	for (const state of Object.keys(STATES)) {
		const world = worldOf(state);
		if (!byWorld.has(world)) byWorld.set(world, []);
		byWorld.get(world).push(state);
	}
	return byWorld;
}

/** Rows whose state no walk can make: skipped with the row's own reason. */
export function rowsWithoutState() {
	return ROWS.filter((r) => !(r.state in STATES)).map((row) => ({
		row,
		status: 'skip',
		actual: null,
		reason: `state "${row.state}" cannot be made: ${row.note ?? 'no producer'}`
	}));
}

/** Starts `world` (see WORLDS for the options). */
export async function startWorld(name, options = {}) {
	return await WORLDS[name](options);
}

/** Brings the page into `state` and checks its rows. */
export async function walkState(drive, world, state) {
	const rows = ROWS.filter((r) => r.state === state);
	const made = await PRODUCERS[state](drive, world);
	if (made?.unavailable) {
		return rows.map((row) => ({ row, status: 'skip', actual: null, reason: made.unavailable }));
	}
	const shown = await drive.evaluate(
		(selectors) => Object.fromEntries(Object.entries(selectors).map(([k, s]) => [k, document.querySelector(s) !== null])),
		COMPONENTS
	);
	const results = [];
	// Rows read with the same pointer and focus are read together.
	let batch = [];
	let key = null;
	const flush = async () => {
		if (batch.length === 0) return;
		const [first] = batch;
		if (first.hover) await drive.hover(first.hover);
		else await drive.rest();
		if (first.focus) await drive.focus(first.focus);
		await drive.settled();
		const checked = await drive.checkRows(batch);
		batch.forEach((row, i) => results.push({ row, ...checked[i] }));
		if (first.focus) await drive.blur();
		batch = [];
	};
	for (const row of rows) {
		if (!shown[row.component]) {
			results.push({ row, status: 'skip', actual: null, reason: `${row.component} is not on the page` });
			continue;
		}
		const rowKey = `${row.hover ?? ''}|${row.focus ?? ''}`;
		if (rowKey !== key) await flush();
		key = rowKey;
		batch.push(row);
	}
	await flush();
	return results;
}

/** The report's text: every failed and skipped row (skips grouped by reason), then the counts. */
export function reportText(results) {
	const lines = [];
	const failed = results.filter((r) => r.status === 'fail');
	const skipped = results.filter((r) => r.status === 'skip');
	for (const r of failed) {
		const expected = typeof r.row.expected === 'object' ? `not ${r.row.expected.not}` : r.row.expected;
		lines.push(`FAIL ${rowName(r.row)}: expected ${expected}, actual ${JSON.stringify(r.actual)}${r.reason ? ` (${r.reason})` : ''}`);
	}
	const groups = new Map();
	for (const r of skipped) {
		const k = `${r.row.component} in [${r.row.state}]: ${r.reason}`;
		groups.set(k, (groups.get(k) ?? 0) + 1);
	}
	for (const [k, n] of groups) lines.push(`SKIP ${n} rows of ${k}`);
	const ok = results.filter((r) => r.status === 'ok').length;
	lines.push(`${results.length} rows: ${ok} ok, ${failed.length} failed, ${skipped.length} skipped`);
	return lines.join('\n');
}

export async function saveReport(name, results) {
	await mkdir(artifactsDir, { recursive: true });
	const path = join(artifactsDir, `${name}.txt`);
	await writeFile(path, `${reportText(results)}\n`);
	return path;
}

/**
 * Walks `states` as subtests of `t`: each state's failed rows fail it, its
 * skipped rows show as skipped subtests with their reason. Results go into
 * `sink`; `afterState(state)` runs once a state's rows have passed.
 */
export async function walkStatesAsTests(t, drive, world, states, sink, afterState = async () => {}) {
	for (const state of states) {
		await t.test(state, async (st) => {
			const results = await walkState(drive, world, state);
			sink.push(...results);
			const skipped = new Map();
			for (const r of results.filter((x) => x.status === 'skip')) {
				const k = `${r.row.component}: ${r.reason}`;
				skipped.set(k, (skipped.get(k) ?? 0) + 1);
			}
			for (const [k, n] of skipped) await st.test(`${n} rows of ${k}`, { skip: k }, () => {});
			st.diagnostic(reportText(results).split('\n').at(-1));
			const failed = results.filter((r) => r.status === 'fail');
			assert.equal(failed.length, 0, `rows that failed in [${state}]:\n${reportText(failed)}`);
			if (results.some((r) => r.status === 'ok')) await afterState(state);
		});
	}
}
