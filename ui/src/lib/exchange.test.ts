import { describe, expect, it } from 'vitest';
import { AppPage } from './app.svelte';
import type { ConversationRow, Turn } from './commands';
import { LineReader, readChatStream, type HttpResponse, type StreamState } from './chat-stream';
import { titleFor } from './exchange.svelte';
import { deferred, FakeNative, settle } from './testing/fakes';

const encoder = new TextEncoder();

function dataLine(delta: unknown): string {
	return `data: ${JSON.stringify({ id: 'c1', choices: [{ index: 0, delta }] })}\n\n`;
}

/** A response whose body arrives as the given byte chunks, optionally breaking off after them. */
function streamed(chunks: Uint8Array[], { status = 200, breakOff = false } = {}): Response {
	let i = 0;
	const body = new ReadableStream<Uint8Array>({
		pull(controller) {
			if (i < chunks.length) controller.enqueue(chunks[i++]);
			else if (breakOff) controller.error(new TypeError('network error'));
			else controller.close();
		}
	});
	return new Response(body, { status });
}

/** Cuts `bytes` before each of the given offsets. */
function cutAt(bytes: Uint8Array, offsets: number[]): Uint8Array[] {
	const parts: Uint8Array[] = [];
	let start = 0;
	for (const at of [...offsets, bytes.length]) {
		parts.push(bytes.subarray(start, at));
		start = at;
	}
	return parts;
}

function freshState(): StreamState {
	return { streamResponse: 'old', streamThinking: 'old', streamToolCalls: [{ name: 'old', arguments: '' }] };
}

const SAMPLE =
	dataLine({ reasoning_content: 'Let me see… ' }) +
	dataLine({ reasoning_content: 'ok.' }) +
	dataLine({ tool_calls: [{ index: 0, function: { name: 'map', arguments: '{"a":' } }] }) +
	dataLine({ tool_calls: [{ index: 0, function: { arguments: '1}' } }] }) +
	dataLine({ content: 'Grüße ' }) +
	dataLine({ content: '𝔸 and € ' }) +
	dataLine({ content: 'done.' }) +
	'data: [DONE]\n\n';

describe('stream reader', () => {
	const bytes = encoder.encode(SAMPLE);
	// Offsets inside a multi-byte character: the 4-byte 𝔸 and the 3-byte €.
	const astral = bytes.indexOf(0xf0);
	const euro = bytes.indexOf(0xe2, bytes.indexOf(0xe2) + 1);
	const chunkings: [string, Uint8Array[]][] = [
		['one chunk', [bytes]],
		['every byte', [...bytes].map((b) => Uint8Array.of(b))],
		['split inside a four-byte character', cutAt(bytes, [astral + 1, astral + 3])],
		['split inside a three-byte character', cutAt(bytes, [euro + 2])],
		['chunks of seven bytes', cutAt(bytes, Array.from({ length: Math.floor(bytes.length / 7) }, (_, i) => (i + 1) * 7))],
		['empty chunks between', [new Uint8Array(0), ...cutAt(bytes, [10, 10, 200]), new Uint8Array(0)]]
	];

	it.each(chunkings)('reads the same answer with %s', async (_name, chunks) => {
		const state = freshState();
		const answer = await readChatStream(state, streamed(chunks));
		expect(answer).toBe('Grüße 𝔸 and € done.');
		expect(state.streamResponse).toBe(answer);
		expect(state.streamThinking).toBe('Let me see… ok.');
		expect(state.streamToolCalls).toEqual([{ name: 'map', arguments: '{"a":1}' }]);
	});

	const texts: [string, string, string][] = [
		['CRLF line ends', SAMPLE.replaceAll('\n', '\r\n'), 'Grüße 𝔸 and € done.'],
		['a last line without a line feed is lost', dataLine({ content: 'a' }) + 'data: {"choices":[{"delta":{"content":"b"}}]}', 'a'],
		['no blank after "data:"', 'data:{"choices":[{"delta":{"content":"x"}}]}\n' + dataLine({ content: 'y' }), 'y'],
		['event lines and comments', 'event: message\n: keep-alive\nid: 4\n' + dataLine({ content: 'y' }), 'y'],
		['"[DONE]" does not end the reading', 'data: [DONE]\n' + dataLine({ content: 'after' }), 'after'],
		['payloads that are not JSON', 'data: {"choices":\ndata: hello\n' + dataLine({ content: 'ok' }), 'ok'],
		[
			'missing choices, delta or content',
			'data: {}\ndata: null\ndata: {"choices":[]}\ndata: {"choices":[{}]}\ndata: {"choices":"abc"}\n' +
				'data: {"choices":[{"delta":null}]}\ndata: {"choices":[{"delta":{"content":7}}]}\n' +
				dataLine({ content: '' }) +
				dataLine({ content: 'z' }),
			'z'
		],
		['white space around the payload', 'data:    {"choices":[{"delta":{"content":"t"}}]}   \n', 't']
	];

	it.each(texts)('%s', async (_name, text, answer) => {
		const state = freshState();
		expect(await readChatStream(state, streamed([encoder.encode(text)]))).toBe(answer);
	});

	it('merges tool-call fragments by slot', async () => {
		const text =
			dataLine({ tool_calls: [{ index: 0, function: { name: 'first', arguments: 'a' } }] }) +
			dataLine({ tool_calls: [{ index: 1, function: { name: 'second', arguments: 'x' } }] }) +
			dataLine({ tool_calls: [{ index: 0, function: { arguments: 'b' } }] }) +
			dataLine({ tool_calls: [{ index: 0, function: { name: 'renamed' } }] }) +
			dataLine({ tool_calls: [{ index: 1, function: { arguments: 'y' } }] }) +
			// Written 1.0 by the server: the same number, the same slot.
			'data: {"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"arguments":"z"}}]}}]}\n' +
			dataLine({ tool_calls: [{ function: { arguments: 'c' } }] }) +
			dataLine({ tool_calls: [{ index: null, function: { arguments: 'd', name: '' } }] }) +
			dataLine({ tool_calls: [{ index: 3, function: { name: 'far' } }] });
		const state = freshState();
		await readChatStream(state, streamed([encoder.encode(text)]));
		expect(state.streamToolCalls).toEqual([
			{ name: 'renamed', arguments: 'abcd' },
			{ name: 'second', arguments: 'xyz' },
			{ name: '', arguments: '' },
			{ name: 'far', arguments: '' }
		]);
	});

	it('drops the rest of a line that fails part-way and goes on with the next', async () => {
		const text =
			dataLine({ reasoning_content: 'r', content: 'kept', tool_calls: [null, { index: 0, function: { name: 'lost' } }] }) +
			dataLine({ tool_calls: [{ index: 1e9, function: { name: 'huge' } }] }) +
			dataLine({ tool_calls: [{ index: -1, function: { name: 'negative' } }] }) +
			dataLine({ tool_calls: [{ index: '0', function: { name: 'text' } }] }) +
			dataLine({ tool_calls: [{ index: 0.5, function: { name: 'half' } }] }) +
			dataLine({ content: ' more' });
		const state = freshState();
		expect(await readChatStream(state, streamed([encoder.encode(text)]))).toBe('kept more');
		expect(state.streamThinking).toBe('r');
		expect(state.streamToolCalls).toEqual([]);
	});

	it('fails when the body breaks off', async () => {
		const state = freshState();
		await expect(readChatStream(state, streamed([encoder.encode(dataLine({ content: 'part' }))], { breakOff: true }))).rejects.toThrow(
			'network error'
		);
		expect(state.streamResponse).toBe('part');
	});

	it('finds line feeds in a long line arriving in many chunks', () => {
		const reader = new LineReader();
		const line = 'data: ' + '\\'.repeat(100_000);
		const lines: string[] = [];
		for (let i = 0; i < line.length; i += 1000) lines.push(...reader.push(encoder.encode(line.slice(i, i + 1000))));
		expect(lines).toEqual([]);
		expect(reader.push(encoder.encode('\nnext'))).toEqual([line]);
	});
});

describe('titles', () => {
	const forty = 'a'.repeat(40);
	const cases: [string, string, string][] = [
		['empty', '', ''],
		['40 units stay whole', forty, forty],
		['41 units are cut to 40 and marked', forty + 'b', forty + '...'],
		['astral characters count two units', '😀'.repeat(20), '😀'.repeat(20)],
		['a cut after 40 astral units', '😀'.repeat(21), '😀'.repeat(20) + '...'],
		['a cut inside a surrogate pair ends before the pair', 'a'.repeat(39) + '😀x', 'a'.repeat(39) + '...'],
		['markup is text', '<b onclick="x()">' + 'y'.repeat(30), '<b onclick="x()">' + 'y'.repeat(23) + '...']
	];
	it.each(cases)('%s', (_name, typed, title) => {
		expect(titleFor(typed)).toBe(title);
	});
});

// The send flow against a fake native side and a fake model server.

interface Request {
	url: string;
	init: RequestInit;
	reply: ReturnType<typeof deferred<HttpResponse>>;
}

function row(id: string, title: string): ConversationRow {
	return { id, title, createdAt: '2025-03-01T09:00:00Z', updatedAt: '2025-03-01T10:00:00Z' };
}

function harness() {
	const native = new FakeNative();
	const requests: Request[] = [];
	const consoleLines: unknown[][] = [];
	const fetch = (url: string, init: RequestInit) => {
		const reply = deferred<HttpResponse>();
		requests.push({ url, init: init ?? {}, reply });
		return reply.promise;
	};
	const page = new AppPage(native.deps({ chatFetch: fetch, console: { error: (...data: unknown[]) => consoleLines.push(data) } }));
	native.answers.save_message = (args) => {
		const turns = (native.turns[args.conversationId as string] ??= []);
		const turn: Turn = { role: args.role as Turn['role'], content: args.content as string };
		if (args.images) turn.images = args.images as string[];
		if (args.thinking) turn.thinking = args.thinking as string;
		turns.push(turn);
		return null;
	};
	native.answers.get_api_key = () => 'sk-test';
	// Answers are fresh JSON, as from the native side, not the stored lists themselves.
	const switchTo = native.answers.switch_conversation;
	native.answers.switch_conversation = (args) => structuredClone(switchTo(args));
	/** Sends and answers the request with `text` as the streamed body. */
	const exchange = async (text: string, status = 200) => {
		const done = page.exchange.send();
		await settle();
		requests.at(-1)!.reply.resolve(streamed([encoder.encode(text)], { status }));
		await done;
	};
	return { native, requests, consoleLines, page, exchange };
}

const ANSWER = dataLine({ reasoning_content: 'hmm' }) + dataLine({ content: 'Hello ' }) + dataLine({ content: 'there' });

describe('send flow', () => {
	it('sends, shows and stores a first exchange and titles the new conversation', async () => {
		const { native, requests, page, exchange } = harness();
		page.exchange.input = '  What is a tree?  ';
		await exchange(ANSWER);

		expect(requests).toHaveLength(1);
		expect(requests[0].url).toBe('http://127.0.0.1:9379/v1/chat/completions');
		expect(requests[0].init.method).toBe('POST');
		expect(requests[0].init.headers).toEqual({ 'Content-Type': 'application/json' });
		expect(requests[0].init.body).toBe(
			'{"model":"desktop","messages":[{"role":"user","content":"What is a tree?"}],"stream":true}'
		);
		expect(page.conversations.messages).toEqual([
			{ role: 'user', content: 'What is a tree?' },
			{ role: 'agent', content: 'Hello there', thinking: 'hmm' }
		]);
		expect(native.commands()).toEqual([
			'create_conversation',
			'get_conversations',
			'save_message',
			'save_message',
			'rename_conversation',
			'get_conversations',
			'get_conversations'
		]);
		expect(native.calls('save_message')).toEqual([
			{ conversationId: 'new-1', role: 'user', content: 'What is a tree?', images: null, thinking: null },
			{ conversationId: 'new-1', role: 'agent', content: 'Hello there', images: null, thinking: 'hmm' }
		]);
		expect(native.calls('rename_conversation')).toEqual([{ conversationId: 'new-1', title: 'What is a tree?' }]);
		expect(page.conversations.activeId).toBe('new-1');
		expect(page.conversations.list[0].title).toBe('What is a tree?');
		expect([page.exchange.loading, page.exchange.input]).toEqual([false, '']);
		expect([page.exchange.streamResponse, page.exchange.streamThinking, page.exchange.streamToolCalls, page.exchange.streamUserImage]).toEqual(['', '', [], null]);
	});

	it('shows the live fields while the answer streams and clears them at the end', async () => {
		const { requests, page } = harness();
		page.exchange.input = 'hi';
		page.exchange.pendingImage = 'QUJD';
		const done = page.exchange.send();
		expect(page.exchange.loading).toBe(true);
		expect(page.exchange.pendingImage).toBeNull();
		expect(page.exchange.streamUserImage).toBe('data:image/png;base64,QUJD');
		await settle();
		let push!: (text: string) => void;
		let close!: () => void;
		const body = new ReadableStream<Uint8Array>({
			start(c) {
				push = (t) => c.enqueue(encoder.encode(t));
				close = () => c.close();
			}
		});
		requests[0].reply.resolve(new Response(body));
		push(dataLine({ reasoning_content: 'think' }) + dataLine({ tool_calls: [{ function: { name: 'search', arguments: '{}' } }] }));
		await settle();
		expect(page.exchange.streamThinking).toBe('think');
		expect(page.exchange.streamToolCalls).toEqual([{ name: 'search', arguments: '{}' }]);
		expect(page.exchange.streamResponse).toBe('');
		push(dataLine({ content: 'par' }));
		await settle();
		expect(page.exchange.streamResponse).toBe('par');
		close();
		await done;
		expect(page.exchange.loading).toBe(false);
		expect(page.conversations.messages.at(-1)).toEqual({ role: 'agent', content: 'par', thinking: 'think' });
		expect(page.exchange.streamUserImage).toBeNull();
	});

	it('sends an image alone with the stock question and stores it with the image', async () => {
		const { native, requests, page, exchange } = harness();
		native.conversations = [row('c1', 'New Chat')];
		page.conversations.activeId = 'c1';
		page.conversations.list = [row('c1', 'New Chat')];
		page.conversations.messages = [{ role: 'agent', content: 'Error: earlier', images: ['zelka-map://x'], thinking: 't' }];
		page.exchange.pendingImage = 'iVBOR';
		await exchange(dataLine({ content: 'A cat.' }));

		expect(JSON.parse(requests[0].init.body as string)).toEqual({
			model: 'desktop',
			messages: [
				{ role: 'agent', content: 'Error: earlier' },
				{
					role: 'user',
					content: [
						{ type: 'text', text: 'What do you see in this image?' },
						{ type: 'image_url', image_url: { url: 'data:image/png;base64,iVBOR' } }
					]
				}
			],
			stream: true
		});
		expect(page.conversations.messages[1]).toEqual({ role: 'user', content: 'What do you see in this image?' });
		expect(native.turns.c1).toEqual([
			{ role: 'user', content: 'What do you see in this image?', images: ['data:image/png;base64,iVBOR'] },
			{ role: 'agent', content: 'A cat.' }
		]);
		// Titled with the typed text, which was empty; the next typed text titles it.
		expect(native.calls('rename_conversation')).toEqual([{ conversationId: 'c1', title: '' }]);
		page.exchange.input = 'x'.repeat(41);
		await exchange(dataLine({ content: 'ok' }));
		expect(native.calls('rename_conversation').at(-1)).toEqual({ conversationId: 'c1', title: 'x'.repeat(40) + '...' });
	});

	const keyCases: [string, { hasKey: boolean; key: () => unknown }, string[], Record<string, string>][] = [
		['signed out', { hasKey: false, key: () => 'sk-1' }, [], {}],
		['signed in', { hasKey: true, key: () => 'sk-1' }, ['get_api_key'], { Authorization: 'Bearer sk-1' }],
		['signed in with an empty key', { hasKey: true, key: () => '' }, ['get_api_key'], {}],
		[
			'signed in and the key lookup fails',
			{
				hasKey: true,
				key: () => {
					throw 'no key';
				}
			},
			['get_api_key'],
			{}
		]
	];

	it.each(keyCases)('asks for the key per request: %s', async (_name, setup, keyCalls, authorization) => {
		const { native, requests, page, exchange } = harness();
		page.account.hasKey = setup.hasKey;
		native.answers.get_api_key = setup.key;
		for (const text of ['one', 'two']) {
			page.exchange.input = text;
			await exchange(dataLine({ content: 'ok' }));
		}
		expect(native.commands().filter((c) => c === 'get_api_key')).toEqual([...keyCalls, ...keyCalls]);
		for (const request of requests) {
			expect(request.init.headers).toEqual({ 'Content-Type': 'application/json', ...authorization });
		}
	});

	const failures: [string, (r: Request) => void, RegExp][] = [
		[
			'an error status with a long body',
			(r) => r.reply.resolve(new Response('e'.repeat(2000), { status: 500 })),
			new RegExp(`^Error: Error: Sidecar error 500: e{500}$`)
		],
		['a status below 200', (r) => r.reply.resolve({ ok: false, status: 199, text: async () => 'odd', json: async () => null, body: null }), /^Error: Error: Sidecar error 199: odd$/],
		['an unreachable server', (r) => r.reply.reject(new TypeError('Failed to fetch')), /^Error: TypeError: Failed to fetch$/],
		[
			'a body that breaks off',
			(r) => r.reply.resolve(streamed([encoder.encode(dataLine({ content: 'partial' }))], { breakOff: true })),
			/^Error: TypeError: network error$/
		]
	];

	it.each(failures)('shows %s as an error entry and stores nothing', async (_name, fail, entry) => {
		const { native, requests, page } = harness();
		native.conversations = [row('old', 'Old chat')];
		page.exchange.input = 'hello';
		page.exchange.pendingImage = 'QUJD';
		const done = page.exchange.send();
		await settle();
		fail(requests[0]);
		await done;
		expect(page.conversations.messages).toHaveLength(2);
		expect(page.conversations.messages[0]).toEqual({ role: 'user', content: 'hello' });
		expect(page.conversations.messages[1].role).toBe('agent');
		expect(page.conversations.messages[1].content).toMatch(entry);
		expect(page.conversations.messages[1].thinking).toBeUndefined();
		expect(native.commands()).toEqual(['get_conversations']);
		// Marked active without being opened.
		expect(page.conversations.activeId).toBe('old');
		expect(page.exchange.streamResponse).toBe('');
		expect(page.exchange.streamUserImage).toBeNull();
		expect(page.exchange.loading).toBe(false);
	});

	it('logs a failed create and stores nothing, then marks the newest conversation', async () => {
		const { native, consoleLines, page, exchange } = harness();
		native.answers.create_conversation = () => {
			throw 'disk full';
		};
		page.exchange.input = 'q';
		await exchange(dataLine({ content: 'a' }));
		expect(consoleLines).toEqual([['Failed to persist messages:', 'disk full']]);
		expect(native.commands()).toEqual(['create_conversation', 'get_conversations']);
		expect(page.conversations.messages).toHaveLength(2);
		expect(page.conversations.activeId).toBeNull();
	});

	it('stops storing at the first failed save but still titles', async () => {
		const { native, consoleLines, page, exchange } = harness();
		native.conversations = [row('c1', '')];
		page.conversations.list = [row('c1', '')];
		page.conversations.activeId = 'c1';
		native.answers.save_message = () => {
			throw 'read-only';
		};
		page.exchange.input = 'title me';
		await exchange(dataLine({ content: 'a' }));
		expect(native.commands()).toEqual(['save_message', 'rename_conversation', 'get_conversations', 'get_conversations']);
		expect(consoleLines).toEqual([['Failed to persist messages:', 'read-only']]);
		expect(page.conversations.messages).toHaveLength(2);
	});

	it('logs a failed second save after the first was stored', async () => {
		const { native, consoleLines, page, exchange } = harness();
		page.conversations.activeId = 'c1';
		const save = native.answers.save_message;
		native.answers.save_message = (args) => {
			if (args.role === 'agent') throw 'gone';
			return save(args);
		};
		page.exchange.input = 'q';
		await exchange(dataLine({ content: 'a' }));
		expect(native.turns.c1).toEqual([{ role: 'user', content: 'q' }]);
		expect(consoleLines).toEqual([['Failed to persist messages:', 'gone']]);
	});

	it('ignores a failed rename and tries again next time', async () => {
		const { native, page, exchange } = harness();
		let refuse = true;
		const rename = native.answers.rename_conversation;
		native.answers.rename_conversation = (args) => {
			if (refuse) throw 'busy';
			return rename(args);
		};
		page.exchange.input = 'first';
		await exchange(dataLine({ content: 'a' }));
		expect(native.conversations[0].title).toBe('New Chat');
		refuse = false;
		page.exchange.input = 'second';
		await exchange(dataLine({ content: 'b' }));
		expect(native.conversations[0].title).toBe('second');
		expect(native.calls('create_conversation')).toHaveLength(1);
		page.exchange.input = 'third';
		await exchange(dataLine({ content: 'c' }));
		expect(native.calls('rename_conversation')).toHaveLength(2);
	});

	it('stores an answer of thinking only with an empty content', async () => {
		const { native, page, exchange } = harness();
		page.exchange.input = 'q';
		await exchange(dataLine({ reasoning_content: 'only thoughts' }));
		expect(page.conversations.messages[1]).toEqual({ role: 'agent', content: '', thinking: 'only thoughts' });
		expect(native.calls('save_message')[1]).toMatchObject({ content: '', thinking: 'only thoughts' });
	});

	it('does nothing while loading or with nothing to send', async () => {
		const { requests, page } = harness();
		page.exchange.input = '   ';
		await page.exchange.send();
		expect(requests).toHaveLength(0);
		expect(page.conversations.messages).toEqual([]);

		page.exchange.input = 'first';
		const done = page.exchange.send();
		page.exchange.input = 'second';
		page.exchange.pendingImage = 'QUJD';
		await page.exchange.send();
		await settle();
		expect(requests).toHaveLength(1);
		expect(page.exchange.input).toBe('second');
		expect(page.exchange.pendingImage).toBe('QUJD');
		expect(page.conversations.messages).toEqual([{ role: 'user', content: 'first' }]);
		requests[0].reply.resolve(streamed([encoder.encode(dataLine({ content: 'a' }))]));
		await done;
		expect(page.conversations.messages).toHaveLength(2);
	});

	it('appends to and stores into whatever conversation is open when the answer completes', async () => {
		const { native, requests, page } = harness();
		native.conversations = [row('a', 'New Chat'), row('b', 'Bee')];
		native.turns = { a: [], b: [{ role: 'user', content: 'old b' }] };
		page.conversations.list = native.conversations.map((c) => ({ ...c }));
		page.conversations.activeId = 'a';
		page.exchange.input = 'asked in a';
		const done = page.exchange.send();
		await settle();
		await page.conversations.open('b');
		requests[0].reply.resolve(streamed([encoder.encode(dataLine({ content: 'answer' }))]));
		await done;
		expect(page.conversations.messages).toEqual([
			{ role: 'user', content: 'old b' },
			{ role: 'agent', content: 'answer' }
		]);
		expect(native.turns.b.slice(1)).toEqual([
			{ role: 'user', content: 'asked in a' },
			{ role: 'agent', content: 'answer' }
		]);
		expect(native.calls('rename_conversation')).toEqual([]);
	});

	it('gives no title when a new chat leaves fewer than two entries', async () => {
		const { native, requests, page } = harness();
		native.conversations = [row('a', 'New Chat')];
		page.conversations.list = [row('a', 'New Chat')];
		page.conversations.activeId = 'a';
		page.exchange.input = 'q';
		const done = page.exchange.send();
		await settle();
		await page.conversations.create();
		requests[0].reply.resolve(streamed([encoder.encode(dataLine({ content: 'answer' }))]));
		await done;
		expect(page.conversations.messages).toEqual([{ role: 'agent', content: 'answer' }]);
		expect(native.calls('save_message').map((s) => s.conversationId)).toEqual(['new-1', 'new-1']);
		expect(native.calls('rename_conversation')).toEqual([]);
	});
});
