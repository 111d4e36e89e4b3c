import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { AppPage, screenFor, type Screen } from './app.svelte';
import type { ConversationRow, FileKey, Turn } from './commands';
import { failureText } from './errors';
import { DOWNLOAD_FAILED } from './setup.svelte';
import { STATUS_MAX_IN_FLIGHT, STATUS_POLL_MS } from './status.svelte';
import { STATUS_URL } from './sidecar';
import { deferred, FakeNative, FakeStatusServer, ManualClock, settle } from './testing/fakes';

const mounted: (() => void)[] = [];

afterEach(() => {
	for (const end of mounted.splice(0)) end();
});

function row(id: string, title: string, updatedAt = '2025-03-01T10:00:00Z'): ConversationRow {
	return { id, title, createdAt: '2025-03-01T09:00:00Z', updatedAt };
}

function harness() {
	const native = new FakeNative();
	const clock = new ManualClock();
	const server = new FakeStatusServer();
	const alerts: string[] = [];
	const consoleLines: unknown[][] = [];
	const page = new AppPage(
		native.deps({
			clock,
			fetch: server.fetch,
			alert: (m) => alerts.push(m),
			console: { error: (...data: unknown[]) => consoleLines.push(data) }
		})
	);
	const mount = async () => {
		mounted.push(page.mount());
		await settle();
	};
	return { native, clock, server, alerts, consoleLines, page, mount };
}

describe('screen choice', () => {
	const cases: { setupReady: unknown; screen: Screen }[] = [
		{ setupReady: null, screen: 'checking' },
		{ setupReady: false, screen: 'setup' },
		{ setupReady: true, screen: 'main' },
		{ setupReady: 'true', screen: 'setup' },
		{ setupReady: 1, screen: 'setup' },
		{ setupReady: undefined, screen: 'setup' }
	];

	it.each(cases)('setup.ready $setupReady shows $screen', ({ setupReady, screen }) => {
		expect(screenFor(setupReady)).toBe(screen);
	});

	it('starts on the checking screen and follows setup.ready', () => {
		const { page } = harness();
		expect(page.screen).toBe('checking');
		for (const { setupReady, screen } of [...cases].reverse()) {
			page.setup.ready = setupReady as boolean | null;
			expect(page.screen).toBe(screen);
		}
	});
});

describe('initial state', () => {
	it('holds every field at its initial value', () => {
		const { page } = harness();
		const initial: [string, unknown, unknown][] = [
			['setup.ready', page.setup.ready, null],
			['setup.modelExists', page.setup.modelExists, false],
			['setup.sidecarExists', page.setup.sidecarExists, false],
			['setup.downloadingKey', page.setup.downloadingKey, null],
			['setup.downloadPercent', page.setup.downloadPercent, 0],
			['setup.downloadError', page.setup.downloadError, ''],
			['setup.downloadFinished', page.setup.downloadFinished, false],
			['sidebarOpen', page.sidebarOpen, true],
			['conversations.list', page.conversations.list, []],
			['conversations.activeId', page.conversations.activeId, null],
			['conversations.contextMenu', page.conversations.contextMenu, null],
			['conversations.renamingId', page.conversations.renamingId, null],
			['conversations.renameValue', page.conversations.renameValue, ''],
			['conversations.deleteTarget', page.conversations.deleteTarget, null],
			['conversations.messages', page.conversations.messages, []],
			['exchange.loading', page.exchange.loading, false],
			['exchange.pendingImage', page.exchange.pendingImage, null],
			['exchange.input', page.exchange.input, ''],
			['exchange.streamResponse', page.exchange.streamResponse, ''],
			['exchange.streamUserImage', page.exchange.streamUserImage, null],
			['exchange.streamThinking', page.exchange.streamThinking, ''],
			['exchange.streamToolCalls', page.exchange.streamToolCalls, []],
			['status.backendMode', page.status.backendMode, 'offline'],
			['status.modelLoaded', page.status.modelLoaded, false],
			['account.panelOpen', page.account.panelOpen, false],
			['account.hasKey', page.account.hasKey, false]
		];
		for (const [field, value, expected] of initial) expect([field, value]).toEqual([field, expected]);
	});
});

describe('start sequence', () => {
	const cases: { name: string; files: Record<FileKey, boolean>; downloads: FileKey[] }[] = [
		{ name: 'both files missing', files: { sidecar: false, model: false }, downloads: ['sidecar', 'model'] },
		{ name: 'only the model missing', files: { sidecar: true, model: false }, downloads: ['model'] },
		{ name: 'only the runtime missing', files: { sidecar: false, model: true }, downloads: ['sidecar'] },
		{ name: 'both files present', files: { sidecar: true, model: true }, downloads: [] }
	];

	it.each(cases)('$name', async ({ files, downloads }) => {
		const { native, page, mount } = harness();
		native.files = { ...files };
		native.conversations = [row('newest', 'Newest'), row('older', 'Older')];
		native.turns = { newest: [{ role: 'user', content: 'hi' }, { role: 'agent', content: 'hello', thinking: 't' }] };

		await mount();
		expect(native.log[0]).toEqual({ cmd: 'get_setup_status', args: {} });

		for (const key of downloads) {
			expect(page.screen).toBe('setup');
			expect(page.setup.downloadingKey).toBe(key);
			expect(page.setup.downloadPercent).toBe(0);
			expect(native.liveSubscriptions()).toEqual([
				`${key}-download-progress`,
				`${key}-download-done`,
				`${key}-download-error`
			]);
			native.emit(`${key}-download-progress`, { downloaded: 50, percent: 50, total: 100 });
			expect(page.setup.downloadPercent).toBe(50);
			native.emit(`${key}-download-progress`, { downloaded: 100, percent: 100, total: 100 });
			expect(page.setup.downloadPercent).toBe(100);
			native.finishDownload(key);
			// Cleared at once, before the follow-up check has answered.
			expect(page.setup.downloadingKey).toBeNull();
			expect(page.setup.downloadFinished).toBe(true);
			await settle();
		}

		expect(page.screen).toBe('main');
		expect(page.setup.downloadingKey).toBeNull();
		expect(native.calls('download_setup_file')).toEqual(downloads.map((fileKey) => ({ fileKey, filename: null })));
		// A done event that completes the setup starts the server; a start
		// with both files present leaves that to the native side.
		expect(native.calls('start_sidecar')).toHaveLength(downloads.length > 0 ? 1 : 0);
		expect(native.liveSubscriptions()).toEqual([]);
		// Every download's three subscriptions were ended.
		expect(native.calls('unlisten')).toHaveLength(3 * downloads.length);
		// The newest conversation is opened.
		expect(native.calls('switch_conversation')).toEqual([{ conversationId: 'newest' }]);
		expect(page.conversations.activeId).toBe('newest');
		expect(page.conversations.messages).toEqual(native.turns.newest);
		expect(page.conversations.list.map((c) => c.id)).toEqual(['newest', 'older']);
	});

	it('with both files missing goes runtime, check, model, check, server start, in that order', async () => {
		const { native, mount } = harness();
		await mount();
		native.finishDownload('sidecar');
		await settle();
		native.finishDownload('model');
		await settle();
		const order = native
			.commands()
			.filter((c) => ['get_setup_status', 'download_setup_file', 'start_sidecar'].includes(c));
		expect(order).toEqual([
			'get_setup_status',
			'download_setup_file',
			'get_setup_status',
			'download_setup_file',
			'get_setup_status',
			'start_sidecar'
		]);
		expect(native.calls('download_setup_file').map((a) => a.fileKey)).toEqual(['sidecar', 'model']);
	});

	it('makes the three subscriptions one after the other before the download call', async () => {
		const { native, page } = harness();
		const gates: ReturnType<typeof deferred<void>>[] = [];
		native.listenGate = () => {
			const gate = deferred<void>();
			gates.push(gate);
			return gate.promise;
		};
		const started = page.setup.download('model');
		await settle();
		expect(native.commands()).toEqual(['listen']);
		gates[0].resolve();
		await settle();
		expect(native.commands()).toEqual(['listen', 'listen']);
		gates[1].resolve();
		await settle();
		expect(native.commands()).toEqual(['listen', 'listen', 'listen']);
		gates[2].resolve();
		await started;
		expect(native.log).toEqual([
			{ cmd: 'listen', args: { event: 'model-download-progress' } },
			{ cmd: 'listen', args: { event: 'model-download-done' } },
			{ cmd: 'listen', args: { event: 'model-download-error' } },
			{ cmd: 'download_setup_file', args: { fileKey: 'model', filename: null } }
		]);
	});

	it('does not start the download when it ends while still subscribing', async () => {
		const { native, page } = harness();
		native.files = { sidecar: true, model: false };
		const gates: ReturnType<typeof deferred<void>>[] = [];
		native.listenGate = () => {
			const gate = deferred<void>();
			gates.push(gate);
			return gate.promise;
		};
		const started = page.setup.download('model');
		await settle();
		gates[0].resolve();
		await settle();
		gates[1].resolve();
		await settle();
		// A late event of an earlier download of the same file.
		native.emit('model-download-done', { path: '/x', size: 1 });
		gates[2].resolve();
		await started;
		await settle();
		expect(native.calls('download_setup_file')).toEqual([]);
		expect(native.liveSubscriptions()).toEqual([]);
		expect(page.setup.downloadingKey).toBeNull();
	});

	it('takes a failed setup check as not ready and starts with the runtime', async () => {
		const { native, page, mount } = harness();
		native.answers.get_setup_status = () => {
			throw 'Failed to get app data dir: no home';
		};
		await mount();
		expect(page.setup.ready).toBe(false);
		expect(page.screen).toBe('setup');
		expect([page.setup.sidecarExists, page.setup.modelExists]).toEqual([false, false]);
		expect(page.setup.downloadingKey).toBe('sidecar');
	});

	it('keeps the presence flags when a later check fails', async () => {
		const { native, page, mount } = harness();
		native.files = { sidecar: true, model: false };
		await mount();
		native.answers.get_setup_status = () => {
			throw 'gone';
		};
		await page.setup.check();
		expect([page.setup.ready, page.setup.sidecarExists, page.setup.modelExists]).toEqual([false, true, false]);
	});

	it('takes the answer over unchanged and does not recompute readiness', async () => {
		const { native, page, mount } = harness();
		native.answers.get_setup_status = () => ({ model_exists: true, ready: false, sidecar_exists: true });
		await mount();
		expect([page.setup.ready, page.setup.sidecarExists, page.setup.modelExists]).toEqual([false, true, true]);
		expect(page.screen).toBe('setup');
		// Nothing is missing, so nothing is downloaded.
		expect(page.setup.downloadingKey).toBeNull();
		expect(native.calls('download_setup_file')).toEqual([]);
	});

	it('does not start a second download while one is under way', async () => {
		const { native, page, mount } = harness();
		await mount();
		await page.setup.downloadMissing();
		await page.setup.downloadMissing();
		expect(native.calls('download_setup_file')).toEqual([{ fileKey: 'sidecar', filename: null }]);
	});

	it('ignores a failing server start', async () => {
		const { native, page, mount } = harness();
		native.files = { sidecar: true, model: false };
		native.answers.start_sidecar = () => {
			throw 'Sidecar executable not found. Please download it from settings.';
		};
		await mount();
		native.finishDownload('model');
		await settle();
		expect(page.screen).toBe('main');
		expect(native.calls('start_sidecar')).toHaveLength(1);
		expect(native.liveSubscriptions()).toEqual([]);
	});
});

describe('setup chain', () => {
	it('starts the model once the check after the runtime download shows it missing', async () => {
		const { native, page, mount } = harness();
		await mount();
		const check = deferred<unknown>();
		native.answers.get_setup_status = () => check.promise;
		native.finishDownload('sidecar');
		await settle();
		// The check has not answered: the flags still show the runtime missing.
		expect(page.setup.downloadFinished).toBe(true);
		expect(page.setup.downloadingKey).toBeNull();
		expect(native.calls('download_setup_file')).toHaveLength(1);

		check.resolve({ model_exists: false, ready: false, sidecar_exists: true });
		await settle();
		expect(page.setup.downloadFinished).toBe(false);
		expect(page.setup.downloadingKey).toBe('model');
		expect(native.calls('download_setup_file').map((a) => a.fileKey)).toEqual(['sidecar', 'model']);
		expect(native.liveSubscriptions()).toEqual([
			'model-download-progress',
			'model-download-done',
			'model-download-error'
		]);
	});

	it('does not fetch the model again while the check after its own download is out', async () => {
		const { native, page, mount } = harness();
		native.files = { sidecar: true, model: false };
		await mount();
		const check = deferred<unknown>();
		native.answers.get_setup_status = () => check.promise;
		native.finishDownload('model');
		await settle();
		expect(native.calls('download_setup_file')).toHaveLength(1);
		check.resolve({ model_exists: true, ready: true, sidecar_exists: true });
		await settle();
		expect(native.calls('download_setup_file')).toHaveLength(1);
		expect(page.screen).toBe('main');
	});

	it('does nothing while the runtime is missing', async () => {
		const { native, page, mount } = harness();
		await mount();
		native.emit('sidecar-download-done', { path: '/x', size: 1 });
		await settle();
		// The native side still reports no runtime.
		expect(page.setup.downloadFinished).toBe(true);
		expect(page.setup.downloadingKey).toBeNull();
		expect(native.calls('download_setup_file')).toHaveLength(1);
	});
});

describe('download failures', () => {
	const eventCases: { name: string; payload: unknown; shown: string }[] = [
		{ name: 'with its text', payload: { error: 'Server returned 404 Not Found: nope' }, shown: 'Server returned 404 Not Found: nope' },
		{ name: 'without text', payload: {}, shown: 'Download failed' },
		{ name: 'with an empty text', payload: { error: '' }, shown: 'Download failed' },
		{ name: 'with a number for text', payload: { error: 5 }, shown: 'Download failed' },
		{ name: 'with a null payload', payload: null, shown: 'Download failed' }
	];

	it.each(eventCases)('an error event $name', async ({ payload, shown }) => {
		const { native, page, mount } = harness();
		native.files = { sidecar: true, model: false };
		await mount();
		native.emit('model-download-progress', { downloaded: 1, percent: 37, total: 3 });
		native.emit('model-download-error', payload);
		expect(page.setup.downloadError).toBe(shown);
		expect(page.setup.downloadingKey).toBeNull();
		expect(native.liveSubscriptions()).toEqual([]);
		await settle();
		expect(page.setup.downloadingKey).toBeNull();
	});

	it('takes only numbers from progress events', async () => {
		const { native, page, mount } = harness();
		await mount();
		const seen: number[] = [];
		for (const payload of [{ percent: 12.5 }, null, {}, { percent: '50' }, { percent: null }, { percent: 0 }, 7]) {
			native.emit('sidecar-download-progress', payload);
			seen.push(page.setup.downloadPercent);
		}
		expect(seen).toEqual([12.5, 12.5, 12.5, 12.5, 12.5, 0, 0]);
		expect(page.setup.downloadingKey).toBe('sidecar');
	});

	it('ignores events that arrive after the subscriptions ended', async () => {
		const { native, page, mount } = harness();
		native.files = { sidecar: true, model: false };
		await mount();
		native.emit('model-download-progress', { downloaded: 1, percent: 37, total: 3 });
		native.emit('model-download-error', { error: 'disk full' });
		const before = native.log.length;
		native.emit('model-download-progress', { downloaded: 2, percent: 99, total: 3 });
		native.finishDownload('model');
		native.emit('model-download-error', { error: 'later' });
		await settle();
		expect(page.setup.downloadPercent).toBe(37);
		expect(page.setup.downloadError).toBe('disk full');
		expect(page.setup.downloadFinished).toBe(false);
		expect(native.log.slice(before)).toEqual([]);
	});

	it('handles only the first of done and error', async () => {
		const { native, page, mount } = harness();
		native.files = { sidecar: true, model: false };
		const check = deferred<unknown>();
		await mount();
		native.answers.get_setup_status = () => check.promise;
		native.finishDownload('model');
		// Still subscribed while the done handler waits for its check.
		native.emit('model-download-error', { error: 'late' });
		check.resolve({ model_exists: true, ready: true, sidecar_exists: true });
		await settle();
		expect(page.setup.downloadError).toBe('');
		expect(page.screen).toBe('main');
	});

	const callCases: { name: string; error: unknown; shown: string }[] = [
		{ name: 'a text', error: 'Download already in progress', shown: 'Download already in progress' },
		{ name: 'an empty text', error: '', shown: '' },
		{ name: 'an Error', error: new Error('boom'), shown: 'boom' },
		{ name: 'an Error without message', error: new Error(''), shown: 'Download failed' },
		{ name: 'an object with a message', error: { message: 'odd' }, shown: 'odd' },
		{ name: 'null', error: null, shown: 'Download failed' },
		{ name: 'a number', error: 7, shown: 'Download failed' }
	];

	it.each(callCases)('a failed download call with $name', async ({ error, shown }) => {
		expect(failureText(error, DOWNLOAD_FAILED)).toBe(shown);
		const { native, page, mount } = harness();
		native.answers.download_setup_file = () => {
			throw error;
		};
		await mount();
		expect(page.setup.downloadError).toBe(shown);
		expect(page.setup.downloadingKey).toBeNull();
		expect(native.liveSubscriptions()).toEqual([]);
		expect(native.calls('unlisten')).toHaveLength(3);
	});

	it('a refused subscription ends the download with its text and makes no call', async () => {
		const { native, page, mount } = harness();
		let n = 0;
		native.listenGate = async () => {
			if (++n === 2) throw 'event:listen not allowed';
		};
		await mount();
		expect(page.setup.downloadError).toBe('event:listen not allowed');
		expect(page.setup.downloadingKey).toBeNull();
		expect(native.calls('download_setup_file')).toEqual([]);
		expect(native.liveSubscriptions()).toEqual([]);
	});

	it('the next download clears the error and retries the same file', async () => {
		const { native, page, mount } = harness();
		native.files = { sidecar: true, model: false };
		await mount();
		native.emit('model-download-error', { error: 'disk full' });
		void page.setup.download('model');
		expect(page.setup.downloadError).toBe('');
		expect(page.setup.downloadingKey).toBe('model');
		expect(page.setup.downloadPercent).toBe(0);
		await settle();
		expect(native.calls('download_setup_file').map((a) => a.fileKey)).toEqual(['model', 'model']);
	});
});

describe('status poll', () => {
	it('asks the status address at once and then every 3000 ms, with one timer only', async () => {
		const { server, clock, page, mount, native } = harness();
		native.files = { sidecar: true, model: true };
		await mount();
		expect(server.requests.map((r) => r.url)).toEqual([STATUS_URL]);
		expect(Object.keys(server.requests[0].init)).toEqual(['signal']);
		clock.advance(STATUS_POLL_MS - 1);
		expect(server.requests).toHaveLength(1);
		clock.advance(1);
		expect(server.requests).toHaveLength(2);
		clock.advance(2 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(4);
		for (let i = 0; i < 4; i++) server.answer(i, '{}');

		await page.logout();
		page.status.start();
		expect(clock.pending().filter((t) => t.every !== null)).toEqual([{ every: STATUS_POLL_MS, dueIn: STATUS_POLL_MS }]);
		clock.advance(STATUS_POLL_MS);
		expect(server.requests).toHaveLength(5);
	});

	const readCases: { name: string; body: string; status?: number; backendMode: unknown; modelLoaded: boolean }[] = [
		{ name: 'cloud and loaded', body: '{"backend":"cloud","model_loaded":true}', backendMode: 'cloud', modelLoaded: true },
		{ name: 'local, not loaded', body: '{"backend":"local","model_loaded":false}', backendMode: 'local', modelLoaded: false },
		{ name: 'offline', body: '{"backend":"offline","model_loaded":false}', backendMode: 'offline', modelLoaded: false },
		{ name: 'another text', body: '{"backend":"gpu-farm","model_loaded":true}', backendMode: 'gpu-farm', modelLoaded: true },
		{ name: 'an empty object', body: '{}', backendMode: 'offline', modelLoaded: false },
		{ name: 'an empty backend', body: '{"backend":"","model_loaded":1}', backendMode: 'offline', modelLoaded: true },
		{ name: 'a null backend', body: '{"backend":null}', backendMode: 'offline', modelLoaded: false },
		{ name: 'a false backend', body: '{"backend":false}', backendMode: 'offline', modelLoaded: false },
		{ name: 'a zero backend', body: '{"backend":0}', backendMode: 'offline', modelLoaded: false },
		{ name: 'a number backend', body: '{"backend":5}', backendMode: 5, modelLoaded: false },
		{ name: 'an object backend', body: '{"backend":{"a":1}}', backendMode: { a: 1 }, modelLoaded: false },
		{ name: 'model_loaded a text', body: '{"backend":"local","model_loaded":"yes"}', backendMode: 'local', modelLoaded: true },
		{ name: 'model_loaded "false"', body: '{"backend":"local","model_loaded":"false"}', backendMode: 'local', modelLoaded: true },
		{ name: 'model_loaded empty text', body: '{"backend":"local","model_loaded":""}', backendMode: 'local', modelLoaded: false },
		{ name: 'model_loaded zero', body: '{"backend":"local","model_loaded":0}', backendMode: 'local', modelLoaded: false },
		{ name: 'model_loaded null', body: '{"backend":"local","model_loaded":null}', backendMode: 'local', modelLoaded: false },
		{ name: 'model_loaded a list', body: '{"backend":"local","model_loaded":[]}', backendMode: 'local', modelLoaded: true },
		{ name: 'a JSON list', body: '[1,2]', backendMode: 'offline', modelLoaded: false },
		{ name: 'a JSON number', body: '42', backendMode: 'offline', modelLoaded: false },
		{ name: 'a 201 status', body: '{"backend":"cloud"}', status: 201, backendMode: 'cloud', modelLoaded: false },
		{ name: 'a 299 status', body: '{"backend":"local","model_loaded":true}', status: 299, backendMode: 'local', modelLoaded: true }
	];

	it.each(readCases)('reads $name', async ({ body, status, backendMode, modelLoaded }) => {
		const { server, page } = harness();
		// Start from values that each reading changes.
		page.status.backendMode = 'previous';
		page.status.modelLoaded = !modelLoaded;
		const poll = page.status.poll();
		server.answer(0, body, status);
		await poll;
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual([backendMode, modelLoaded]);
	});

	const keepCases: { name: string; reply: (s: FakeStatusServer) => void }[] = [
		{ name: 'a body that is not JSON', reply: (s) => s.answer(1, 'not json') },
		{ name: 'the JSON null', reply: (s) => s.answer(1, 'null') },
		{ name: 'an empty body', reply: (s) => s.answer(1, '') },
		{ name: 'status 500', reply: (s) => s.answer(1, '{"backend":"cloud","model_loaded":false}', 500) },
		{ name: 'status 404', reply: (s) => s.answer(1, '{}', 404) },
		{ name: 'a failed request', reply: (s) => s.fail(1, new TypeError('Load failed')) }
	];

	it.each(keepCases)('keeps the badges on $name', async ({ reply }) => {
		const { server, page } = harness();
		const first = page.status.poll();
		server.answer(0, '{"backend":"local","model_loaded":true}');
		await first;
		const second = page.status.poll();
		reply(server);
		await second;
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['local', true]);
	});

	it('keeps the initial badges while no server answers', async () => {
		const { server, clock, page, mount } = harness();
		await mount();
		for (let i = 0; i < 3; i++) {
			server.fail(i, new TypeError('Could not connect to server'));
			clock.advance(STATUS_POLL_MS);
		}
		await settle();
		expect(server.requests).toHaveLength(4);
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['offline', false]);
	});

	it('waits for a slow answer: one after 10 s updates the badges and no request is given up', async () => {
		const { server, clock, page, mount } = harness();
		await mount();
		clock.advance(10_000);
		expect(server.requests).toHaveLength(4);
		server.answer(0, '{"backend":"local","model_loaded":true}');
		await settle();
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['local', true]);
		expect(server.requests.filter((r) => r.init.signal.aborted)).toEqual([]);
	});

	type Reply = [index: number, reply: (s: FakeStatusServer, i: number) => void];
	const cloud = (s: FakeStatusServer, i: number) => s.answer(i, '{"backend":"cloud","model_loaded":true}');
	const local = (s: FakeStatusServer, i: number) => s.answer(i, '{"backend":"local","model_loaded":false}');
	const orderCases: { name: string; replies: Reply[]; badges: [unknown, boolean] }[] = [
		{ name: 'an older answer after a newer one is dropped', replies: [[1, local], [0, cloud]], badges: ['local', false] },
		{ name: 'answers in order are each applied', replies: [[0, cloud], [1, local]], badges: ['local', false] },
		{
			name: 'an older answer after the newest one is dropped, also between them',
			replies: [[2, local], [1, cloud], [0, cloud]],
			badges: ['local', false]
		},
		{
			name: 'an older answer after a newer failure is applied',
			replies: [[1, (s, i) => s.fail(i, new TypeError('Load failed'))], [0, cloud]],
			badges: ['cloud', true]
		},
		{
			name: 'an older answer after a newer error status is applied',
			replies: [[1, (s, i) => s.answer(i, '{"backend":"local"}', 503)], [0, cloud]],
			badges: ['cloud', true]
		},
		{
			name: 'an older answer after a newer JSON null is applied',
			replies: [[1, (s, i) => s.answer(i, 'null')], [0, cloud]],
			badges: ['cloud', true]
		}
	];

	it.each(orderCases)('$name', async ({ replies, badges }) => {
		const { server, clock, page, mount } = harness();
		await mount();
		clock.advance(2 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(3);
		for (const [index, reply] of replies) {
			reply(server, index);
			await settle();
		}
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(badges);
	});

	it('keeps at most four requests open and sends again once one ends', async () => {
		const { server, clock, page, mount } = harness();
		await mount();
		clock.advance(20 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(STATUS_MAX_IN_FLIGHT);
		expect(STATUS_MAX_IN_FLIGHT).toBe(4);
		expect(server.requests.filter((r) => r.init.signal.aborted)).toEqual([]);

		// A failed request frees its place for the next tick, and only for that one.
		server.fail(1, new TypeError('Load failed'));
		await settle();
		clock.advance(STATUS_POLL_MS);
		expect(server.requests).toHaveLength(5);
		clock.advance(5 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(5);

		// The first request, a minute old, still counts when it answers.
		server.answer(0, '{"backend":"cloud","model_loaded":true}');
		await settle();
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['cloud', true]);
		clock.advance(STATUS_POLL_MS);
		expect(server.requests).toHaveLength(6);
	});

	it('stops with the page, giving up every open request', async () => {
		const { server, clock, mount } = harness();
		await mount();
		clock.advance(2 * STATUS_POLL_MS);
		mounted.pop()!();
		expect(server.requests.map((r) => r.init.signal.aborted)).toEqual([true, true, true]);
		clock.advance(10 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(3);
	});
});

describe('conversation operations', () => {
	async function ready(conversations: ConversationRow[] = [row('c1', 'First'), row('c2', 'Second')]) {
		const h = harness();
		h.native.files = { sidecar: true, model: true };
		h.native.conversations = conversations;
		h.native.turns = Object.fromEntries(conversations.map((c) => [c.id, [{ role: 'user', content: c.title }] as Turn[]]));
		await h.mount();
		h.native.log = [];
		return h;
	}

	it('create creates a conversation, empties the view and reloads the list', async () => {
		const { native, page } = await ready();
		await page.conversations.create();
		expect(native.commands()).toEqual(['create_conversation', 'get_conversations']);
		expect(native.calls('create_conversation')).toEqual([{}]);
		expect(page.conversations.activeId).toBe('new-1');
		expect(page.conversations.messages).toEqual([]);
		expect(page.conversations.list.map((c) => c.id)).toEqual(['new-1', 'c1', 'c2']);
	});

	it('create changes nothing when the creation fails', async () => {
		const { native, page } = await ready();
		native.answers.create_conversation = () => {
			throw 'Database not initialized';
		};
		await page.conversations.create();
		expect(native.commands()).toEqual(['create_conversation']);
		expect(page.conversations.activeId).toBe('c1');
		expect(page.conversations.messages).toEqual([{ role: 'user', content: 'First' }]);
	});

	const switchCases: { name: string; answer: () => unknown; active: string; messages: unknown[] }[] = [
		{
			name: 'takes the turns as they come',
			answer: () => [{ role: 'agent', content: 'a', images: ['zelka-map://x?y=1'] }, { role: 'user', content: 'u' }],
			active: 'c2',
			messages: [{ role: 'agent', content: 'a', images: ['zelka-map://x?y=1'] }, { role: 'user', content: 'u' }]
		},
		{ name: 'takes an absent answer as no turns', answer: () => null, active: 'c2', messages: [] },
		{
			name: 'changes nothing on failure',
			answer: () => {
				throw 'Failed to read conversation c2: gone';
			},
			active: 'c1',
			messages: [{ role: 'user', content: 'First' }]
		}
	];

	it.each(switchCases)('open $name', async ({ answer, active, messages }) => {
		const { native, page } = await ready();
		native.answers.switch_conversation = answer;
		await page.conversations.open('c2');
		expect(native.calls('switch_conversation')).toEqual([{ conversationId: 'c2' }]);
		expect(page.conversations.activeId).toBe(active);
		expect(page.conversations.messages).toEqual(messages);
	});

	it('showMenu suppresses the browser menu and opens ours at the pointer', async () => {
		const { page } = await ready();
		const event = new MouseEvent('contextmenu', { clientX: 120, clientY: 48, bubbles: true, cancelable: true });
		let propagated = false;
		document.body.addEventListener('contextmenu', () => (propagated = true), { once: true });
		const target = document.createElement('div');
		document.body.append(target);
		target.addEventListener('contextmenu', (e) => page.conversations.showMenu(e, 'c2'), { once: true });
		target.dispatchEvent(event);
		target.remove();
		expect(event.defaultPrevented).toBe(true);
		expect(propagated).toBe(false);
		expect(page.conversations.contextMenu).toEqual({ x: 120, y: 48, convId: 'c2' });
	});

	it('closes the context menu 150 ms after any click, seen before the clicked element stops it', async () => {
		const { page, clock } = await ready();
		const button = document.createElement('button');
		button.addEventListener('click', (e) => e.stopPropagation());
		document.body.append(button);
		try {
			page.conversations.contextMenu = { x: 1, y: 2, convId: 'c1' };
			flushSync();
			button.click();
			clock.advance(100);
			expect(page.conversations.contextMenu).not.toBeNull();
			// A second click starts the wait again.
			button.click();
			clock.advance(100);
			expect(page.conversations.contextMenu).not.toBeNull();
			clock.advance(50);
			expect(page.conversations.contextMenu).toBeNull();
			flushSync();

			// Without a menu, clicks start nothing.
			button.click();
			expect(clock.pending().filter((t) => t.every === null)).toEqual([]);
		} finally {
			button.remove();
		}
	});

	it('a new menu cancels the closing of the old one', async () => {
		const { page, clock } = await ready();
		page.conversations.contextMenu = { x: 1, y: 2, convId: 'c1' };
		flushSync();
		document.body.click();
		page.conversations.contextMenu = { x: 5, y: 6, convId: 'c2' };
		flushSync();
		clock.advance(1000);
		expect(page.conversations.contextMenu).toEqual({ x: 5, y: 6, convId: 'c2' });
	});

	it('the page going away removes the click listener and the pending timer', async () => {
		const { page, clock } = await ready();
		page.conversations.contextMenu = { x: 1, y: 2, convId: 'c1' };
		flushSync();
		document.body.click();
		mounted.pop()!();
		expect(clock.pending().filter((t) => t.every === null)).toEqual([]);
		document.body.click();
		expect(clock.pending()).toEqual([]);
		expect(page.conversations.contextMenu).not.toBeNull();
	});

	const renameStartCases: { id: string; value: string }[] = [
		{ id: 'c2', value: 'Second' },
		{ id: 'c3', value: '' },
		{ id: 'unknown', value: '' }
	];

	it.each(renameStartCases)('startRename $id starts the edit with "$value"', async ({ id, value }) => {
		const { page } = await ready([row('c1', 'First'), row('c2', 'Second'), row('c3', '')]);
		page.conversations.contextMenu = { x: 0, y: 0, convId: id };
		page.conversations.renameValue = 'stale';
		page.conversations.startRename(id);
		expect([page.conversations.renamingId, page.conversations.renameValue, page.conversations.contextMenu]).toEqual([id, value, null]);
	});

	const saveCases: {
		name: string;
		renamingId: string | null;
		value: string;
		fail?: string;
		calls: unknown[];
		alerts: string[];
		reloads: number;
	}[] = [
		{ name: 'no edit under way', renamingId: null, value: 'x', calls: [], alerts: [], reloads: 0 },
		{ name: 'a blank title', renamingId: 'c1', value: ' \t ', calls: [], alerts: [], reloads: 0 },
		{ name: 'an empty title', renamingId: 'c1', value: '', calls: [], alerts: [], reloads: 0 },
		{
			name: 'a title with blanks around it',
			renamingId: 'c1',
			value: '  Trip plans ',
			calls: [{ conversationId: 'c1', title: 'Trip plans' }],
			alerts: [],
			reloads: 1
		},
		{
			name: 'an unchanged title',
			renamingId: 'c1',
			value: 'First',
			calls: [{ conversationId: 'c1', title: 'First' }],
			alerts: [],
			reloads: 1
		},
		{
			name: 'a failing rename',
			renamingId: 'c1',
			value: 'New',
			fail: 'Failed to write conversation c1: read-only',
			calls: [{ conversationId: 'c1', title: 'New' }],
			alerts: ['Rename failed: Failed to write conversation c1: read-only'],
			reloads: 0
		}
	];

	it.each(saveCases)('saveRename with $name', async ({ renamingId, value, fail, calls, alerts, reloads }) => {
		const h = await ready();
		if (fail) {
			h.native.answers.rename_conversation = () => {
				throw fail;
			};
		}
		h.page.conversations.renamingId = renamingId;
		h.page.conversations.renameValue = value;
		await h.page.conversations.saveRename();
		expect(h.native.calls('rename_conversation')).toEqual(calls);
		expect(h.alerts).toEqual(alerts);
		expect(h.native.calls('get_conversations')).toHaveLength(reloads);
		expect(h.page.conversations.renamingId).toBeNull();
		if (reloads) expect(h.page.conversations.list.find((c) => c.id === 'c1')?.title).toBe(value.trim());
	});

	it('saveRename sends one rename when the field loses focus while the save is out', async () => {
		const h = await ready();
		const answer = deferred<null>();
		h.native.answers.rename_conversation = () => answer.promise;
		h.page.conversations.renamingId = 'c1';
		h.page.conversations.renameValue = 'Once';
		const enter = h.page.conversations.saveRename();
		const blur = h.page.conversations.saveRename();
		answer.resolve(null);
		await Promise.all([enter, blur]);
		expect(h.native.calls('rename_conversation')).toEqual([{ conversationId: 'c1', title: 'Once' }]);
		expect(h.page.conversations.renamingId).toBeNull();
	});

	it('cancelRename ends the edit without a command', async () => {
		const { native, page } = await ready();
		page.conversations.startRename('c1');
		page.conversations.cancelRename();
		expect(page.conversations.renamingId).toBeNull();
		expect(native.log).toEqual([]);
	});

	const deleteCases: {
		name: string;
		target: string | null;
		fail?: string;
		calls: unknown[];
		active: string | null;
		messages: number;
		alerts: string[];
		listed: string[];
	}[] = [
		{
			name: 'the open conversation',
			target: 'c1',
			calls: [{ conversationId: 'c1' }],
			active: null,
			messages: 0,
			alerts: [],
			listed: ['c2']
		},
		{
			name: 'another conversation',
			target: 'c2',
			calls: [{ conversationId: 'c2' }],
			active: 'c1',
			messages: 1,
			alerts: [],
			listed: ['c1']
		},
		{
			name: 'a failing delete',
			target: 'c1',
			fail: 'Failed to delete conversation c1: busy',
			calls: [{ conversationId: 'c1' }],
			active: 'c1',
			messages: 1,
			alerts: ['Delete failed: Failed to delete conversation c1: busy'],
			listed: ['c1', 'c2']
		},
		{ name: 'no pending delete', target: null, calls: [], active: 'c1', messages: 1, alerts: [], listed: ['c1', 'c2'] }
	];

	it.each(deleteCases)('confirmDelete with $name', async ({ target, fail, calls, active, messages, alerts, listed }) => {
		const h = await ready();
		if (fail) {
			h.native.answers.delete_conversation = () => {
				throw fail;
			};
		}
		if (target) {
			h.page.conversations.contextMenu = { x: 0, y: 0, convId: target };
			h.page.conversations.askDelete(target);
			expect(h.page.conversations.contextMenu).toBeNull();
		}
		expect(h.page.conversations.deleteTarget).toBe(target);
		await h.page.conversations.confirmDelete();
		expect(h.native.calls('delete_conversation')).toEqual(calls);
		expect(h.page.conversations.activeId).toBe(active);
		expect(h.page.conversations.messages).toHaveLength(messages);
		expect(h.alerts).toEqual(alerts);
		expect(h.page.conversations.list.map((c) => c.id)).toEqual(listed);
		expect(h.native.calls('get_conversations')).toHaveLength(calls.length > 0 && !fail ? 1 : 0);
		expect(h.page.conversations.deleteTarget).toBeNull();
	});

	it('cancelDelete drops the pending delete', async () => {
		const { native, page } = await ready();
		page.conversations.askDelete('c1');
		page.conversations.cancelDelete();
		expect(page.conversations.deleteTarget).toBeNull();
		expect(native.log).toEqual([]);
	});

	it('load keeps the list and writes the console line on failure', async () => {
		const h = await ready();
		h.native.answers.get_conversations = () => {
			throw 'Failed to read conversations dir: denied';
		};
		await h.page.conversations.load();
		expect(h.page.conversations.list.map((c) => c.id)).toEqual(['c1', 'c2']);
		expect(h.consoleLines).toEqual([['loadConversations failed:', 'Failed to read conversations dir: denied']]);
	});

	it('the account\'s load keeps hasKey when the settings cannot be read', async () => {
		const { native, page } = await ready();
		page.account.hasKey = true;
		native.answers.get_settings = () => {
			throw 'Failed to lock state';
		};
		await page.account.load();
		expect(page.account.hasKey).toBe(true);
		native.answers.get_settings = () => ({ has_key: false });
		await page.account.load();
		expect(page.account.hasKey).toBe(false);
	});

	it('an accepted sign-in reloads the settings, then the list', async () => {
		const { native, page } = await ready();
		native.answers.auth_login = () => {
			native.hasKey = true;
			return { success: true, user: null };
		};
		expect(await page.account.signIn('login', { email: 'a@b.c', password: 'pw', displayName: '' })).toEqual({ ok: true });
		await settle();
		expect(native.commands()).toEqual(['auth_login', 'get_settings', 'get_conversations']);
		expect(page.account.hasKey).toBe(true);
	});

	it.each([
		{ value: 'iVBORw0KGgo=', pending: 'iVBORw0KGgo=' },
		{ value: '__clear__', pending: null }
	])('selectImage $value', async ({ value, pending }) => {
		const { page } = await ready();
		page.exchange.pendingImage = 'old';
		page.exchange.selectImage(value);
		expect(page.exchange.pendingImage).toBe(pending);
	});

	it('the header and panel switches flip their fields', async () => {
		const { page } = await ready();
		page.toggleSidebar();
		expect(page.sidebarOpen).toBe(false);
		page.toggleSidebar();
		expect(page.sidebarOpen).toBe(true);
		page.account.togglePanel();
		expect(page.account.panelOpen).toBe(true);
		page.account.closePanel();
		expect(page.account.panelOpen).toBe(false);
	});
});

describe('logout', () => {
	it.each([{ saveFails: false }, { saveFails: true }])(
		'clears the view and reopens the newest conversation (save fails: $saveFails)',
		async ({ saveFails }) => {
			const { native, page, mount, clock } = harness();
			native.files = { sidecar: true, model: true };
			native.hasKey = true;
			native.conversations = [row('c1', 'First'), row('c2', 'Second')];
			native.turns = { c1: [{ role: 'user', content: 'one' }], c2: [{ role: 'user', content: 'two' }] };
			await mount();
			await page.conversations.open('c2');
			expect([page.account.hasKey, page.conversations.activeId]).toEqual([true, 'c2']);
			if (saveFails) {
				native.answers.save_settings = () => {
					throw 'Failed to save settings: read-only';
				};
			}
			native.log = [];
			const check = deferred<void>();
			const answerCheck = native.answers.get_setup_status;
			native.answers.get_setup_status = (a) => check.promise.then(() => answerCheck(a));

			const logout = page.logout();
			expect(native.log).toEqual([{ cmd: 'save_settings', args: { apiKey: '' } }]);
			await settle();
			// Cleared before the start sequence has answered.
			expect(native.commands()).toEqual(['save_settings', 'get_setup_status']);
			expect([page.account.hasKey, page.conversations.list, page.conversations.activeId, page.conversations.messages]).toEqual([false, [], null, []]);
			check.resolve();
			await logout;

			expect(native.commands()).toEqual([
				'save_settings',
				'get_setup_status',
				'get_settings',
				'get_conversations',
				'switch_conversation'
			]);
			expect(page.account.hasKey).toBe(saveFails);
			expect(page.conversations.activeId).toBe('c1');
			expect(page.conversations.messages).toEqual([{ role: 'user', content: 'one' }]);
			expect(page.screen).toBe('main');
			expect(clock.pending().filter((t) => t.every !== null)).toHaveLength(1);
		}
	);
});
