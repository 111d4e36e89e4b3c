// Everything that reaches outside the page (the native commands and events,
// the HTTP requests, timers, the alert box, the console, the document's
// click events) comes in through `PageDeps`, so tests can drive the whole
// page deterministically. Each part of the page takes the services it uses.

import * as ipc from './ipc';
import type { Fetch } from './chat-stream';
import { workerFetch } from './worker-fetch';

export type TimerHandle = unknown;

export interface Clock {
	setTimeout(fn: () => void, ms: number): TimerHandle;
	clearTimeout(handle: TimerHandle): void;
	setInterval(fn: () => void, ms: number): TimerHandle;
	clearInterval(handle: TimerHandle): void;
}

/** The native side: typed command calls and event subscriptions. */
export interface Native {
	call: typeof ipc.call;
	listen: typeof ipc.listen;
}

export interface PageDeps {
	ipc: Native;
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
