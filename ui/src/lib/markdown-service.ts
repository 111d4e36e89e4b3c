// The conversion worker's side: texts to converted HTML, block by block, in
// short steps, so the page's thread never runs the Markdown and math
// libraries (cold and slow in the window's JavaScript engine) and a newer
// request never waits long behind an old one. Needs no document: the page
// sanitises what comes back.

import { IncrementalMarkdown, type RenderStep } from './markdown-convert';

/**
 * What the page asks: convert `text` for the view `id` (again, as it grows),
 * or forget the view. A `warm` text only warms the worker's code up and
 * waits for every other.
 */
export type ConvertRequest =
	| { kind: 'render'; id: number; text: string; live: boolean; warm?: true }
	| { kind: 'drop'; id: number };

/**
 * What the worker answers, per view in order: steps, the last of a text
 * `complete` (it reached the end of `text`); or that converting failed.
 */
export type ConvertReply =
	| { kind: 'step'; id: number; text: string; step: RenderStep; complete: boolean }
	| { kind: 'failed'; id: number; message: string };

// How long one step converts before the worker looks for newer requests.
export const SERVICE_STEP_MS = 12;

/**
 * Runs `fn` after the messages already waiting: a message to itself, since
 * timers nested this often are held to 4 ms each.
 */
function soon(fn: () => void): void {
	const channel = new MessageChannel();
	channel.port1.onmessage = () => {
		channel.port1.close();
		fn();
	};
	channel.port2.postMessage(null);
}

interface ServiceJob {
	renderer: IncrementalMarkdown;
	text: string;
	live: boolean;
	warm: boolean;
	/** The text the last complete step was for. */
	done: string | null;
}

/**
 * Takes requests and answers steps. The live answer goes first, then the
 * views in the order they were asked for (the page asks newest first),
 * then the warming up.
 */
export class ConversionService {
	#jobs = new Map<number, ServiceJob>();
	#scheduled = false;
	#post: (reply: ConvertReply) => void;
	#later: (fn: () => void) => void;

	constructor(post: (reply: ConvertReply) => void, later: (fn: () => void) => void = soon) {
		this.#post = post;
		this.#later = later;
	}

	receive(request: ConvertRequest): void {
		if (request.kind === 'drop') {
			this.#jobs.delete(request.id);
			return;
		}
		let job = this.#jobs.get(request.id);
		if (!job) {
			job = { renderer: new IncrementalMarkdown(), text: '', live: request.live, warm: request.warm === true, done: null };
			this.#jobs.set(request.id, job);
		}
		job.text = request.text;
		job.live = request.live;
		this.#schedule();
	}

	#schedule(): void {
		if (this.#scheduled) return;
		this.#scheduled = true;
		// Between steps the worker takes in what the page sent meanwhile.
		this.#later(() => {
			this.#scheduled = false;
			this.#run();
		});
	}

	#next(): [number, ServiceJob] | null {
		let first: [number, ServiceJob] | null = null;
		let warm: [number, ServiceJob] | null = null;
		for (const entry of this.#jobs) {
			const job = entry[1];
			if (job.done === job.text) continue;
			if (job.live) return entry;
			if (job.warm) warm ??= entry;
			else first ??= entry;
		}
		return first ?? warm;
	}

	#run(): void {
		// Steps for a while, then a look at the new requests: a step alone is
		// short (a few kilobytes of HTML).
		const started = performance.now();
		while (performance.now() - started < SERVICE_STEP_MS) {
			const next = this.#next();
			if (next === null) return;
			const [id, job] = next;
			const text = job.text;
			try {
				const step = job.renderer.step(text, SERVICE_STEP_MS);
				const complete = job.renderer.complete;
				if (complete) job.done = text;
				// A finished entry's text never changes: nothing more to keep.
				if (complete && !job.live) this.#jobs.delete(id);
				this.#post({ kind: 'step', id, text, step, complete });
			} catch (error) {
				this.#jobs.delete(id);
				this.#post({ kind: 'failed', id, message: error instanceof Error ? error.message : String(error) });
			}
		}
		this.#schedule();
	}
}
