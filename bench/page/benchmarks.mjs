// The page benchmarks: each runs the real page through the dev bridge in one
// engine and answers named figures. run.mjs runs every benchmark in WebKitGTK
// and in Chromium in one run and prints the figures side by side.
//
// A benchmark is { name, what, hooks?, scriptTimeoutMs?, prepare(engine), measure(browser, context),
// finish(context) }:
// - prepare starts what it needs for that engine (a bridge started with
//   bridgeArgsFor(engine, hooks), stand-ins, data) and answers a context;
// - measure loads or drives the page in `browser` (engines.mjs's face: goto,
//   evaluate, waitFor, screenshot) and answers { figure: number, ... }; it
//   runs several times and each figure's median is printed;
// - finish stops what prepare started.
// Figures that are ratios are measured within one engine in one run (for
// example the live answer's time against one render of the final answer).

import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import {
	MODEL_SERVER_PORT,
	artifactsDir,
	eventually,
	installSetupFiles,
	modelServerPortFree,
	ownChild,
	portAnswers,
	programs,
	startBridge,
	tempDir
} from '../../tests/e2e/harness.mjs';
import { openWebKit, processesWithHome } from '../../tests/e2e/webkit/driver.mjs';
import { bridgeArgsFor } from '../../tests/e2e/webkit/engines.mjs';
import { answerShape, generatedAnswer } from './answers.mjs';

export const probeHook = join(import.meta.dirname, 'main-thread-probe.js');
export const frameMeterHook = join(import.meta.dirname, 'frame-meter.js');

/** Waits in the page until `selector` is in a drawn frame; answers ms since navigation start. */
function drawnAt(selector) {
	return new Promise((resolve) => {
		const check = () => {
			if (document.querySelector(selector)) {
				requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now())));
			} else {
				requestAnimationFrame(check);
			}
		};
		check();
	});
}

/**
 * The stand-in model server on the page's fixed port, answering every chat
 * request with the text of `answerFile` in `fragments` pieces, `delayMs`
 * apart (0: as fast as the page reads them). Answers its stop().
 */
async function startModelServer(answerFile, fragments, delayMs = 0) {
	await modelServerPortFree();
	const home = await tempDir('standin-home');
	const args = ['--port', String(MODEL_SERVER_PORT), '--delay-ms', String(delayMs), '--answer-file', answerFile, '--fragments', String(fragments)];
	const child = ownChild(
		spawn(programs.standinSidecar, args, {
			env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') },
			stdio: ['ignore', 'ignore', 'ignore']
		})
	);
	const ended = once(child, 'exit');
	await eventually(() => portAnswers(MODEL_SERVER_PORT), 'the stand-in model server');
	return {
		async stop() {
			child.kill('SIGTERM');
			await ended;
		}
	};
}

/** The bridge over a new data directory with both setup files; the runtime ends at once, leaving the port to the benchmark. */
async function startApp(engine, hooks, name, conversations = []) {
	const data = join(await tempDir(name), 'app');
	await installSetupFiles(data, { runtime: '/bin/true' });
	await mkdir(join(data, 'conversations'), { recursive: true });
	for (const file of conversations) {
		await writeFile(join(data, 'conversations', `${file.id}.json`), JSON.stringify(file));
	}
	return await startBridge(data, [...bridgeArgsFor(engine, hooks), '--download-base', 'http://127.0.0.1:9']);
}

/** In the page: types `text` into the message box and presses Enter. */
function send(text) {
	const box = document.querySelector('.input-area textarea');
	box.value = text;
	box.dispatchEvent(new Event('input', { bubbles: true }));
	box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
}

/**
 * In the page: waits (by timer, not by frames, so the frame meter counts
 * the page alone) until the exchange has ended, its answer is an entry of
 * the list and no frame is due (a render may go on over frames); answers
 * that entry's HTML.
 */
function answered(entries) {
	const limit = performance.now() + 120_000;
	return new Promise((resolve, reject) => {
		const check = () => {
			if (performance.now() > limit) {
				const state = document.querySelector('.chat')?.innerText.slice(-300);
				reject(new Error(`no answer drawn whole (frames due: ${window.__frameMeter?.due.size}): ${state}`));
				return;
			}
			const agents = document.querySelectorAll('.message.agent:not(.streaming-active) .md-rendered');
			// Not its HTML, which would serialise the growing answer at every check.
			const drawn = agents.length >= entries && agents[entries - 1].firstChild !== null;
			// A view marks itself busy while its render is under way.
			const busy = document.querySelector('.chat [aria-busy="true"]') !== null;
			if (!document.querySelector('.streaming-active') && drawn && !busy && window.__frameMeter.due.size === 0) {
				resolve(agents[entries - 1].innerHTML);
			} else {
				setTimeout(check, 5);
			}
		};
		check();
	});
}

/**
 * In the page: opens the conversation titled `title` (of `count` messages,
 * the newest an answer) and waits until its newest entry is drawn (older
 * ones may be drawn after it); answers the ms it took.
 */
function openTimed(title, count) {
	return new Promise((resolve, reject) => {
		const item = [...document.querySelectorAll('.conv-item-content')].find((e) => e.querySelector('.conv-title')?.textContent === title);
		if (!item) {
			reject(new Error(`no conversation "${title}" in the sidebar`));
			return;
		}
		const started = performance.now();
		item.click();
		const check = () => {
			const entries = document.querySelectorAll('.chat .message');
			const newest = entries[entries.length - 1];
			if (entries.length > 0 && newest.classList.contains('agent') && newest.querySelector('.md-rendered')?.firstChild) {
				if (entries.length > count) {
					reject(new Error(`${entries.length} entries drawn of a conversation of ${count}`));
					return;
				}
				// This frame paints them; the next one starts after that paint.
				requestAnimationFrame(() => resolve(performance.now() - started));
			} else if (performance.now() - started > 60_000) {
				reject(new Error(`"${title}" not drawn after 60 s: ${entries.length} entries, the newest ${newest?.className}`));
			} else {
				requestAnimationFrame(check);
			}
		};
		check();
	});
}

/**
 * In the page: opens the conversation titled `title` (of `count` messages,
 * the newest an answer) and waits, polling by timer so the timer probe
 * counts the page alone, until every entry is drawn whole. Answers the ms
 * from the click to the frame after the newest entry was drawn whole, to
 * the frame after all were, and the longest timer gap meanwhile.
 */
function openWhole(title, count) {
	return new Promise((resolve, reject) => {
		const item = [...document.querySelectorAll('.conv-item-content')].find((e) => e.querySelector('.conv-title')?.textContent === title);
		if (!item) {
			reject(new Error(`no conversation "${title}" in the sidebar`));
			return;
		}
		const whole = (entry) => {
			const view = entry?.querySelector('.md-rendered');
			return view !== null && view !== undefined && view.firstChild !== null && view.getAttribute('aria-busy') !== 'true';
		};
		let newest = null;
		const started = performance.now();
		item.click();
		const check = () => {
			const entries = document.querySelectorAll('.chat .message');
			const agents = [...entries].filter((e) => e.classList.contains('agent'));
			if (newest === null && entries.length > 0 && entries[entries.length - 1].classList.contains('agent') && whole(entries[entries.length - 1])) {
				newest = -1;
				requestAnimationFrame(() => (newest = performance.now() - started));
			}
			const all = entries.length === count && agents.every(whole) && !document.querySelector('.chat [aria-busy="true"]');
			if (newest !== null && newest >= 0 && all && window.__frameMeter.due.size === 0) {
				requestAnimationFrame(() =>
					resolve({ newest, all: performance.now() - started, gap: window.__mainThreadProbe.longestGap })
				);
			} else if (performance.now() - started > 60_000) {
				reject(new Error(`"${title}" not drawn whole after 60 s: ${entries.length} entries`));
			} else {
				setTimeout(check, 5);
			}
		};
		check();
	});
}

/**
 * In the page: the floor of opening what the chat shows now: its final HTML
 * inserted in one step beside it (the original hidden), scrolled to the
 * bottom and laid out, until the next frame; the copy is removed again.
 * Answers the ms.
 */
function insertFloor() {
	const chat = document.querySelector('.chat');
	const html = chat.outerHTML;
	return new Promise((resolve) => {
		const started = performance.now();
		chat.style.display = 'none';
		chat.insertAdjacentHTML('afterend', html);
		const copy = chat.nextElementSibling;
		copy.scrollTop = copy.scrollHeight;
		void copy.offsetHeight;
		requestAnimationFrame(() => {
			const spent = performance.now() - started;
			copy.remove();
			chat.style.display = '';
			resolve(spent);
		});
	});
}

/** In the page: waits until the conversation titled `title` is listed, then `quietMs` more; answers the longest timer gap. */
function listedAndQuiet(title, quietMs) {
	const limit = performance.now() + 120_000;
	return new Promise((resolve, reject) => {
		const check = () => {
			const titles = [...document.querySelectorAll('.conv-title')].map((e) => e.textContent);
			if (titles.includes(title)) {
				setTimeout(() => resolve(window.__mainThreadProbe.longestGap), quietMs);
			} else if (performance.now() > limit) {
				reject(new Error(`"${title}" never listed (${titles.join(', ')})`));
			} else {
				setTimeout(check, 5);
			}
		};
		check();
	});
}

/**
 * The proportional set size (MiB) of the browser's processes: MiniBrowser
 * and its web and network processes, the processes that run with the
 * browser's home folder (the WebDriver server left out).
 */
async function browserMemory(browser) {
	let kib = 0;
	for (const pid of await processesWithHome(browser.raw.home)) {
		const name = (await readFile(`/proc/${pid}/comm`, 'utf8').catch(() => '')).trim();
		if (name === '' || name.startsWith('WebKitWebDriv')) continue;
		const rollup = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8').catch(() => '');
		kib += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
	}
	return kib / 1024;
}

/** In the page: waits until the newest conversation's entries are drawn whole. */
function drawnWhole() {
	return new Promise((resolve) => {
		const check = () => {
			const views = document.querySelectorAll('.chat .md-rendered');
			if (views.length > 0 && !document.querySelector('.chat [aria-busy="true"]')) resolve();
			else setTimeout(check, 20);
		};
		check();
	});
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// How long a page is left before its memory is read: what it does at its
// start (loading, first conversions) is over by then.
const MEMORY_SETTLE_MS = 4_000;
// How long the window is left alone for its idle memory: longer than the
// page keeps an unused conversion worker.
const IDLE_MS = 40_000;

const STREAMED_CHARS = 100_000;
// The question, and so the title of the conversation.
const ASKED = 'Show me everything';
const FRAGMENTS = 5_000;
// How long the page is left after its start before a message is sent.
const SETTLE_MS = 1_000;
// A fast local model's pace: one fragment every this many ms (about 20 s for the answer).
const PACED_DELAY_MS = 4;
// After the answer's conversation is listed, the page still reloads the list
// once more at the exchange's end; measuring goes on this long after.
const LISTED_QUIET_MS = 500;

/** Creates an empty conversation through the bridge: the newest, which the page opens at its start. */
async function newestEmpty(bridge) {
	await fetch(`${bridge.url}/ipc`, { method: 'POST', body: JSON.stringify({ cmd: 'create_conversation', args: {} }) });
}

/** A stored conversation of `count` messages, user and agent by turns; the answers are 2-10 KB. */
function storedConversation(id, title, count, seed) {
	const at = (i) => new Date(Date.UTC(2026, 0, 1, 12, 0, i)).toISOString();
	const messages = [];
	for (let i = 0; i < count; i++) {
		const agent = i % 2 === 1;
		messages.push({
			id: `${id.slice(0, 24)}${String(i).padStart(12, '0')}`,
			conversation_id: id,
			role: agent ? 'agent' : 'user',
			content: agent ? generatedAnswer(2_000 + ((seed * 7919 + i * 104729) % 8_000), seed * 1000 + i) : `Question ${i / 2 + 1}: what about the next part?`,
			client_id: '',
			created_at: at(i),
			images: [],
			thinking: ''
		});
	}
	return { id, title, createdAt: at(0), updatedAt: at(count), messages };
}

/**
 * Loads the page, lets it settle after its start (a user types first), resets
 * the meters and sends the question.
 */
async function sendOnFreshPage(browser, bridge) {
	await browser.goto(bridge.url);
	await browser.waitFor('.input-area textarea');
	await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
	await browser.evaluate(() => {
		window.__frameMeter.reset();
		window.__mainThreadProbe.reset();
	});
	await browser.evaluate(send, ASKED);
}

export const benchmarks = [
	{
		name: 'idle_memory',
		what:
			'the memory of the window (proportional set size of MiniBrowser with its web and network processes) with a conversation of ' +
			`10 messages drawn, ${MEMORY_SETTLE_MS / 1000} s after it is drawn and after ${IDLE_MS / 1000} s left alone, against a blank ` +
			'page in a browser of its own, drawn as the window draws (without accelerated compositing) and as WebKitGTK draws by default ' +
			'(WebKitGTK only)',
		engines: ['webkit'],
		freshBrowser: true,
		scriptTimeoutMs: 600_000,
		async prepare(engine) {
			const short = storedConversation('0b7e7a40-0000-4000-8000-000000000010', 'Short conversation', 10, 2);
			// A bare WebKitGTK window as the engine draws by default, with
			// accelerated compositing, which the program's window goes without;
			// read before the benchmark's own browser starts (processes that
			// share libraries share their proportional size).
			const composited = await openWebKit({ compositing: true });
			let blankComposited;
			try {
				await composited.goto('about:blank');
				await sleep(MEMORY_SETTLE_MS);
				blankComposited = await browserMemory({ raw: composited });
			} finally {
				await composited.close();
			}
			return { bridge: await startApp(engine, [], 'bench-memory', [short]), blankComposited };
		},
		async measure(browser, { bridge, blankComposited }) {
			await browser.goto('about:blank');
			await sleep(MEMORY_SETTLE_MS);
			const blank = await browserMemory(browser);
			await browser.goto(bridge.url);
			await browser.waitFor('.chat .md-rendered');
			await browser.evaluate(drawnWhole);
			await sleep(MEMORY_SETTLE_MS);
			const drawn = await browserMemory(browser);
			await sleep(IDLE_MS - MEMORY_SETTLE_MS);
			const idle = await browserMemory(browser);
			return {
				drawn_memory_vs_blank: drawn / blank,
				idle_memory_vs_blank: idle / blank,
				idle_memory_vs_composited_blank: idle / blankComposited,
				blank_memory_mib: blank,
				composited_blank_memory_mib: blankComposited,
				drawn_memory_mib: drawn,
				idle_memory_mib: idle
			};
		},
		async finish({ bridge }) {
			await bridge.stop();
		}
	},
	{
		name: 'open_main',
		what: 'a returning start: navigation until the main layout is drawn, and the longest 10 ms timer gap meanwhile',
		hooks: [probeHook],
		async prepare(engine) {
			const data = join(await tempDir('bench-open'), 'app');
			// Setup files in place; the "model server" ends at once, so no fixed port is taken.
			await installSetupFiles(data, { runtime: '/bin/true' });
			const bridge = await startBridge(data, [...bridgeArgsFor(engine, this.hooks), '--download-base', 'http://127.0.0.1:9']);
			return { bridge };
		},
		async measure(browser, { bridge }) {
			await browser.goto(bridge.url);
			const drawn = await browser.evaluate(drawnAt, '.app-layout');
			const longestGap = await browser.evaluate(() => window.__mainThreadProbe.longestGap);
			return { open_main_ms: drawn, open_main_max_gap_ms: longestGap };
		},
		async finish({ bridge }) {
			await bridge.stop();
		}
	},
	{
		name: 'stream',
		what: (() => {
			const shape = answerShape(generatedAnswer(STREAMED_CHARS));
			return (
				`a ${Math.round(shape.chars / 1000)} KB answer (${shape.codeBlocks} code blocks, ${shape.tables} tables, ` +
				`${shape.inlineFormulas} inline and ${shape.displayFormulas} display formulas) streamed in ${FRAGMENTS} fragments: ` +
				'time in frame callbacks and timer tasks (with their layout) until it is drawn whole, against one full render of it (the stored answer opened ' +
				'on a fresh page, until drawn whole), the longest 10 ms timer gap during the stream, and while opening the stored answer'
			);
		})(),
		hooks: [probeHook, frameMeterHook],
		scriptTimeoutMs: 600_000,
		async prepare(engine) {
			const answerFile = join(await tempDir('bench-answer'), 'answer.md');
			const answer = generatedAnswer(STREAMED_CHARS);
			await writeFile(answerFile, answer);
			const bridge = await startApp(engine, this.hooks, 'bench-stream');
			return { bridge, answerFile };
		},
		async measure(browser, context) {
			const { bridge, answerFile } = context;
			/** Runs one exchange with the answer in `fragments` pieces: frame time, longest gap, the answer's HTML once drawn whole. */
			const exchange = async (fragments) => {
				const model = await startModelServer(answerFile, fragments);
				try {
					await sendOnFreshPage(browser, bridge);
					const html = await browser.evaluate(answered, 1);
					const figures = await browser.evaluate(() => ({
						frameTime: window.__frameMeter.time,
						longestGap: window.__mainThreadProbe.longestGap
					}));
					return { ...figures, html };
				} finally {
					await model.stop();
				}
			};
			const streamed = await exchange(FRAGMENTS);
			// One full render: the stored answer opened afresh on a freshly
			// loaded page, from the click until it is drawn whole; the longest
			// timer gap meanwhile is how long opening it holds the page up.
			// A newer empty conversation is what the page opens at its start.
			await newestEmpty(bridge);
			await browser.goto(bridge.url);
			await browser.waitFor('.conv-item-content');
			await browser.evaluate(() => window.__mainThreadProbe.reset());
			const opened = await browser.evaluate(openWhole, ASKED, 2);
			const full = await browser.evaluate(answered, 1);
			const fullRender = opened.all;
			if (full !== streamed.html) {
				await mkdir(artifactsDir, { recursive: true });
				await writeFile(join(artifactsDir, `bench-${browser.name}-full.html`), full);
				await writeFile(join(artifactsDir, `bench-${browser.name}-streamed.html`), streamed.html);
				throw new Error(`the streamed answer differs from one full render of it (both in ${artifactsDir})`);
			}
			return {
				stream_vs_final: streamed.frameTime / fullRender,
				stream_max_gap_ms: streamed.longestGap,
				stream_frame_ms: streamed.frameTime,
				full_render_ms: fullRender,
				big_answer_gap_ms: opened.gap
			};
		},
		async finish({ bridge }) {
			await bridge.stop();
		}
	},
	{
		name: 'paced_stream',
		what: `the same answer streamed at a fast local model's pace (${FRAGMENTS} fragments ${PACED_DELAY_MS} ms apart): the longest 10 ms timer gap until the answer is stored, titled and the list reloaded`,
		hooks: [probeHook, frameMeterHook],
		scriptTimeoutMs: 600_000,
		async prepare(engine) {
			const answerFile = join(await tempDir('bench-answer'), 'answer.md');
			await writeFile(answerFile, generatedAnswer(STREAMED_CHARS));
			const bridge = await startApp(engine, this.hooks, 'bench-paced');
			return { bridge, answerFile };
		},
		async measure(browser, { bridge, answerFile }) {
			const model = await startModelServer(answerFile, FRAGMENTS, PACED_DELAY_MS);
			try {
				await sendOnFreshPage(browser, bridge);
				await browser.evaluate(answered, 1);
				const gap = await browser.evaluate(listedAndQuiet, ASKED, LISTED_QUIET_MS);
				return { paced_stream_max_gap_ms: gap };
			} finally {
				await model.stop();
				// The next run starts in a new conversation, as this one did.
				await newestEmpty(bridge);
			}
		},
		async finish({ bridge }) {
			await bridge.stop();
		}
	},
	{
		name: 'open',
		what:
			'opening a stored conversation of 10 messages (answers of 2-10 KB) on a freshly loaded page: the longest 10 ms timer gap until all ' +
			'is drawn, and the click until the newest entry is drawn whole against inserting the same final HTML of the conversation in one ' +
			'step with its layout, in the same page',
		hooks: [probeHook, frameMeterHook],
		scriptTimeoutMs: 600_000,
		async prepare(engine) {
			const short = storedConversation('0b7e7a40-0000-4000-8000-000000000010', 'Short conversation', 10, 2);
			const empty = { ...storedConversation('0b7e7a40-0000-4000-8000-000000000000', 'Empty', 0, 3), updatedAt: '2026-06-01T00:00:00.000Z' };
			const bridge = await startApp(engine, this.hooks, 'bench-open-ten', [short, empty]);
			return { bridge };
		},
		async measure(browser, { bridge }) {
			await browser.goto(bridge.url);
			await browser.waitFor('.conv-item-content');
			await browser.waitFor('.empty-state');
			await browser.evaluate(() => window.__mainThreadProbe.reset());
			const opened = await browser.evaluate(openWhole, 'Short conversation', 10);
			const floor = await browser.evaluate(insertFloor);
			return {
				open_gap_ms: opened.gap,
				open_vs_floor: opened.newest / floor,
				open_newest_ms: opened.newest,
				open_all_ms: opened.all,
				open_floor_ms: floor
			};
		},
		async finish({ bridge }) {
			await bridge.stop();
		}
	},
	{
		name: 'open_long',
		what: 'opening a stored conversation of 400 messages until its newest entries are drawn, against one of 10 messages',
		hooks: [probeHook],
		scriptTimeoutMs: 600_000,
		async prepare(engine) {
			const long = storedConversation('0b7e7a40-0000-4000-8000-000000000400', 'Long conversation', 400, 1);
			const short = storedConversation('0b7e7a40-0000-4000-8000-000000000010', 'Short conversation', 10, 2);
			// The newest, which the page opens at its start.
			const empty = { ...storedConversation('0b7e7a40-0000-4000-8000-000000000000', 'Empty', 0, 3), updatedAt: '2026-06-01T00:00:00.000Z' };
			const bridge = await startApp(engine, this.hooks, 'bench-open-long', [long, short, empty]);
			return { bridge };
		},
		async measure(browser, { bridge }) {
			const open = async (title, count) => {
				await browser.goto(bridge.url);
				await browser.waitFor('.conv-item-content');
				await browser.waitFor('.empty-state');
				return await browser.evaluate(openTimed, title, count);
			};
			const short = await open('Short conversation', 10);
			const long = await open('Long conversation', 400);
			return { open_long_vs_short: long / short, open_long_ms: long, open_short_ms: short };
		},
		async finish({ bridge }) {
			await bridge.stop();
		}
	}
];
