// The chat request, made in a dedicated worker. A model server far ahead of
// the page sends thousands of small pieces at once, and the engine's intake
// of each one on the page's thread kept the page from drawing and handling
// input for up to a tenth of a second at a time. The worker takes the pieces
// in and hands them to the page in a few larger batches: at once after a
// quiet spell (a model typing at its own pace is not slowed), then at most
// one batch per BATCH_MS while the flood lasts.

import type { HttpResponse } from './chat-stream';

export const BATCH_MS = 16;

/** What the page asks the worker to fetch. */
export interface RelayRequest {
	url: string;
	method: string;
	headers: Record<string, string>;
	body: string | null;
}

/** What the worker tells the page, in this order: head, data..., then end or error. */
export type RelayMessage =
	| { kind: 'head'; status: number }
	| { kind: 'data'; bytes: Uint8Array<ArrayBuffer> }
	| { kind: 'end' }
	| { kind: 'error'; name: string; message: string };

export interface RelayClock {
	now(): number;
	later(fn: () => void, ms: number): void;
}

const realClock: RelayClock = {
	now: () => performance.now(),
	later: (fn, ms) => void setTimeout(fn, ms)
};

/** The worker's side: fetches `request` and posts its head, its body in batches, and how it ended. */
export async function relay(
	request: RelayRequest,
	fetcher: (url: string, init: RequestInit) => Promise<Response>,
	post: (message: RelayMessage, transfer?: Transferable[]) => void,
	clock: RelayClock = realClock
): Promise<void> {
	let pending: Uint8Array[] = [];
	let size = 0;
	let postedAt = -Infinity;
	let scheduled = false;
	const flush = () => {
		scheduled = false;
		if (size === 0) return;
		const bytes = new Uint8Array(size);
		let at = 0;
		for (const piece of pending) {
			bytes.set(piece, at);
			at += piece.length;
		}
		pending = [];
		size = 0;
		postedAt = clock.now();
		post({ kind: 'data', bytes }, [bytes.buffer]);
	};
	try {
		const response = await fetcher(request.url, {
			method: request.method,
			headers: request.headers,
			body: request.body
		});
		post({ kind: 'head', status: response.status });
		// A response without a body (a status alone) ends at once.
		const reader = response.body?.getReader();
		while (reader) {
			const { done, value } = await reader.read();
			if (done) break;
			pending.push(value);
			size += value.length;
			if (scheduled) continue;
			const wait = postedAt + BATCH_MS - clock.now();
			if (wait <= 0) {
				flush();
			} else {
				scheduled = true;
				clock.later(flush, wait);
			}
		}
		flush();
		post({ kind: 'end' });
	} catch (error) {
		// What arrived before the failure is the page's too.
		flush();
		const { name, message } = error instanceof Error ? error : { name: 'Error', message: String(error) };
		post({ kind: 'error', name, message });
	}
}

/** The failure as the page's own fetch would have given it: same kind, same message. */
function failure(name: string, message: string): Error {
	const error = name === 'TypeError' ? new TypeError(message) : new Error(message);
	error.name = name;
	return error;
}

/** The page's face of a worker: what `relay` posts arrives through `onmessage`. */
export interface RelayWorker {
	onmessage: ((event: MessageEvent<RelayMessage>) => void) | null;
	onerror: ((event: ErrorEvent) => void) | null;
	postMessage(request: RelayRequest): void;
	terminate(): void;
}

function startWorker(): RelayWorker {
	return new Worker(new URL('./chat-fetch.worker.ts', import.meta.url), { type: 'module' });
}

export const WORKER_FAILED = 'the chat worker did not start';

/**
 * A fetch made in a worker of its own, which ends with the response. The
 * answer reads like the page's own fetch: status, and the body as a stream
 * (or whole with `text` or `json`). Only string bodies and plain header
 * records are carried; the chat sends nothing else.
 */
export function workerFetch(url: string, init: RequestInit, start: () => RelayWorker = startWorker): Promise<HttpResponse> {
	return new Promise((resolve, reject) => {
		let worker: RelayWorker;
		try {
			worker = start();
		} catch (error) {
			reject(error);
			return;
		}
		let body: ReadableStreamDefaultController<Uint8Array<ArrayBuffer>> | null = null;
		const stream = new ReadableStream<Uint8Array<ArrayBuffer>>({
			start: (controller) => {
				body = controller;
			},
			cancel: () => worker.terminate()
		});
		let answered = false;
		const fail = (error: Error) => {
			worker.terminate();
			if (answered) body?.error(error);
			else reject(error);
		};
		worker.onmessage = ({ data }) => {
			switch (data.kind) {
				case 'head': {
					answered = true;
					const status = data.status;
					const whole = () => new Response(stream).text();
					resolve({
						ok: status >= 200 && status <= 299,
						status,
						body: stream,
						text: whole,
						json: async () => JSON.parse(await whole())
					});
					break;
				}
				case 'data':
					body?.enqueue(data.bytes);
					break;
				case 'end':
					worker.terminate();
					body?.close();
					break;
				case 'error':
					fail(failure(data.name, data.message));
					break;
			}
		};
		worker.onerror = (event) => {
			// A failure to load the worker's script; the request never went out.
			event.preventDefault();
			fail(new Error(WORKER_FAILED));
		};
		worker.postMessage({
			url,
			method: init.method ?? 'GET',
			headers: (init.headers ?? {}) as Record<string, string>,
			body: typeof init.body === 'string' ? init.body : null
		});
	});
}
