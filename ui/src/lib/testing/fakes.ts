// Test doubles for the page's outside world: the native side (commands and
// events), a clock that only moves when told, and the status server.

import type { HttpResponse } from '$lib/chat-stream';
import type { Clock, PageDeps, TimerHandle } from '$lib/deps';
import type { ConversationRow, FileKey, Turn } from '$lib/commands';

export interface Posted {
	cmd: string;
	args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

/** A promise with its settle functions outside. */
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } {
	let resolve!: (v: T) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		resolve = res;
		reject = rej;
	});
	return { promise, resolve, reject };
}

/** Lets every pending promise chain and every scheduled reactive rule run. */
export async function settle(): Promise<void> {
	for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
}

/**
 * Stands in for the native side: it keeps the two setup files and a set of
 * conversations, answers the commands the page calls from them, and emits
 * download events when a test says a download has ended. Subscriptions and
 * their ends are logged among the commands as "listen" and "unlisten".
 */
export class FakeNative {
	log: Posted[] = [];
	files: Record<FileKey, boolean> = { sidecar: false, model: false };
	conversations: ConversationRow[] = [];
	turns: Record<string, Turn[]> = {};
	hasKey = false;
	answers: Record<string, Answer> = {};
	/** When set, each subscription waits for the test to let it through. */
	listenGate: (() => Promise<void>) | null = null;

	#subs = new Map<number, { name: string; handler: (payload: unknown) => void }>();
	#nextSubId = 1;
	#nextConvId = 1;

	constructor() {
		this.answers = {
			get_setup_status: () => ({
				model_exists: this.files.model,
				ready: this.files.model && this.files.sidecar,
				sidecar_exists: this.files.sidecar
			}),
			download_setup_file: (a) => ({ file_key: a.fileKey, filename: 'x', started: true }),
			start_sidecar: () => ({ healthy: true, pid: 4242, started: true }),
			get_settings: () => ({ has_key: this.hasKey }),
			save_settings: (a) => {
				this.hasKey = a.apiKey !== '';
				return null;
			},
			get_conversations: () => this.conversations.map((c) => ({ ...c })),
			create_conversation: () => {
				const row = {
					id: `new-${this.#nextConvId++}`,
					title: 'New Chat',
					createdAt: '2025-01-01T00:00:00Z',
					updatedAt: '2025-01-01T00:00:00Z'
				};
				this.conversations.unshift(row);
				return row;
			},
			switch_conversation: (a) => {
				const turns = this.turns[a.conversationId as string];
				if (!turns) throw `Failed to read conversation ${String(a.conversationId)}: not found`;
				return turns;
			},
			rename_conversation: (a) => {
				const row = this.conversations.find((c) => c.id === a.conversationId);
				if (!row) throw 'Conversation not found';
				row.title = a.title as string;
				return null;
			},
			delete_conversation: (a) => {
				this.conversations = this.conversations.filter((c) => c.id !== a.conversationId);
				return null;
			}
		};
	}

	deps(overrides: Partial<PageDeps> = {}): PageDeps {
		return {
			ipc: { call: this.call as PageDeps['ipc']['call'], listen: this.listen as PageDeps['ipc']['listen'] },
			fetch: () => new Promise(() => {}),
			chatFetch: () => new Promise(() => {}),
			alert: () => {},
			clock: new ManualClock(),
			console: { error: () => {} },
			document: () => document,
			...overrides
		};
	}

	call = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
		this.log.push({ cmd, args });
		const answer = this.answers[cmd];
		if (!answer) return Promise.reject(`Unknown command: ${cmd}`);
		try {
			return Promise.resolve(answer(args));
		} catch (error) {
			return Promise.reject(error);
		}
	};

	listen = async (name: string, handler: (payload: unknown) => void): Promise<() => void> => {
		this.log.push({ cmd: 'listen', args: { event: name } });
		if (this.listenGate) await this.listenGate();
		const id = this.#nextSubId++;
		this.#subs.set(id, { name, handler });
		return () => {
			if (!this.#subs.delete(id)) return;
			this.log.push({ cmd: 'unlisten', args: { event: name } });
		};
	};

	emit(name: string, payload: unknown): void {
		for (const sub of [...this.#subs.values()]) if (sub.name === name) sub.handler(payload);
	}

	/** The download of `key` completes: the file is there, then its done event goes out. */
	finishDownload(key: FileKey): void {
		this.files[key] = true;
		this.emit(`${key}-download-done`, { path: `/data/${key}`, size: 1 });
	}

	liveSubscriptions(): string[] {
		return [...this.#subs.values()].map((s) => s.name);
	}

	commands(): string[] {
		return this.log.map((p) => p.cmd);
	}

	calls(cmd: string): Record<string, unknown>[] {
		return this.log.filter((p) => p.cmd === cmd).map((p) => p.args);
	}
}

interface Timer {
	id: number;
	at: number;
	every: number | null;
	fn: () => void;
}

/** Timers that fire only when `advance` moves the time past them. */
export class ManualClock implements Clock {
	now = 0;
	#timers: Timer[] = [];
	#nextId = 1;

	setTimeout(fn: () => void, ms: number): TimerHandle {
		return this.#add(fn, ms, null);
	}

	setInterval(fn: () => void, ms: number): TimerHandle {
		return this.#add(fn, ms, ms);
	}

	clearTimeout(handle: TimerHandle): void {
		this.#timers = this.#timers.filter((t) => t.id !== handle);
	}

	clearInterval(handle: TimerHandle): void {
		this.clearTimeout(handle);
	}

	/** Timers still to fire: [delay or period, repeating]. */
	pending(): { every: number | null; dueIn: number }[] {
		return this.#timers.map((t) => ({ every: t.every, dueIn: t.at - this.now }));
	}

	advance(ms: number): void {
		const end = this.now + ms;
		for (;;) {
			const due = this.#timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
			if (!due) break;
			this.now = due.at;
			if (due.every === null) this.clearTimeout(due.id);
			else due.at += due.every;
			due.fn();
		}
		this.now = end;
	}

	#add(fn: () => void, ms: number, every: number | null): TimerHandle {
		const id = this.#nextId++;
		this.#timers.push({ id, at: this.now + ms, every, fn });
		return id;
	}
}

/** A status server whose answers the test hands out one request at a time. */
export class FakeStatusServer {
	// The status poll always sends its abort signal.
	requests: { url: string; init: { signal: AbortSignal }; reply: ReturnType<typeof deferred<HttpResponse>> }[] =
		[];

	fetch = (url: string, init: RequestInit): Promise<HttpResponse> => {
		const reply = deferred<HttpResponse>();
		this.requests.push({ url, init: init as { signal: AbortSignal }, reply });
		return reply.promise;
	};

	/** Answers request number `index` with a body and a status. */
	answer(index: number, body: string, status = 200): void {
		this.requests[index].reply.resolve(new Response(body, { status }));
	}

	fail(index: number, error: unknown): void {
		this.requests[index].reply.reject(error);
	}
}
