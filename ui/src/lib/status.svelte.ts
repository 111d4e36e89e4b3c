// The status part of the page state: the header's two badges, fed by the
// status poll of the local model server. It asks every few seconds whether or not the previous request has
// answered: a server that is loading its model or busy with a long answer
// may take far longer than one period to answer, and that answer still
// counts.

import type { Fetch } from './chat-stream';
import type { Clock, TimerHandle } from './deps';
import { STATUS_URL } from './sidecar';
export const STATUS_POLL_MS = 3000;

/**
 * Status requests left unanswered at one time: four. While this many are
 * open a tick sends nothing, so a server that never answers holds at most
 * four requests, and the slow ones are still waited for, never given up.
 * With four, answers that take up to four periods (12 s) skip no tick; and
 * four stays below the six connections a browser opens to one host, so the
 * chat request, which goes to the same server, never queues behind them.
 */
export const STATUS_MAX_IN_FLIGHT = 4;

export const OFFLINE = 'offline';

/** The badge values of one status answer. */
export interface StatusReading {
	backendMode: unknown;
	modelLoaded: boolean;
}

/**
 * Reads one status answer into the two badge values; null when the body
 * gives nothing to read and the badges keep what they show.
 */
export function readStatus(body: unknown): StatusReading | null {
	if (body === null || body === undefined) return null;
	const fields = body as { backend?: unknown; model_loaded?: unknown };
	// A missing or empty backend (null, false, 0 too) means nothing serves
	// the model; any other value is taken as it comes and the badge decides
	// how to show it.
	return {
		backendMode: fields.backend ? fields.backend : OFFLINE,
		modelLoaded: Boolean(fields.model_loaded)
	};
}

export class Status {
	/** The status answer's "backend"; odd values are kept as they come and shown as offline. */
	backendMode = $state<unknown>(OFFLINE);
	modelLoaded = $state(false);

	#fetch: Fetch;
	#clock: Clock;
	#timer: TimerHandle | null = null;
	#inFlight = new Set<AbortController>();
	// Requests are numbered as they are sent; an answer is applied only when
	// no later request's answer has been, so a slow answer never overwrites
	// a newer one.
	#sent = 0;
	#newestApplied = 0;

	constructor(fetch: Fetch, clock: Clock) {
		this.#fetch = fetch;
		this.#clock = clock;
	}

	/** Polls at once and then every period; a second start does nothing. */
	start(): void {
		if (this.#timer !== null) return;
		void this.poll();
		this.#timer = this.#clock.setInterval(() => void this.poll(), STATUS_POLL_MS);
	}

	/** Ends the timer and gives up every open request. */
	stop(): void {
		if (this.#timer !== null) {
			this.#clock.clearInterval(this.#timer);
			this.#timer = null;
		}
		for (const request of this.#inFlight) request.abort();
		this.#inFlight.clear();
	}

	async poll(): Promise<void> {
		if (this.#inFlight.size >= STATUS_MAX_IN_FLIGHT) return;
		const number = ++this.#sent;
		const request = new AbortController();
		this.#inFlight.add(request);
		try {
			const response = await this.#fetch(STATUS_URL, { signal: request.signal });
			if (!response.ok) return;
			const reading = readStatus(await response.json());
			if (reading === null || request.signal.aborted || number < this.#newestApplied) return;
			this.#newestApplied = number;
			this.backendMode = reading.backendMode;
			this.modelLoaded = reading.modelLoaded;
		} catch {
			// No server, a body that is not JSON, or the page went away: the badges keep their values.
		} finally {
			this.#inFlight.delete(request);
		}
	}
}
