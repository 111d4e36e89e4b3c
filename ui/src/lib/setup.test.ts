// The setup part: the chain from the runtime download to the model, and
// how a failed download shows.

import { afterEach, describe, expect, it } from 'vitest';
import { failureText } from './errors';
import { DOWNLOAD_FAILED } from './setup.svelte';
import { deferred, settle } from './testing/fakes';
import { harness, unmountPages } from './testing/page';

afterEach(unmountPages);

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
