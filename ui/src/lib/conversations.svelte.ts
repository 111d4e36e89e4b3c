// The conversations part of the page state: the list, the open conversation
// and its messages, and the sidebar's rename, context menu and delete
// confirmation.

import type { ChatMessage } from './chat-stream';
import type { ConversationRow, Turn } from './commands';
import type { Native, PageDeps, TimerHandle } from './deps';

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

export type ConversationsDeps = Pick<PageDeps, 'alert' | 'clock' | 'console' | 'document'> & { call: Native['call'] };

export class Conversations {
	/** As last loaded, newest first. */
	list = $state<ConversationRow[]>([]);
	/** The conversation the next exchange is stored into. */
	activeId = $state<string | null>(null);
	messages = $state<ChatMessage[]>([]);
	contextMenu = $state<ContextMenuState | null>(null);
	renamingId = $state<string | null>(null);
	renameValue = $state('');
	deleteTarget = $state<string | null>(null);

	#deps: ConversationsDeps;
	#menuTimer: TimerHandle | null = null;
	#renameSaving = false;

	constructor(deps: ConversationsDeps) {
		this.#deps = deps;
	}

	/**
	 * A reactive rule of the page: while a menu is shown, any click closes it
	 * shortly after. The capture phase sees the click before the clicked
	 * element's own handler can stop it, and the delay lets a menu entry's
	 * click run first.
	 */
	closeMenuOnClick(): (() => void) | undefined {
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

	async load(): Promise<void> {
		try {
			const rows = await this.#deps.call('get_conversations');
			if (!Array.isArray(rows)) throw `not a list: ${JSON.stringify(rows)}`;
			this.list = rows;
		} catch (error) {
			this.#deps.console.error(LOAD_CONVERSATIONS_FAILED, error);
		}
	}

	/** Forgets the list and the open conversation. */
	clear(): void {
		this.list = [];
		this.activeId = null;
		this.messages = [];
	}

	/** Creates a conversation and opens it, empty. */
	async create(): Promise<void> {
		let created: ConversationRow;
		try {
			created = await this.#deps.call('create_conversation');
		} catch {
			return;
		}
		this.activeId = created.id;
		this.messages = [];
		await this.load();
	}

	async open(id: string): Promise<void> {
		let turns: Turn[] | null | undefined;
		try {
			turns = await this.#deps.call('switch_conversation', { conversationId: id });
		} catch {
			return;
		}
		this.activeId = id;
		this.messages = turns ?? [];
	}

	/** Shows the context menu of `id` at the pointer instead of the browser's own. */
	showMenu(event: MouseEvent, id: string): void {
		event.preventDefault();
		event.stopPropagation();
		this.contextMenu = { x: event.clientX, y: event.clientY, convId: id };
	}

	startRename(id: string): void {
		this.renamingId = id;
		this.renameValue = this.list.find((c) => c.id === id)?.title ?? '';
		this.contextMenu = null;
	}

	async saveRename(): Promise<void> {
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
			await this.#deps.call('rename_conversation', { conversationId: id, title });
			await this.load();
		} catch (error) {
			this.#deps.alert(RENAME_FAILED + String(error));
		} finally {
			this.#renameSaving = false;
			this.renamingId = null;
		}
	}

	cancelRename(): void {
		this.renamingId = null;
	}

	/** Asks for confirmation before deleting `id`. */
	askDelete(id: string): void {
		this.deleteTarget = id;
		this.contextMenu = null;
	}

	async confirmDelete(): Promise<void> {
		const target = this.deleteTarget;
		if (target === null) return;
		try {
			await this.#deps.call('delete_conversation', { conversationId: target });
			if (this.activeId === target) {
				this.activeId = null;
				this.messages = [];
			}
			await this.load();
		} catch (error) {
			this.#deps.alert(DELETE_FAILED + String(error));
		} finally {
			this.deleteTarget = null;
		}
	}

	cancelDelete(): void {
		this.deleteTarget = null;
	}
}
