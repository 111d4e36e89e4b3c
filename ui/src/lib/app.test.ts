// The page as a whole: the screen it shows, its start sequence, the account
// and header switches, and the logout.

import { afterEach, describe, expect, it } from 'vitest';
import { screenFor, type Screen } from './app.svelte';
import type { FileKey } from './commands';
import { deferred, settle } from './testing/fakes';
import { harness, ready, row, unmountPages } from './testing/page';

afterEach(unmountPages);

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

describe('account and header', () => {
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
