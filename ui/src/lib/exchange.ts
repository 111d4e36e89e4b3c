// One chat exchange: the user's message goes to the local model server with
// the whole conversation, the streamed answer is read into the page state as
// it arrives, and the two messages are stored when the answer is complete.
//
// The functions work on the page state through `ChatPage` and reach the
// outside world only through `ExchangeDeps`, so tests can drive every branch
// with an injected command client and fetch.

import type { CommandArgs, CommandName, CommandResult, ConversationRow, TurnRole } from './commands';

export const CHAT_BASE_URL = 'http://127.0.0.1:9379/v1';
export const CHAT_URL = CHAT_BASE_URL + '/chat/completions';
export const CHAT_MODEL = 'desktop';
/** Every image is labelled PNG, whatever it really is. */
export const IMAGE_PREFIX = 'data:image/png;base64,';
export const IMAGE_ONLY_TEXT = 'What do you see in this image?';
export const ERROR_PREFIX = 'Error: ';
export const PERSIST_FAILED = 'Failed to persist messages:';
export const NEW_CHAT_TITLE = 'New Chat';
export const ERROR_BODY_LIMIT = 500;
export const TITLE_LIMIT = 40;
const TITLE_CUT_MARK = '...';
const DATA_PREFIX = 'data: ';
const DONE_PAYLOAD = '[DONE]';
// A slot number beyond this is not a tool call but a broken line; growing
// the list up to it would stall the page.
const MAX_TOOL_SLOT = 255;

export interface ChatMessage {
	role: TurnRole;
	content: string;
	/** Data URLs, or map links that begin with "zelka-map://". */
	images?: string[];
	thinking?: string;
}

export interface StreamToolCall {
	/** Empty until a name arrives. */
	name: string;
	/** The fragments received so far, joined in order. */
	arguments: string;
}

/** The part of a fetch response the page reads. */
export type HttpResponse = Pick<Response, 'ok' | 'status' | 'json' | 'text' | 'body'>;

export type Fetch = (url: string, init: RequestInit) => Promise<HttpResponse>;

export interface ExchangeDeps {
	call<K extends CommandName>(cmd: K, args?: CommandArgs<K>): Promise<CommandResult<K>>;
	fetch: Fetch;
	console: Pick<Console, 'error'>;
}

/** The live fields the stream reader fills. */
export interface StreamState {
	streamResponse: string;
	streamThinking: string;
	streamToolCalls: StreamToolCall[];
}

/** The page state one exchange reads and changes. */
export interface ChatPage extends StreamState {
	input: string;
	pendingImage: string | null;
	loading: boolean;
	messages: ChatMessage[];
	streamUserImage: string | null;
	activeConversationId: string | null;
	conversations: ConversationRow[];
	hasKey: boolean;
	loadConversations(): Promise<void>;
	sendChatRequest(messages: ChatMessage[], image: string | null): Promise<string>;
	readChatStream(response: HttpResponse): Promise<string>;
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

export async function sendMessage(page: ChatPage, deps: ExchangeDeps): Promise<void> {
	const typed = page.input.trim();
	const image = page.pendingImage;
	if ((typed === '' && image === null) || page.loading) return;

	page.loading = true;
	page.input = '';
	page.pendingImage = null;
	page.streamResponse = '';
	page.streamThinking = '';
	page.streamToolCalls = [];

	const sent = typed === '' ? IMAGE_ONLY_TEXT : typed;
	page.messages.push({ role: 'user', content: sent });
	if (image !== null) page.streamUserImage = IMAGE_PREFIX + image;

	try {
		let answer: string;
		try {
			answer = await page.sendChatRequest(page.messages, image);
		} catch (error) {
			page.streamUserImage = null;
			page.messages.push(failureEntry(error));
			return;
		}
		const thinking = page.streamThinking;
		page.streamUserImage = null;
		page.messages.push(thinking === '' ? { role: 'agent', content: answer } : { role: 'agent', content: answer, thinking });
		await storeExchange(page, deps, { sent, image, answer, thinking });
		await titleConversation(page, deps, typed);
	} finally {
		await endExchange(page);
	}
}

async function storeExchange(
	page: ChatPage,
	deps: ExchangeDeps,
	exchange: { sent: string; image: string | null; answer: string; thinking: string }
): Promise<void> {
	try {
		if (page.activeConversationId === null) {
			const created = await deps.call('create_conversation');
			page.activeConversationId = created.id;
			await page.loadConversations();
		}
		// Both messages go where the first went, even when the user opens
		// another conversation between the two calls.
		const conversationId = page.activeConversationId as string;
		await deps.call('save_message', {
			conversationId,
			role: 'user',
			content: exchange.sent,
			images: exchange.image === null ? null : [IMAGE_PREFIX + exchange.image],
			thinking: null
		});
		await deps.call('save_message', {
			conversationId,
			role: 'agent',
			content: exchange.answer,
			images: null,
			thinking: exchange.thinking === '' ? null : exchange.thinking
		});
	} catch (error) {
		deps.console.error(PERSIST_FAILED, error);
	}
}

/** A conversation still called "New Chat" (or nothing) takes the typed text as its title. */
async function titleConversation(page: ChatPage, deps: ExchangeDeps, typed: string): Promise<void> {
	const id = page.activeConversationId;
	if (id === null || page.messages.length < 2) return;
	const row = page.conversations.find((c) => c.id === id);
	if (!row || (row.title !== NEW_CHAT_TITLE && row.title !== '')) return;
	try {
		await deps.call('rename_conversation', { conversationId: id, title: titleFor(typed) });
		await page.loadConversations();
	} catch {
		// The next exchange tries again while the title is unchanged.
	}
}

async function endExchange(page: ChatPage): Promise<void> {
	page.streamResponse = '';
	page.streamThinking = '';
	page.streamToolCalls = [];
	page.loading = false;
	await page.loadConversations();
	// Marked, not opened: the view keeps what it shows, and the next
	// exchange is stored into the newest conversation.
	if (page.activeConversationId === null && page.conversations.length > 0) {
		page.activeConversationId = page.conversations[0].id;
	}
}

/** The request's message list: roles and texts only, the image on the newest user entry. */
export function requestMessages(messages: readonly ChatMessage[], image: string | null): unknown[] {
	const list: { role: string; content: unknown }[] = messages.map((m) => ({ role: m.role, content: m.content }));
	if (image !== null) {
		const last = list.findLastIndex((m) => m.role === 'user');
		if (last >= 0) {
			const text = list[last].content;
			list[last].content = [
				{ type: 'text', text: typeof text === 'string' ? text : '' },
				{ type: 'image_url', image_url: { url: IMAGE_PREFIX + image } }
			];
		}
	}
	return list;
}

export async function sendChatRequest(
	page: ChatPage,
	deps: ExchangeDeps,
	messages: readonly ChatMessage[],
	image: string | null
): Promise<string> {
	const headers: Record<string, string> = { 'Content-Type': 'application/json' };
	if (page.hasKey) {
		// Asked for each request: the key may have changed since the last one.
		try {
			const key = await deps.call('get_api_key');
			if (typeof key === 'string' && key !== '') headers.Authorization = 'Bearer ' + key;
		} catch {
			// The request goes without the key.
		}
	}
	const body = JSON.stringify({ model: CHAT_MODEL, messages: requestMessages(messages, image), stream: true });
	const response = await deps.fetch(CHAT_URL, { method: 'POST', headers, body });
	if (response.status < 200 || response.status > 299) {
		const text = await response.text();
		throw new Error(`Sidecar error ${response.status}: ${text.slice(0, ERROR_BODY_LIMIT)}`);
	}
	return await page.readChatStream(response);
}

/**
 * Reads the server-sent lines of the answer into the live fields and yields
 * the answer. A last line without its line feed is not handled.
 */
export async function readChatStream(state: StreamState, response: HttpResponse): Promise<string> {
	state.streamThinking = '';
	state.streamToolCalls = [];
	const reader = new LineReader();
	const answer = { text: '' };
	const body = response.body;
	if (body === null) return answer.text;
	const chunks = body.getReader();
	let sliceStart = performance.now();
	for (;;) {
		const { done, value } = await chunks.read();
		if (done) break;
		for (const line of reader.push(value)) {
			const delta = deltaOf(line);
			if (delta === null) continue;
			try {
				applyDelta(state, delta, answer);
			} catch {
				// The rest of a malformed line is dropped; the next one counts again.
			}
			// A server ahead of the page hands over thousands of fragments at
			// once, and reads of data already there never leave the task: let
			// the page draw and handle input every few milliseconds.
			if (performance.now() - sliceStart > READ_SLICE_MS) {
				await new Promise((resolve) => setTimeout(resolve, 0));
				sliceStart = performance.now();
			}
		}
	}
	return answer.text;
}

const READ_SLICE_MS = 8;

/** Splits a byte stream into complete lines, decoding UTF-8 across chunk borders. */
export class LineReader {
	#decoder = new TextDecoder('utf-8');
	#pending = '';

	/** The lines completed by this chunk, without their line feeds. */
	push(chunk: Uint8Array): string[] {
		const text = this.#decoder.decode(chunk, { stream: true });
		const lines: string[] = [];
		// Only the new text can hold a new line feed; a long line arriving in
		// many chunks is not searched again from its start each time.
		let from = this.#pending.length;
		this.#pending += text;
		let start = 0;
		for (;;) {
			const end = this.#pending.indexOf('\n', from);
			if (end < 0) break;
			lines.push(this.#pending.slice(start, end));
			start = end + 1;
			from = start;
		}
		if (start > 0) this.#pending = this.#pending.slice(start);
		return lines;
	}
}

type Delta = Record<string, unknown>;

function deltaOf(line: string): Delta | null {
	if (!line.startsWith(DATA_PREFIX)) return null;
	const payload = line.slice(DATA_PREFIX.length).trim();
	if (payload === DONE_PAYLOAD) return null;
	let parsed: unknown;
	try {
		parsed = JSON.parse(payload);
	} catch {
		return null;
	}
	const choices = (parsed as { choices?: unknown } | null)?.choices;
	if (!Array.isArray(choices)) return null;
	const delta = (choices[0] as { delta?: unknown } | null | undefined)?.delta;
	return typeof delta === 'object' && delta !== null ? (delta as Delta) : null;
}

function applyDelta(state: StreamState, delta: Delta, answer: { text: string }): void {
	const thinking = delta.reasoning_content;
	if (typeof thinking === 'string' && thinking !== '') state.streamThinking += thinking;
	const content = delta.content;
	if (typeof content === 'string' && content !== '') {
		answer.text += content;
		state.streamResponse = answer.text;
	}
	const calls = delta.tool_calls;
	if (Array.isArray(calls)) {
		for (const call of calls as { index?: unknown; function?: { name?: unknown; arguments?: unknown } }[]) {
			const index = call.index ?? 0;
			if (!Number.isInteger(index) || (index as number) < 0 || (index as number) > MAX_TOOL_SLOT) {
				throw new Error(`bad tool call index ${String(index)}`);
			}
			const slots = state.streamToolCalls;
			while (slots.length <= (index as number)) slots.push({ name: '', arguments: '' });
			const slot = slots[index as number];
			const name = call.function?.name;
			if (typeof name === 'string' && name !== '') slot.name = name;
			const args = call.function?.arguments;
			if (typeof args === 'string' && args !== '') slot.arguments += args;
		}
	}
}
