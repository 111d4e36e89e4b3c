// Helpers of the chat view that hold no state.

import type { ChatMessage, StreamToolCall } from './chat-stream';

/** What the chat view shows: fields of the page state. */
export interface ChatViewProps {
	messages: ChatMessage[];
	loading: boolean;
	hasApiKey: boolean;
	streamResponse: string;
	streamUserImage: string | null;
	streamThinking: string;
	streamToolCalls: StreamToolCall[];
}

export const MAP_LINK_PREFIX = 'zelka-map://';
const MAP_PAGE = '/map-viewer.html';

export function isMapLink(image: string): boolean {
	return image.startsWith(MAP_LINK_PREFIX);
}

/** The map page's address for a map link: its query is everything after the link's first "?". */
export function mapAddress(link: string): string {
	const query = link.indexOf('?');
	return query < 0 ? MAP_PAGE : `${MAP_PAGE}?${link.slice(query + 1)}`;
}

// Opening a long conversation draws its newest entries first and adds the
// older ones above them once those are drawn, a group at a time, so the
// newest are on screen first and the page stays responsive. A group is up to
// 12 entries, fewer when their answers already hold more text than a window
// shows (at least one entry).
export const CONVERT_AT_ONCE = 12;
export const CONVERT_AT_ONCE_CHARS = 6_000;

/** The index of the first entry of `messages` to draw at once; those before it wait. */
export function convertStart(messages: readonly ChatMessage[]): number {
	let from = messages.length;
	let chars = 0;
	while (from > 0 && messages.length - from < CONVERT_AT_ONCE && chars < CONVERT_AT_ONCE_CHARS) {
		from--;
		if (messages[from].role === 'agent') chars += messages[from].content.length;
	}
	return from;
}
