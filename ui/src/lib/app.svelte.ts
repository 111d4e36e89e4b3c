// The page state and the page's operations. Components read its fields and
// call its operations; apart from the three two-way bindings (the rename
// field's `renameValue`, the input box's `input`, the account panel's
// `hasKey`) only this module changes them.
//
// Everything that reaches outside the page (the native commands and events,
// the status request, timers, the alert box, the console, the document's
// click events) comes in through `PageDeps`, so tests can drive the whole
// start sequence deterministically.

import { untrack } from 'svelte';
import * as ipc from './ipc';
import {
	DOWNLOAD_DONE_SUFFIX,
	DOWNLOAD_ERROR_SUFFIX,
	DOWNLOAD_PROGRESS_SUFFIX,
	type ConversationRow,
	type DownloadError,
	type DownloadProgress,
	type FileKey,
	type Turn
} from './commands';
import * as exchange from './exchange';
import type { ChatMessage, Fetch, HttpResponse, StreamToolCall } from './exchange';
import { OFFLINE, StatusPoll } from './status-poll';
import { workerFetch } from './worker-fetch';

export type { ChatMessage, HttpResponse, StreamToolCall } from './exchange';
export { STATUS_MAX_IN_FLIGHT, STATUS_POLL_MS, STATUS_URL } from './status-poll';

/** Which of the page's screens fills the window. */
export type Screen = 'checking' | 'setup' | 'main';

/**
 * The screen follows from the setup check alone: no answer yet shows the
 * checking screen, a ready answer the main layout, anything else (not ready,
 * or a failed check) the setup screen.
 */
export function screenFor(setupReady: unknown): Screen {
	if (setupReady === null) return 'checking';
	return setupReady === true ? 'main' : 'setup';
}

/** A shown context menu: the pointer's window position and the conversation it acts on. */
export interface ContextMenuState {
	x: number;
	y: number;
	convId: string;
}

export const CONTEXT_MENU_CLOSE_MS = 150;

export const RENAME_FAILED = 'Rename failed: ';
export const DELETE_FAILED = 'Delete failed: ';
export const LOAD_CONVERSATIONS_FAILED = 'loadConversations failed:';
export const DOWNLOAD_FAILED = 'Download failed';
/** What the input area reports when the user removes the pending image. */
export const CLEAR_IMAGE = '__clear__';


export type TimerHandle = unknown;

export interface Clock {
	setTimeout(fn: () => void, ms: number): TimerHandle;
	clearTimeout(handle: TimerHandle): void;
	setInterval(fn: () => void, ms: number): TimerHandle;
	clearInterval(handle: TimerHandle): void;
}

/** The part of a fetch response the page reads. */
export type StatusResponse = HttpResponse;

export interface PageDeps {
	ipc: { call: typeof ipc.call; listen: typeof ipc.listen };
	/** The status poll's HTTP request. */
	fetch: Fetch;
	/** The chat exchange's streamed request. */
	chatFetch: Fetch;
	alert(message: string): void;
	clock: Clock;
	console: Pick<Console, 'error'>;
	/** Where the context menu's closing rule listens for clicks. */
	document(): Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
}

/** The real window's services, looked up at each use so test doubles installed later still apply. */
export function browserDeps(): PageDeps {
	return {
		ipc: { call: ipc.call, listen: ipc.listen },
		fetch: (url, init) => globalThis.fetch(url, init),
		chatFetch: (url, init) => workerFetch(url, init),
		alert: (message) => window.alert(message),
		clock: {
			setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
			clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
			setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
			clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>)
		},
		console: { error: (...data: unknown[]) => console.error(...data) },
		document: () => document
	};
}

/** The text a failed download call leaves in the error box. */
export function downloadFailureText(error: unknown): string {
	if (typeof error === 'string') return error;
	const message = (error as { message?: unknown } | null | undefined)?.message;
	if (typeof message === 'string' && message !== '') return message;
	return DOWNLOAD_FAILED;
}

export class AppPage {
	// Setup.
	/** None (null) until the first setup check has answered. */
	setupReady = $state<boolean | null>(null);
	modelExists = $state(false);
	sidecarExists = $state(false);
	downloadingKey = $state<FileKey | null>(null);
	downloadPercent = $state(0);
	downloadError = $state('');
	downloadFinished = $state(false);

	// Conversations.
	sidebarOpen = $state(true);
	conversations = $state<ConversationRow[]>([]);
	activeConversationId = $state<string | null>(null);
	contextMenu = $state<ContextMenuState | null>(null);
	renamingId = $state<string | null>(null);
	renameValue = $state('');
	deleteTarget = $state<string | null>(null);

	// Chat.
	messages = $state<ChatMessage[]>([]);
	loading = $state(false);
	/** Bare Base64, no "data:" prefix. */
	pendingImage = $state<string | null>(null);
	input = $state('');
	streamResponse = $state('');
	/** A data URL. */
	streamUserImage = $state<string | null>(null);
	streamThinking = $state('');
	streamToolCalls = $state<StreamToolCall[]>([]);

	// Header and account.
	/** The status answer's "backend"; odd values are kept as they come and shown as offline. */
	backendMode = $state<unknown>(OFFLINE);
	modelLoaded = $state(false);
	accountPanelOpen = $state(false);
	hasKey = $state(false);

	screen: Screen = $derived(screenFor(this.setupReady));

	#deps: PageDeps;
	#statusPoll: StatusPoll;
	#menuTimer: TimerHandle | null = null;
	#endRules: (() => void) | null = null;
	#renameSaving = false;
	// Setup checks asked but not yet answered. The setup chain waits for
	// them: a done handler clears `downloadingKey` before its check has
	// answered, and until then the presence flags still show the file that
	// has just arrived as missing.
	#checksPending = $state(0);

	constructor(deps: PageDeps = browserDeps()) {
		this.#deps = deps;
		this.#statusPoll = new StatusPoll(deps.fetch, deps.clock, (reading) => {
			this.backendMode = reading.backendMode;
			this.modelLoaded = reading.modelLoaded;
		});
	}

	/**
	 * Starts the page: its reactive rules and the start sequence. Returns what
	 * ends it when the page goes away.
	 */
	mount(): () => void {
		this.#startRules();
		void this.startApp();
		return () => this.unmount();
	}

	unmount(): void {
		this.#endRules?.();
		this.#endRules = null;
		this.#statusPoll.stop();
	}

	#startRules(): void {
		if (this.#endRules) return;
		this.#endRules = $effect.root(() => {
			$effect(() => this.#setupChain());
			$effect(() => this.#contextMenuClosing());
		});
	}

	/** After a download, fetches the model once the check shows the runtime alone. */
	#setupChain(): void {
		if (
			this.downloadFinished &&
			this.sidecarExists &&
			!this.modelExists &&
			this.downloadingKey === null &&
			this.#checksPending === 0
		) {
			this.downloadFinished = false;
			untrack(() => void this.startDownload('model'));
		}
	}

	/**
	 * While a menu is shown, any click closes it shortly after. The capture
	 * phase sees the click before the clicked element's own handler can stop
	 * it, and the delay lets a menu entry's click run first.
	 */
	#contextMenuClosing(): (() => void) | undefined {
		if (!this.contextMenu) return undefined;
		const { clock } = this.#deps;
		const target = this.#deps.document();
		const cancelTimer = () => {
			if (this.#menuTimer !== null) clock.clearTimeout(this.#menuTimer);
			this.#menuTimer = null;
		};
		const onClick = () => {
			cancelTimer();
			this.#menuTimer = clock.setTimeout(() => {
				this.#menuTimer = null;
				this.contextMenu = null;
			}, CONTEXT_MENU_CLOSE_MS);
		};
		target.addEventListener('click', onClick, true);
		return () => {
			target.removeEventListener('click', onClick, true);
			cancelTimer();
		};
	}

	// Start sequence.

	async startApp(): Promise<void> {
		this.startStatusPoll();
		await this.checkSetup();
		if (this.setupReady !== true) {
			void this.autoDownload();
			return;
		}
		await this.loadAppData();
	}

	async checkSetup(): Promise<void> {
		this.#checksPending++;
		try {
			const status = await this.#deps.ipc.call('get_setup_status');
			// Taken over as answered: the native side decides readiness.
			this.modelExists = status.model_exists;
			this.sidecarExists = status.sidecar_exists;
			this.setupReady = status.ready;
		} catch {
			this.setupReady = false;
		} finally {
			this.#checksPending--;
		}
	}

	/** Downloads what is missing, the runtime always first. */
	async autoDownload(): Promise<void> {
		if (this.setupReady === true || this.downloadingKey !== null) return;
		if (this.sidecarExists) {
			if (!this.modelExists) await this.startDownload('model');
		} else {
			await this.startDownload('sidecar');
		}
	}

	async startDownload(key: FileKey): Promise<void> {
		this.downloadingKey = key;
		this.downloadPercent = 0;
		this.downloadError = '';
		this.downloadFinished = false;

		const { call, listen } = this.#deps.ipc;
		const subscriptions: ipc.Unlisten[] = [];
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
				const wasReady = this.setupReady === true;
				await this.checkSetup();
				if (!wasReady && this.setupReady === true) void this.loadAppData();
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
		const handlers: [string, ipc.EventHandler<never>][] = [
			[key + DOWNLOAD_PROGRESS_SUFFIX, onProgress],
			[key + DOWNLOAD_DONE_SUFFIX, onDone],
			[key + DOWNLOAD_ERROR_SUFFIX, onError]
		];
		for (const [name, handler] of handlers) {
			let unlisten: ipc.Unlisten;
			try {
				unlisten = await listen(name, handler);
			} catch (error) {
				// Without its events the download could never be seen to end.
				fail(downloadFailureText(error));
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
			if (!settled) fail(downloadFailureText(error));
		}
	}

	async loadAppData(): Promise<void> {
		await this.loadSettings();
		await this.loadConversations();
		if (this.conversations.length > 0 && this.activeConversationId === null) {
			// The list comes newest first.
			await this.onSwitch(this.conversations[0].id);
		}
	}

	async loadSettings(): Promise<void> {
		try {
			const settings = await this.#deps.ipc.call('get_settings');
			this.hasKey = settings.has_key === true;
		} catch {
			// Keeps what it knew.
		}
	}

	async loadConversations(): Promise<void> {
		try {
			const rows = await this.#deps.ipc.call('get_conversations');
			if (!Array.isArray(rows)) throw `not a list: ${JSON.stringify(rows)}`;
			this.conversations = rows;
		} catch (error) {
			this.#deps.console.error(LOAD_CONVERSATIONS_FAILED, error);
		}
	}

	// Status poll.

	startStatusPoll(): void {
		this.#statusPoll.start();
	}

	pollStatus(): Promise<void> {
		return this.#statusPoll.poll();
	}

	// Header.

	toggleSidebar(): void {
		this.sidebarOpen = !this.sidebarOpen;
	}

	toggleAccountPanel(): void {
		this.accountPanelOpen = !this.accountPanelOpen;
	}

	// Operations of the child components.

	async onNewChat(): Promise<void> {
		let created: ConversationRow;
		try {
			created = await this.#deps.ipc.call('create_conversation');
		} catch {
			return;
		}
		this.activeConversationId = created.id;
		this.messages = [];
		await this.loadConversations();
	}

	async onSwitch(id: string): Promise<void> {
		let turns: Turn[] | null | undefined;
		try {
			turns = await this.#deps.ipc.call('switch_conversation', { conversationId: id });
		} catch {
			return;
		}
		this.activeConversationId = id;
		this.messages = turns ?? [];
	}

	onContext(event: MouseEvent, id: string): void {
		event.preventDefault();
		event.stopPropagation();
		this.contextMenu = { x: event.clientX, y: event.clientY, convId: id };
	}

	onRename(id: string): void {
		this.renamingId = id;
		this.renameValue = this.conversations.find((c) => c.id === id)?.title ?? '';
		this.contextMenu = null;
	}

	async onRenameSave(): Promise<void> {
		// The field stays up until the save has answered; a loss of focus in
		// the meantime (the alert box takes it) must not send the title twice.
		if (this.#renameSaving) return;
		const id = this.renamingId;
		const title = this.renameValue.trim();
		if (id === null || title === '') {
			this.renamingId = null;
			return;
		}
		this.#renameSaving = true;
		try {
			await this.#deps.ipc.call('rename_conversation', { conversationId: id, title });
			await this.loadConversations();
		} catch (error) {
			this.#deps.alert(RENAME_FAILED + String(error));
		} finally {
			this.#renameSaving = false;
			this.renamingId = null;
		}
	}

	onRenameCancel(): void {
		this.renamingId = null;
	}

	onDelete(id: string): void {
		this.deleteTarget = id;
		this.contextMenu = null;
	}

	async onConfirm(): Promise<void> {
		const target = this.deleteTarget;
		if (target === null) return;
		try {
			await this.#deps.ipc.call('delete_conversation', { conversationId: target });
			if (this.activeConversationId === target) {
				this.activeConversationId = null;
				this.messages = [];
			}
			await this.loadConversations();
		} catch (error) {
			this.#deps.alert(DELETE_FAILED + String(error));
		} finally {
			this.deleteTarget = null;
		}
	}

	onCancel(): void {
		this.deleteTarget = null;
	}

	onClose(): void {
		this.accountPanelOpen = false;
	}

	async onAuthSuccess(): Promise<void> {
		await this.loadSettings();
		await this.loadConversations();
	}

	async onLogout(): Promise<void> {
		try {
			await this.#deps.ipc.call('save_settings', { apiKey: '' });
		} catch {
			// Signing out goes on; the key is dropped from the view at least.
		}
		this.hasKey = false;
		this.conversations = [];
		this.activeConversationId = null;
		this.messages = [];
		await this.startApp();
	}

	onImageSelect(value: string): void {
		this.pendingImage = value === CLEAR_IMAGE ? null : value;
	}

	// The chat exchange.

	/** The input area's send. */
	onSend(): Promise<void> {
		return this.sendMessage();
	}

	sendMessage(): Promise<void> {
		return exchange.sendMessage(this, this.#exchangeDeps());
	}

	sendChatRequest(messages: ChatMessage[], image: string | null): Promise<string> {
		return exchange.sendChatRequest(this, this.#exchangeDeps(), messages, image);
	}

	readChatStream(response: HttpResponse): Promise<string> {
		return exchange.readChatStream(this, response);
	}

	#exchangeDeps(): exchange.ExchangeDeps {
		const deps = this.#deps;
		return { call: deps.ipc.call as exchange.ExchangeDeps['call'], fetch: deps.chatFetch, console: deps.console };
	}
}

export const app = new AppPage();
