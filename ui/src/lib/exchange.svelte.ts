// The exchange part of the page state: the input box, the pending image and
// one chat exchange at a time. The user's message goes to the local model
// server with the whole conversation, the streamed answer fills the live
// fields as it arrives, and the two messages are stored in the open
// conversation when the answer is complete.

import {
	IMAGE_PREFIX,
	readChatStream,
	requestMessages,
	type ChatMessage,
	type Fetch,
	type HttpResponse,
	type StreamToolCall
} from './chat-stream';
import type { Conversations } from './conversations.svelte';
import type { Native } from './deps';
import { CHAT_MODEL, CHAT_URL } from './sidecar';

export const IMAGE_ONLY_TEXT = 'What do you see in this image?';
export const ERROR_PREFIX = 'Error: ';
export const PERSIST_FAILED = 'Failed to persist messages:';
export const NEW_CHAT_TITLE = 'New Chat';
export const ERROR_BODY_LIMIT = 500;
export const TITLE_LIMIT = 40;
const TITLE_CUT_MARK = '...';
/** What the input area reports when the user removes the pending image. */
export const CLEAR_IMAGE = '__clear__';

export interface ExchangeDeps {
	call: Native['call'];
	/** The streamed chat request. */
	fetch: Fetch;
	console: Pick<Console, 'error'>;
}

/**
 * The typed text as a title: cut after 40 UTF-16 units and marked. A cut
 * that would split a character written as a surrogate pair ends before it,
 * since half a pair is not text the store can keep.
 */
export function titleFor(typed: string): string {
	if (typed.length <= TITLE_LIMIT) return typed;
	let head = typed.slice(0, TITLE_LIMIT);
	const last = head.charCodeAt(head.length - 1);
	if (last >= 0xd800 && last <= 0xdbff) head = head.slice(0, -1);
	return head + TITLE_CUT_MARK;
}

/** The failure as the chat shows it: its kind, ": ", its message. */
export function failureEntry(error: unknown): ChatMessage {
	return { role: 'agent', content: ERROR_PREFIX + String(error) };
}

export class Exchange {
	input = $state('');
	/** Bare Base64, no "data:" prefix. */
	pendingImage = $state<string | null>(null);
	/** An exchange is under way. */
	loading = $state(false);
	streamResponse = $state('');
	/** A data URL. */
	streamUserImage = $state<string | null>(null);
	streamThinking = $state('');
	streamToolCalls = $state<StreamToolCall[]>([]);

	#deps: ExchangeDeps;
	#conversations: Conversations;
	#account: { readonly hasKey: boolean };

	constructor(deps: ExchangeDeps, conversations: Conversations, account: { readonly hasKey: boolean }) {
		this.#deps = deps;
		this.#conversations = conversations;
		this.#account = account;
	}

	/** The input area's image choice, or its removal. */
	selectImage(value: string): void {
		this.pendingImage = value === CLEAR_IMAGE ? null : value;
	}

	/** Sends what the input box holds; every outcome lands in the page state. */
	async send(): Promise<void> {
		const typed = this.input.trim();
		const image = this.pendingImage;
		if ((typed === '' && image === null) || this.loading) return;
		const conversations = this.#conversations;

		this.loading = true;
		this.input = '';
		this.pendingImage = null;
		this.streamResponse = '';
		this.streamThinking = '';
		this.streamToolCalls = [];

		const sent = typed === '' ? IMAGE_ONLY_TEXT : typed;
		conversations.messages.push({ role: 'user', content: sent });
		if (image !== null) this.streamUserImage = IMAGE_PREFIX + image;

		try {
			let answer: string;
			try {
				answer = await this.request(conversations.messages, image);
			} catch (error) {
				this.streamUserImage = null;
				conversations.messages.push(failureEntry(error));
				return;
			}
			const thinking = this.streamThinking;
			this.streamUserImage = null;
			conversations.messages.push(
				thinking === '' ? { role: 'agent', content: answer } : { role: 'agent', content: answer, thinking }
			);
			await this.#store({ sent, image, answer, thinking });
			await this.#title(typed);
		} finally {
			await this.#end();
		}
	}

	/** Posts the conversation to the model server and yields the streamed answer. */
	async request(messages: readonly ChatMessage[], image: string | null): Promise<string> {
		const headers: Record<string, string> = { 'Content-Type': 'application/json' };
		if (this.#account.hasKey) {
			// Asked for each request: the key may have changed since the last one.
			try {
				const key = await this.#deps.call('get_api_key');
				if (typeof key === 'string' && key !== '') headers.Authorization = 'Bearer ' + key;
			} catch {
				// The request goes without the key.
			}
		}
		const body = JSON.stringify({ model: CHAT_MODEL, messages: requestMessages(messages, image), stream: true });
		const response = await this.#deps.fetch(CHAT_URL, { method: 'POST', headers, body });
		if (response.status < 200 || response.status > 299) {
			const text = await response.text();
			throw new Error(`Sidecar error ${response.status}: ${text.slice(0, ERROR_BODY_LIMIT)}`);
		}
		return await this.readStream(response);
	}

	/** Reads the streamed answer into the live fields and yields it. */
	readStream(response: HttpResponse): Promise<string> {
		return readChatStream(this, response);
	}

	async #store(exchange: { sent: string; image: string | null; answer: string; thinking: string }): Promise<void> {
		const conversations = this.#conversations;
		const { call } = this.#deps;
		try {
			if (conversations.activeId === null) {
				const created = await call('create_conversation');
				conversations.activeId = created.id;
				await conversations.load();
			}
			// Both messages go where the first went, even when the user opens
			// another conversation between the two calls.
			const conversationId = conversations.activeId as string;
			await call('save_message', {
				conversationId,
				role: 'user',
				content: exchange.sent,
				images: exchange.image === null ? null : [IMAGE_PREFIX + exchange.image],
				thinking: null
			});
			await call('save_message', {
				conversationId,
				role: 'agent',
				content: exchange.answer,
				images: null,
				thinking: exchange.thinking === '' ? null : exchange.thinking
			});
		} catch (error) {
			this.#deps.console.error(PERSIST_FAILED, error);
		}
	}

	/** A conversation still called "New Chat" (or nothing) takes the typed text as its title. */
	async #title(typed: string): Promise<void> {
		const conversations = this.#conversations;
		const id = conversations.activeId;
		if (id === null || conversations.messages.length < 2) return;
		const row = conversations.list.find((c) => c.id === id);
		if (!row || (row.title !== NEW_CHAT_TITLE && row.title !== '')) return;
		try {
			await this.#deps.call('rename_conversation', { conversationId: id, title: titleFor(typed) });
			await conversations.load();
		} catch {
			// The next exchange tries again while the title is unchanged.
		}
	}

	async #end(): Promise<void> {
		const conversations = this.#conversations;
		this.streamResponse = '';
		this.streamThinking = '';
		this.streamToolCalls = [];
		this.loading = false;
		await conversations.load();
		// Marked, not opened: the view keeps what it shows, and the next
		// exchange is stored into the newest conversation.
		if (conversations.activeId === null && conversations.list.length > 0) {
			conversations.activeId = conversations.list[0].id;
		}
	}
}
