// The chat answer as the local model server streams it: the request's
// message list, and the reader that splits the server-sent lines and merges
// each fragment into the live fields of the exchange under way.

import type { TurnRole } from './commands';

/** Every image is labelled PNG, whatever it really is. */
export const IMAGE_PREFIX = 'data:image/png;base64,';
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

/** The live fields the stream reader fills. */
export interface StreamState {
	streamResponse: string;
	streamThinking: string;
	streamToolCalls: StreamToolCall[];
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
