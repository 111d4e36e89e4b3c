// The setup part of the page state: which of the two setup files are
// present, and their downloads with the progress the setup screen shows.

import { untrack } from 'svelte';
import {
	DOWNLOAD_DONE_SUFFIX,
	DOWNLOAD_ERROR_SUFFIX,
	DOWNLOAD_PROGRESS_SUFFIX,
	type DownloadError,
	type DownloadProgress,
	type FileKey
} from './commands';
import type { Native } from './deps';
import { failureText } from './errors';
import type { EventHandler, Unlisten } from './ipc';

export const DOWNLOAD_FAILED = 'Download failed';

export class Setup {
	/** None (null) until the first setup check has answered. */
	ready = $state<boolean | null>(null);
	modelExists = $state(false);
	sidecarExists = $state(false);
	downloadingKey = $state<FileKey | null>(null);
	downloadPercent = $state(0);
	downloadError = $state('');
	downloadFinished = $state(false);

	#native: Native;
	#becameReady: () => void;
	// Setup checks asked but not yet answered. The setup chain waits for
	// them: a done handler clears `downloadingKey` before its check has
	// answered, and until then the presence flags still show the file that
	// has just arrived as missing.
	#checksPending = $state(0);

	/** `becameReady` runs, unawaited, when the check after a download finds setup complete. */
	constructor(native: Native, becameReady: () => void) {
		this.#native = native;
		this.#becameReady = becameReady;
	}

	/**
	 * The setup chain, a reactive rule of the page: after a download, fetches
	 * the model once the check shows the runtime alone.
	 */
	chainDownloads(): void {
		if (
			this.downloadFinished &&
			this.sidecarExists &&
			!this.modelExists &&
			this.downloadingKey === null &&
			this.#checksPending === 0
		) {
			this.downloadFinished = false;
			untrack(() => void this.download('model'));
		}
	}

	async check(): Promise<void> {
		this.#checksPending++;
		try {
			const status = await this.#native.call('get_setup_status');
			// Taken over as answered: the native side decides readiness.
			this.modelExists = status.model_exists;
			this.sidecarExists = status.sidecar_exists;
			this.ready = status.ready;
		} catch {
			this.ready = false;
		} finally {
			this.#checksPending--;
		}
	}

	/** Downloads what is missing, the runtime always first. */
	async downloadMissing(): Promise<void> {
		if (this.ready === true || this.downloadingKey !== null) return;
		if (this.sidecarExists) {
			if (!this.modelExists) await this.download('model');
		} else {
			await this.download('sidecar');
		}
	}

	async download(key: FileKey): Promise<void> {
		this.downloadingKey = key;
		this.downloadPercent = 0;
		this.downloadError = '';
		this.downloadFinished = false;

		const { call, listen } = this.#native;
		const subscriptions: Unlisten[] = [];
		// Done, error and a failed call each end the download; whichever
		// comes first wins and the others are ignored.
		let settled = false;
		const endSubscriptions = () => {
			for (const unlisten of subscriptions.splice(0)) unlisten();
		};
		const fail = (text: string) => {
			settled = true;
			this.downloadError = text;
			this.downloadingKey = null;
			endSubscriptions();
		};

		const onProgress = (payload: DownloadProgress | null) => {
			if (settled) return;
			const percent = payload?.percent;
			if (typeof percent === 'number') this.downloadPercent = percent;
		};
		const onDone = async () => {
			if (settled) return;
			settled = true;
			this.downloadFinished = true;
			this.downloadingKey = null;
			try {
				const wasReady = this.ready === true;
				await this.check();
				if (!wasReady && this.ready === true) this.#becameReady();
				if (this.modelExists && this.sidecarExists) {
					try {
						await call('start_sidecar');
					} catch {
						// The badges show what the status poll finds.
					}
				}
			} finally {
				endSubscriptions();
			}
		};
		const onError = (payload: DownloadError | null) => {
			if (settled) return;
			const text = payload?.error;
			fail(typeof text === 'string' && text !== '' ? text : DOWNLOAD_FAILED);
		};

		// One after the other, each registered before the next, and all
		// before the download starts, so no event of it can be missed.
		const handlers: [string, EventHandler<never>][] = [
			[key + DOWNLOAD_PROGRESS_SUFFIX, onProgress],
			[key + DOWNLOAD_DONE_SUFFIX, onDone],
			[key + DOWNLOAD_ERROR_SUFFIX, onError]
		];
		for (const [name, handler] of handlers) {
			let unlisten: Unlisten;
			try {
				unlisten = await listen(name, handler);
			} catch (error) {
				// Without its events the download could never be seen to end.
				fail(failureText(error, DOWNLOAD_FAILED));
				return;
			}
			if (settled) {
				// An event of an earlier download of this file ended this one
				// while it was still subscribing; it never gets to start.
				unlisten();
				endSubscriptions();
				return;
			}
			subscriptions.push(unlisten);
		}

		try {
			await call('download_setup_file', { fileKey: key, filename: null });
		} catch (error) {
			if (!settled) fail(failureText(error, DOWNLOAD_FAILED));
		}
	}
}
