// The page state, `AppPage`, composed of its parts: setup, account,
// conversations, the chat exchange and the status poll. Each part holds its
// own fields and the operations that change them; components read the
// fields and call the operations. Apart from the two two-way bindings (the
// rename field's `renameValue` and the input box's `input`) only the parts
// change their fields.
//
// The page itself decides which screen fills the window, runs the start
// sequence, the logout and the header's sidebar switch, and holds the
// reactive rules of its parts for as long as it is mounted.

import { Account } from './account.svelte';
import { Conversations } from './conversations.svelte';
import { browserDeps, type PageDeps } from './deps';
import { Exchange } from './exchange.svelte';
import { Setup } from './setup.svelte';
import { Status } from './status.svelte';

export type { ChatMessage, HttpResponse, StreamToolCall } from './chat-stream';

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

export class AppPage {
	readonly setup: Setup;
	readonly account: Account;
	readonly conversations: Conversations;
	readonly exchange: Exchange;
	readonly status: Status;

	sidebarOpen = $state(true);

	#endRules: (() => void) | null = null;

	constructor(deps: PageDeps = browserDeps()) {
		const { call } = deps.ipc;
		this.setup = new Setup(deps.ipc, () => void this.#loadData());
		this.conversations = new Conversations({
			call,
			alert: deps.alert,
			clock: deps.clock,
			console: deps.console,
			document: deps.document
		});
		this.account = new Account(call, async () => {
			await this.account.load();
			await this.conversations.load();
		});
		this.exchange = new Exchange({ call, fetch: deps.chatFetch, console: deps.console }, this.conversations, this.account);
		this.status = new Status(deps.fetch, deps.clock);
	}

	get screen(): Screen {
		return screenFor(this.setup.ready);
	}

	/**
	 * Starts the page: its reactive rules and the start sequence. Returns what
	 * ends it when the page goes away.
	 */
	mount(): () => void {
		this.#startRules();
		void this.start();
		return () => this.unmount();
	}

	unmount(): void {
		this.#endRules?.();
		this.#endRules = null;
		this.status.stop();
	}

	#startRules(): void {
		if (this.#endRules) return;
		this.#endRules = $effect.root(() => {
			$effect(() => this.setup.chainDownloads());
			$effect(() => this.conversations.closeMenuOnClick());
		});
	}

	/** The start sequence: run when the page is mounted and again by a logout. */
	async start(): Promise<void> {
		this.status.start();
		await this.setup.check();
		if (this.setup.ready !== true) {
			void this.setup.downloadMissing();
			return;
		}
		await this.#loadData();
	}

	async #loadData(): Promise<void> {
		const { account, conversations } = this;
		await account.load();
		await conversations.load();
		if (conversations.list.length > 0 && conversations.activeId === null) {
			// The list comes newest first.
			await conversations.open(conversations.list[0].id);
		}
	}

	toggleSidebar(): void {
		this.sidebarOpen = !this.sidebarOpen;
	}

	/** Drops the key and the view, then starts again: the same stored conversations come back. */
	async logout(): Promise<void> {
		await this.account.signOut();
		this.conversations.clear();
		await this.start();
	}
}

export const app = new AppPage();
