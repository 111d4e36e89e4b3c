// @vitest-environment node
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterEach, describe, expect, it } from 'vitest';

import { BATCH_MS, WORKER_FAILED, relay, workerFetch, type RelayMessage, type RelayRequest, type RelayWorker } from './worker-fetch';

/** A worker run in this process: what relay posts arrives later, as across threads, and not after terminate. */
function inProcessWorker(): RelayWorker & { terminated: boolean } {
	const worker: RelayWorker & { terminated: boolean } = {
		onmessage: null,
		onerror: null,
		terminated: false,
		postMessage(request: RelayRequest) {
			void relay(structuredClone(request), (url, init) => fetch(url, init), (message) => {
				const copy = structuredClone(message);
				setTimeout(() => {
					if (!worker.terminated) worker.onmessage?.({ data: copy } as MessageEvent<RelayMessage>);
				});
			});
		},
		terminate() {
			worker.terminated = true;
		}
	};
	return worker;
}

const servers: Server[] = [];
afterEach(async () => {
	await Promise.all(servers.splice(0).map((s) => new Promise((resolve) => s.close(resolve))));
});

async function serve(handler: (request: IncomingMessage, response: ServerResponse, body: string) => void): Promise<string> {
	const server = createServer((request, response) => {
		let body = '';
		request.setEncoding('utf8');
		request.on('data', (piece) => (body += piece));
		request.on('end', () => handler(request, response, body));
	});
	servers.push(server);
	await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
	return `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1/chat`;
}

async function readAll(body: ReadableStream<Uint8Array> | null): Promise<string> {
	return await new Response(body).text();
}

describe('workerFetch against a loopback server', () => {
	it('carries the request and hands over the streamed body whole, with multi-byte characters split across writes', async () => {
		let seen: { method?: string; auth?: string; type?: string; body?: string } = {};
		const pieces = Array.from({ length: 400 }, (_, i) => `data: {"n":${i},"t":"é€😀"}\n\n`);
		const bytes = Buffer.from(pieces.join(''));
		const url = await serve((request, response, body) => {
			seen = { method: request.method, auth: request.headers.authorization, type: request.headers['content-type'], body };
			response.writeHead(200, { 'Content-Type': 'text/event-stream' });
			// Writes of 7 bytes cut characters in half.
			for (let at = 0; at < bytes.length; at += 7) response.write(bytes.subarray(at, at + 7));
			response.end();
		});
		const worker = inProcessWorker();
		const response = await workerFetch(
			url,
			{ method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer sk-test' }, body: '{"q":"ü"}' },
			() => worker
		);
		expect(response.ok).toBe(true);
		expect(response.status).toBe(200);
		expect(await readAll(response.body)).toBe(pieces.join(''));
		expect(seen).toEqual({ method: 'POST', auth: 'Bearer sk-test', type: 'application/json', body: '{"q":"ü"}' });
		// Ended with the body: a worker per request does not outlive it.
		expect(worker.terminated).toBe(true);
	});

	it('answers an error status with its body, as the page reads a failed request', async () => {
		const url = await serve((_request, response) => {
			response.writeHead(503, { 'Content-Type': 'text/plain' });
			response.end('Loading model');
		});
		const response = await workerFetch(url, { method: 'POST', body: '{}' }, inProcessWorker);
		expect(response.ok).toBe(false);
		expect(response.status).toBe(503);
		expect(await response.text()).toBe('Loading model');
	});

	it('parses a JSON body', async () => {
		const url = await serve((_request, response) => {
			response.writeHead(200, { 'Content-Type': 'application/json' });
			response.end('{"data":[1,2]}');
		});
		const response = await workerFetch(url, { method: 'GET' }, inProcessWorker);
		expect(await response.json()).toEqual({ data: [1, 2] });
	});

	it('fails an unreachable server with the error the page fetch gives', async () => {
		const url = await serve((_request, response) => response.end());
		const closed = servers.pop() as Server;
		await new Promise((resolve) => closed.close(resolve));
		const direct = await fetch(url, { method: 'POST', body: '{}' }).catch((error: unknown) => error);
		const relayed = await workerFetch(url, { method: 'POST', body: '{}' }, inProcessWorker).catch((error: unknown) => error);
		expect(relayed).toBeInstanceOf(TypeError);
		expect(String(relayed)).toBe(String(direct));
	});

	it('fails the body read when the connection drops mid-answer, after what came before it', async () => {
		const url = await serve((_request, response) => {
			response.writeHead(200, { 'Content-Type': 'text/event-stream' });
			response.write('data: first\n\n', () => setTimeout(() => response.socket?.destroy(), 50));
		});
		const response = await workerFetch(url, { method: 'POST', body: '{}' }, inProcessWorker);
		const reader = (response.body as ReadableStream<Uint8Array>).getReader();
		const decoder = new TextDecoder();
		let text = '';
		const failure = await (async () => {
			for (;;) {
				const { done, value } = await reader.read();
				if (done) return null;
				text += decoder.decode(value, { stream: true });
			}
		})().catch((error: unknown) => error);
		expect(text).toBe('data: first\n\n');
		expect(failure).toBeInstanceOf(TypeError);
	});

	it('fails with its own message when the worker cannot start', async () => {
		const broken: RelayWorker = {
			onmessage: null,
			onerror: null,
			postMessage() {
				setTimeout(() => broken.onerror?.(new Event('error') as ErrorEvent));
			},
			terminate() {}
		};
		await expect(workerFetch('http://127.0.0.1:9/', { method: 'GET' }, () => broken)).rejects.toThrow(WORKER_FAILED);
	});
});

describe('relay batches', () => {
	/** A response whose body the test writes piece by piece, a clock the test moves, and what relay posted. */
	function setup() {
		let write!: ReadableStreamDefaultController<Uint8Array>;
		const body = new ReadableStream<Uint8Array>({ start: (c) => void (write = c) });
		let now = 0;
		const timers: { at: number; fn: () => void }[] = [];
		const posted: string[] = [];
		const decoder = new TextDecoder();
		const done = relay(
			{ url: 'http://model/', method: 'POST', headers: {}, body: '{}' },
			async () => new Response(body, { status: 200 }),
			(message) => {
				if (message.kind === 'data') posted.push(decoder.decode(message.bytes));
				else if (message.kind === 'error') posted.push(`error ${message.name}: ${message.message}`);
				else posted.push(message.kind);
			},
			{
				now: () => now,
				later: (fn, ms) => void timers.push({ at: now + ms, fn })
			}
		);
		// Lets relay take in what was written.
		const settle = () => new Promise((resolve) => setTimeout(resolve, 5));
		return {
			posted,
			done,
			async write(text: string) {
				write.enqueue(new TextEncoder().encode(text));
				await settle();
			},
			async end() {
				write.close();
				await settle();
			},
			async fail(error: Error) {
				write.error(error);
				await settle();
			},
			async advance(ms: number) {
				now += ms;
				for (const timer of timers.splice(0).sort((a, b) => a.at - b.at)) {
					if (timer.at <= now) timer.fn();
					else timers.push(timer);
				}
				await settle();
			}
		};
	}

	it('posts a piece after a quiet spell at once and a flood at most once per interval', async () => {
		const s = setup();
		await s.write('a');
		expect(s.posted).toEqual(['head', 'a']);
		// Within the interval: held together.
		await s.write('b');
		await s.write('c');
		await s.advance(BATCH_MS / 2);
		await s.write('d');
		expect(s.posted).toEqual(['head', 'a']);
		await s.advance(BATCH_MS / 2);
		expect(s.posted).toEqual(['head', 'a', 'bcd']);
		// A model typing slower than the interval is not held at all.
		await s.advance(BATCH_MS * 3);
		await s.write('e');
		expect(s.posted).toEqual(['head', 'a', 'bcd', 'e']);
		await s.advance(1);
		await s.write('f');
		await s.end();
		await s.done;
		// The end does not wait for the interval, and nothing follows it.
		expect(s.posted).toEqual(['head', 'a', 'bcd', 'e', 'f', 'end']);
		await s.advance(BATCH_MS);
		expect(s.posted).toEqual(['head', 'a', 'bcd', 'e', 'f', 'end']);
	});

	it('posts what came before a failure, then the failure', async () => {
		const s = setup();
		await s.write('a');
		await s.write('b');
		await s.fail(new TypeError('network connection was lost'));
		await s.done;
		expect(s.posted).toEqual(['head', 'a', 'b', 'error TypeError: network connection was lost']);
	});
});
