// The start page wired to the real IPC client: the native side is a script
// message handler that answers from a small model of the setup files, and
// the status server is a stubbed fetch.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '$lib/testing/fakes';

interface Posted {
	cmd: string;
	args: Record<string, unknown>;
}

let posted: Posted[];
let files: { sidecar: boolean; model: boolean };
let setupAnswer: Promise<void>;
let statusBody: string;

function installNative(): void {
	let nextListenId = 1;
	window.webkit = {
		messageHandlers: {
			ipc: {
				postMessage: async (message: string) => {
					const call = JSON.parse(message) as Posted;
					posted.push(call);
					switch (call.cmd) {
						case 'event:listen':
							return { ok: nextListenId++ };
						case 'event:unlisten':
							return { ok: null };
						case 'get_setup_status':
							await setupAnswer;
							return {
								ok: { model_exists: files.model, ready: files.model && files.sidecar, sidecar_exists: files.sidecar }
							};
						case 'download_setup_file':
							return { ok: { file_key: call.args.fileKey, filename: 'f', started: true } };
						case 'get_settings':
							return { ok: { has_key: false } };
						case 'get_conversations':
							return { ok: [] };
						default:
							return { err: `unexpected ${call.cmd}` };
					}
				}
			}
		}
	};
}

async function settle(): Promise<void> {
	for (let i = 0; i < 3; i++) await new Promise((r) => setTimeout(r, 0));
}

beforeEach(() => {
	posted = [];
	files = { sidecar: false, model: false };
	setupAnswer = Promise.resolve();
	statusBody = '{"backend":"local","model_loaded":true}';
	installNative();
	vi.stubGlobal('fetch', async () => new Response(statusBody, { status: 200 }));
	// The page's store lives in module scope: a fresh one per test.
	vi.resetModules();
});

let cleanup: () => void = () => {};

afterEach(() => {
	cleanup();
	vi.unstubAllGlobals();
	delete window.webkit;
	delete window.__zelkaIpc;
});

async function renderPage() {
	// The renderer too, so that it mounts with the same framework instance
	// as the freshly loaded page.
	const testing = await import('@testing-library/svelte');
	const { default: Page } = await import('./+page.svelte');
	// The page loads the main layout on its own while the setup check runs;
	// here it is loaded in advance, since loading it takes the test runner
	// longer than the few ticks that the checks below wait.
	await import('$lib/components/MainLayout.svelte');
	cleanup = testing.cleanup;
	return testing.render(Page);
}

describe('start page', () => {
	it('shows the checking screen until the setup check has answered', async () => {
		const answer = deferred<void>();
		setupAnswer = answer.promise;
		files = { sidecar: true, model: true };
		const { container } = await renderPage();
		await settle();
		expect(container.querySelector('.setup-checking')?.textContent).toBe('Checking setup...');
		answer.resolve();
		await settle();
		expect(container.querySelector('.setup-checking')).toBeNull();
		expect(container.querySelector('.app-layout')).not.toBeNull();
	});

	it('goes to the setup screen on a first start and shows the runtime download at 0 percent', async () => {
		const { container } = await renderPage();
		await settle();
		expect(container.querySelector('.setup-title')?.textContent).toBe('Welcome to Zelka Desktop');
		expect(container.querySelector('.setup-status')?.textContent).toBe('Downloading sidecar... 0%');
		expect(posted.filter((p) => p.cmd === 'download_setup_file').map((p) => p.args)).toEqual([
			{ fileKey: 'sidecar', filename: null }
		]);

		window.__zelkaIpc!.emit('sidecar-download-progress', { downloaded: 5, percent: 63, total: 8 });
		await settle();
		expect(container.querySelector('.setup-status')?.textContent).toBe('Downloading sidecar... 63%');

		window.__zelkaIpc!.emit('sidecar-download-error', { error: 'Server returned 503 Service Unavailable: busy' });
		await settle();
		expect(container.querySelector('.setup-error')?.textContent).toBe('Server returned 503 Service Unavailable: busy');
		expect(container.querySelector('.setup-btn')?.textContent?.trim()).toBe('Download & Install');
	});

	it('goes to the main layout with both files present and shows the status badges', async () => {
		files = { sidecar: true, model: true };
		const { container } = await renderPage();
		await settle();
		expect(container.querySelector('.backend-badge')?.textContent).toBe('Local');
		expect(container.querySelector('.status-badge')?.textContent).toBe('Model ✓');
		expect(posted.map((p) => p.cmd)).toEqual(['get_setup_status', 'get_settings', 'get_conversations']);
	});
});
