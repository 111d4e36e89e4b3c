// The chat view in both engines: what one conversation's entries leave
// behind when another is opened, and where the view ends after an answer
// that is drawn after the exchange is over.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import test from 'node:test';

import { generatedAnswer } from '../../../bench/page/answers.mjs';
import {
	MODEL_SERVER_PORT,
	eventually,
	installSetupFiles,
	modelServerPortFree,
	ownChild,
	portAnswers,
	programs,
	startBridge,
	tempDir
} from '../harness.mjs';
import { ENGINES, bridgeArgsFor, openEngine } from './engines.mjs';

/** A stored conversation: a question and an answer with its thinking, by turns. */
function conversation(id, title, answers, updated) {
	const at = (i) => new Date(Date.UTC(2026, 0, 1, 12, 0, i)).toISOString();
	const messages = answers.flatMap((answer, i) => [
		{ id: `${id}-q${i}`, conversation_id: id, role: 'user', content: `Question ${i}`, client_id: '', created_at: at(2 * i), images: [], thinking: '' },
		{ id: `${id}-a${i}`, conversation_id: id, role: 'agent', content: answer, client_id: '', created_at: at(2 * i + 1), images: [], thinking: `Thinking about ${title}` }
	]);
	return { id, title, createdAt: at(0), updatedAt: updated, messages };
}

async function startApp(engine, name, conversations) {
	const data = join(await tempDir(name), 'app');
	await installSetupFiles(data, { runtime: '/bin/true' });
	await mkdir(join(data, 'conversations'), { recursive: true });
	for (const file of conversations) await writeFile(join(data, 'conversations', `${file.id}.json`), JSON.stringify(file));
	return await startBridge(data, [...bridgeArgsFor(engine), '--download-base', 'http://127.0.0.1:9']);
}

/**
 * In the page: opens the conversation titled `title` (with `click`; else the
 * page opens it itself) and waits until every answer is drawn whole.
 */
function openAndWait(title, click = true) {
	return new Promise((resolve, reject) => {
		const item = [...document.querySelectorAll('.conv-item-content')].find((e) => e.querySelector('.conv-title')?.textContent === title);
		if (!item) {
			reject(new Error(`no conversation "${title}"`));
			return;
		}
		if (click) item.click();
		const check = () => {
			const views = [...document.querySelectorAll('.chat .md-rendered')];
			const whole = views.length > 0 && views.every((v) => v.firstChild !== null && !v.hasAttribute('aria-busy'));
			if (whole && views.every((v) => v.textContent.includes(title))) resolve(views.length);
			else requestAnimationFrame(check);
		};
		check();
	});
}

/** In the page: the open state of each thinking block shown. */
function thinkingOpen() {
	return [...document.querySelectorAll('.chat .thinking-block')].map((d) => d.open);
}

for (const engine of ENGINES) {
	test(`an opened thinking block does not stay open in the next conversation, in ${engine}`, async (t) => {
		const bridge = await startApp(engine, 'chat-view-thinking', [
			conversation('c0a0b0c0-0000-4000-8000-00000000000a', 'First', ['First answer.'], '2026-01-01T00:00:00.000Z'),
			conversation('c0a0b0c0-0000-4000-8000-00000000000b', 'Second', ['Second answer.'], '2026-02-01T00:00:00.000Z')
		]);
		t.after(() => bridge.stop());
		const browser = await openEngine(engine);
		t.after(() => browser.close());
		await browser.goto(bridge.url);
		await browser.waitFor('.conv-item-content');
		// The page opens the newest conversation at its start.
		assert.equal(await browser.evaluate(openAndWait, 'Second', false), 1);
		assert.equal(await browser.evaluate(openAndWait, 'First'), 1);
		await browser.evaluate(() => document.querySelector('.chat .thinking-block summary').click());
		assert.deepEqual(await browser.evaluate(thinkingOpen), [true]);
		assert.equal(await browser.evaluate(openAndWait, 'Second'), 1);
		assert.deepEqual(await browser.evaluate(thinkingOpen), [false]);
		await browser.screenshot('chat-view-thinking-closed');
	});

	test(`the view ends at the bottom after a fast long answer drawn late, in ${engine}`, async (t) => {
		const earlier = Array.from({ length: 4 }, (_, i) => generatedAnswer(3_000, i + 1) + '\nEarlier');
		const bridge = await startApp(engine, 'chat-view-bottom', [
			conversation('c0a0b0c0-0000-4000-8000-00000000000c', 'Earlier', earlier, '2026-02-01T00:00:00.000Z')
		]);
		t.after(() => bridge.stop());
		// A long answer in a few fragments, as fast as the page reads them:
		// the exchange is over long before the answer is drawn.
		const answerFile = join(await tempDir('chat-view-answer'), 'answer.md');
		await writeFile(answerFile, generatedAnswer(60_000, 7) + '\nThe last line.\n');
		await modelServerPortFree();
		const home = await tempDir('standin-home');
		const model = ownChild(
			spawn(programs.standinSidecar, ['--port', String(MODEL_SERVER_PORT), '--delay-ms', '0', '--answer-file', answerFile, '--fragments', '20'], {
				env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data') },
				stdio: ['ignore', 'ignore', 'ignore']
			})
		);
		const ended = once(model, 'exit');
		t.after(async () => {
			model.kill('SIGTERM');
			await ended;
		});
		await eventually(() => portAnswers(MODEL_SERVER_PORT), 'the stand-in model server');

		const browser = await openEngine(engine);
		t.after(() => browser.close());
		await browser.goto(bridge.url);
		await browser.waitFor('.conv-item-content');
		await browser.evaluate(openAndWait, 'Earlier', false);
		await browser.evaluate(() => {
			const box = document.querySelector('.input-area textarea');
			box.value = 'Tell me more';
			box.dispatchEvent(new Event('input', { bubbles: true }));
			box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
		});
		const place = await browser.evaluate(
			() =>
				new Promise((resolve) => {
					const check = () => {
						const chat = document.querySelector('.chat');
						const answers = chat.querySelectorAll('.message.agent .md-rendered');
						const last = answers[answers.length - 1];
						const done =
							!chat.querySelector('.streaming-active') &&
							!chat.querySelector('[aria-busy]') &&
							answers.length === 5 &&
							last.textContent.includes('The last line.');
						if (done) resolve({ fromBottom: chat.scrollHeight - chat.scrollTop - chat.clientHeight, height: chat.scrollHeight });
						else requestAnimationFrame(check);
					};
					check();
				})
		);
		await browser.screenshot('chat-view-bottom');
		assert.ok(place.height > 5_000, `a long conversation (${place.height} px)`);
		assert.ok(place.fromBottom <= 1, `${place.fromBottom} px short of the bottom`);
	});
}
