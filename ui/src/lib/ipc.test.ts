import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type IpcModule = typeof import('./ipc');

interface Posted {
	cmd: string;
	args: Record<string, unknown>;
}

// Stands in for the native side of the script message handler: each posted
// message is parsed and answered by `answer`, as the shell would.
class NativeSide {
	posted: Posted[] = [];
	answer: (call: Posted) => unknown = () => '{"ok":null}';

	install(): void {
		window.webkit = {
			messageHandlers: {
				ipc: {
					postMessage: (message: string) => {
						const call = JSON.parse(message) as Posted;
						this.posted.push(call);
						try {
							return Promise.resolve(this.answer(call));
						} catch (error) {
							return Promise.reject(error);
						}
					}
				}
			}
		};
	}

	calls(cmd: string): Posted[] {
		return this.posted.filter((p) => p.cmd === cmd);
	}
}

let native: NativeSide;
let ipc: IpcModule;

beforeEach(async () => {
	delete window.webkit;
	delete window.__zelkaIpc;
	// A fresh module per test: the handler registry lives in module scope.
	vi.resetModules();
	ipc = await import('./ipc');
	native = new NativeSide();
	native.install();
});

afterEach(() => {
	vi.restoreAllMocks();
});

/** Resolves to what the call settled with, and how. */
async function settle(p: Promise<unknown>): Promise<{ ok: boolean; value: unknown }> {
	try {
		return { ok: true, value: await p };
	} catch (error) {
		return { ok: false, value: error };
	}
}

describe('invoke', () => {
	const cases: { name: string; reply: () => unknown; ok: boolean; value: unknown }[] = [
		{ name: 'ok envelope as JSON text', reply: () => '{"ok":[1,2,3]}', ok: true, value: [1, 2, 3] },
		{ name: 'ok envelope as object', reply: () => ({ ok: { has_key: true } }), ok: true, value: { has_key: true } },
		{ name: 'ok null', reply: () => '{"ok":null}', ok: true, value: null },
		{ name: 'ok false', reply: () => ({ ok: false }), ok: true, value: false },
		{ name: 'ok empty text', reply: () => '{"ok":""}', ok: true, value: '' },
		{
			name: 'err envelope as JSON text',
			reply: () => '{"err":"Database not initialized"}',
			ok: false,
			value: 'Database not initialized'
		},
		{
			name: 'err envelope as object',
			reply: () => ({ err: "Invalid file_key. Use 'model' or 'sidecar'." }),
			ok: false,
			value: "Invalid file_key. Use 'model' or 'sidecar'."
		},
		{ name: 'err with an empty text', reply: () => ({ err: '' }), ok: false, value: '' },
		{
			name: 'native rejection with an Error',
			reply: () => {
				throw new Error('Command not allowed: window:set_title');
			},
			ok: false,
			value: 'Command not allowed: window:set_title'
		},
		{
			name: 'native rejection with a text',
			reply: () => {
				throw 'refused';
			},
			ok: false,
			value: 'refused'
		},
		{ name: 'reply that is not JSON', reply: () => 'not json', ok: false, value: 'Malformed IPC reply' },
		{ name: 'reply without ok or err', reply: () => '{"value":1}', ok: false, value: 'Malformed IPC reply' },
		{ name: 'reply that is null', reply: () => null, ok: false, value: 'Malformed IPC reply' },
		{ name: 'reply that is an array', reply: () => '[1]', ok: false, value: 'Malformed IPC reply' },
		{ name: 'reply that is a JSON number', reply: () => '42', ok: false, value: 'Malformed IPC reply' }
	];

	it.each(cases)('$name', async ({ reply, ok, value }) => {
		native.answer = reply;
		const outcome = await settle(ipc.invoke('get_settings'));
		expect(outcome).toEqual({ ok, value });
		if (!ok) expect(typeof outcome.value).toBe('string');
	});

	it('posts the command and its arguments as one JSON text', async () => {
		const seen: string[] = [];
		window.webkit!.messageHandlers!.ipc!.postMessage = (message: string) => {
			seen.push(message);
			return Promise.resolve('{"ok":null}');
		};
		await ipc.invoke('rename_conversation', { conversationId: 'c1', title: 'T "q"' });
		await ipc.invoke('get_conversations');
		expect(seen).toEqual([
			JSON.stringify({ cmd: 'rename_conversation', args: { conversationId: 'c1', title: 'T "q"' } }),
			'{"cmd":"get_conversations","args":{}}'
		]);
	});

	it('rejects with a text when the page runs without the bridge', async () => {
		delete window.webkit;
		const outcome = await settle(ipc.invoke('get_settings'));
		expect(outcome.ok).toBe(false);
		expect(typeof outcome.value).toBe('string');
	});

	it('call passes typed arguments through invoke', async () => {
		native.answer = (c) => ({ ok: c.args });
		await expect(ipc.call('download_setup_file', { fileKey: 'model', filename: null })).resolves.toEqual({
			fileKey: 'model',
			filename: null
		});
		await expect(ipc.call('get_setup_status')).resolves.toEqual({});
		expect(native.posted.map((p) => p.cmd)).toEqual(['download_setup_file', 'get_setup_status']);
	});
});

describe('listen', () => {
	let nextId: number;

	beforeEach(() => {
		nextId = 40;
		native.answer = (c) => (c.cmd === 'event:listen' ? { ok: nextId++ } : { ok: null });
	});

	function emit(name: string, payload: unknown): void {
		window.__zelkaIpc!.emit(name, payload);
	}

	it('registers with the native side and delivers events to every handler of the name', async () => {
		const a: unknown[] = [];
		const b: unknown[] = [];
		const other: unknown[] = [];
		await ipc.listen('model-download-progress', (p) => a.push(p));
		await ipc.listen('model-download-progress', (p) => b.push(p));
		await ipc.listen('sidecar-download-progress', (p) => other.push(p));

		emit('model-download-progress', { downloaded: 10, percent: 1, total: 1000 });
		emit('model-download-done', { path: '/x', size: 1 });

		expect(a).toEqual([{ downloaded: 10, percent: 1, total: 1000 }]);
		expect(b).toEqual([{ downloaded: 10, percent: 1, total: 1000 }]);
		expect(other).toEqual([]);
		expect(native.calls('event:listen').map((c) => c.args)).toEqual([
			{ event: 'model-download-progress' },
			{ event: 'model-download-progress' },
			{ event: 'sidecar-download-progress' }
		]);
	});

	it('unlisten removes the handler at once and tells the native side its id', async () => {
		// The native side never answers the unlisten: the handler must be gone anyway.
		native.answer = (c) => (c.cmd === 'event:listen' ? { ok: 7 } : new Promise(() => {}));
		const got: unknown[] = [];
		const unlisten = await ipc.listen('model-download-error', (p) => got.push(p));
		emit('model-download-error', { error: 'first' });
		unlisten();
		emit('model-download-error', { error: 'second' });
		unlisten();

		expect(got).toEqual([{ error: 'first' }]);
		expect(native.calls('event:unlisten').map((c) => c.args)).toEqual([
			{ event: 'model-download-error', id: 7 }
		]);
	});

	it('ending one subscription keeps the others of the same name', async () => {
		const a: unknown[] = [];
		const b: unknown[] = [];
		const handler = (p: unknown) => a.push(p);
		const first = await ipc.listen('e', handler);
		await ipc.listen('e', handler);
		await ipc.listen('e', (p) => b.push(p));
		first();
		emit('e', 1);
		expect(a).toEqual([1]);
		expect(b).toEqual([1]);
		expect(native.calls('event:unlisten').map((c) => c.args)).toEqual([{ event: 'e', id: 40 }]);
	});

	it('a handler that throws does not stop the others', async () => {
		const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
		const got: string[] = [];
		await ipc.listen('e', () => got.push('before'));
		await ipc.listen('e', () => {
			throw new Error('handler bug');
		});
		await ipc.listen('e', () => got.push('after'));
		emit('e', null);
		emit('e', null);
		expect(got).toEqual(['before', 'after', 'before', 'after']);
		expect(errors).toHaveBeenCalledTimes(2);
	});

	it('a handler may end its own subscription while an event is delivered', async () => {
		const got: string[] = [];
		let unlistenSelf: () => void = () => {};
		unlistenSelf = await ipc.listen('e', () => {
			got.push('self');
			unlistenSelf();
		});
		await ipc.listen('e', () => got.push('other'));
		emit('e', null);
		emit('e', null);
		expect(got).toEqual(['self', 'other', 'other']);
	});

	it('delivers an event that arrives before the native side has answered the subscription', async () => {
		let answerListen: (v: unknown) => void = () => {};
		native.answer = (c) =>
			c.cmd === 'event:listen' ? new Promise((resolve) => (answerListen = resolve)) : { ok: null };
		const got: unknown[] = [];
		const pending = ipc.listen('e', (p) => got.push(p));
		emit('e', 'early');
		answerListen({ ok: 3 });
		const unlisten = await pending;
		unlisten();
		expect(got).toEqual(['early']);
		expect(native.calls('event:unlisten').map((c) => c.args)).toEqual([{ event: 'e', id: 3 }]);
	});

	it('a refused subscription rejects with the text and delivers nothing', async () => {
		native.answer = () => ({ err: 'event:listen not allowed' });
		const got: unknown[] = [];
		const outcome = await settle(ipc.listen('e', (p) => got.push(p)));
		emit('e', 1);
		expect(outcome).toEqual({ ok: false, value: 'event:listen not allowed' });
		expect(got).toEqual([]);
	});

	it('keeps an event hub object that already exists and makes its emit ours', async () => {
		const existing = { marker: true } as unknown as NonNullable<Window['__zelkaIpc']>;
		window.__zelkaIpc = existing;
		const got: unknown[] = [];
		await ipc.listen('e', (p) => got.push(p));
		expect(window.__zelkaIpc).toBe(existing);
		existing.emit('e', 5);
		expect(got).toEqual([5]);
	});
});

describe('openUrl', () => {
	it('asks the shell to open the address', async () => {
		await ipc.openUrl('https://example.org/a?b=c');
		expect(native.posted).toEqual([{ cmd: 'opener:open_url', args: { url: 'https://example.org/a?b=c' } }]);
	});

	it('rejects with the refusal text', async () => {
		native.answer = () => ({ err: 'Not allowed to open url file:///etc/passwd' });
		const outcome = await settle(ipc.openUrl('file:///etc/passwd'));
		expect(outcome).toEqual({ ok: false, value: 'Not allowed to open url file:///etc/passwd' });
	});
});

// Compile-time checks of `call`, verified by `npm run check`; never run.
export function callTypeChecks(m: IpcModule): void {
	void m.call('get_conversations');
	void m.call('create_conversation');
	void m.call('create_conversation', { title: null });
	void m.call('switch_conversation', { conversationId: 'x' });
	// @ts-expect-error the conversation id is required
	void m.call('switch_conversation');
	// @ts-expect-error only "model" and "sidecar" are file keys
	void m.call('download_setup_file', { fileKey: 'Model', filename: null });
	// @ts-expect-error the page sends the key as apiKey
	void m.call('save_settings', { api_key: '' });
	const ready: Promise<boolean> = m.call('get_setup_status').then((s) => s.ready);
	void ready;
}
