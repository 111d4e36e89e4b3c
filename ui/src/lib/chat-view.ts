// Helpers of the chat view that hold no state.

import type { ChatMessage, StreamToolCall } from './exchange';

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

// Opening a long conversation converts its newest entries at once and the
// older ones after them, a few milliseconds at a time, so the newest are
// drawn first and the page stays responsive.
export const CONVERT_AT_ONCE = 12;
export const SLICE_BUDGET_MS = 8;
