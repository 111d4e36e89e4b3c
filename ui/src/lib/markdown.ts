// Agent text to safe HTML on screen, without holding up the page.
//
// Converting (marked, the math extension, KaTeX) runs in a worker: in the
// window's JavaScript engine it is slow, and on the page's thread one long
// answer stopped the window for seconds. The page sanitises what comes
// back (the sanitiser needs a document) and inserts it, both a few
// kilobytes per animation frame, the newest view first. Sanitised HTML is
// kept in memory by text, so a conversation opened again is only inserted.
// When the worker cannot start or fails, the page converts itself, in the
// same short steps, and says why on the console once.

import DOMPurify, { type Config } from 'dompurify';
import type { IncrementalMarkdown, RenderStep } from './markdown-convert';
import type { ConvertReply, ConvertRequest } from './markdown-service';

// The converter's code (Markdown, math) is loaded on the page only once the
// page has to convert itself: the worker has its own copy, and the page's
// would take memory and start-up time for nothing.
type Converter = typeof import('./markdown-convert');

// What Markdown, its tables and MathML need stays; no script, no handler.
// KaTeX's MathML wraps the formula in `semantics` with its TeX source in an
// `annotation`, which the default set drops while keeping its text on show.
// A style element would restyle the whole window and a form could navigate
// it, so neither is taken from a message.
const SANITIZE: Config = {
	ADD_TAGS: ['semantics', 'annotation'],
	FORBID_TAGS: ['style', 'form'],
	RETURN_TRUSTED_TYPE: false
};

export function sanitize(html: string): string {
	return html === '' ? '' : (DOMPurify.sanitize(html, SANITIZE) as string);
}

/**
 * Sanitised renders by text, the pieces in which they were drawn. Bounded by
 * the size of what is kept (one answer's markup can run to hundreds of
 * kilobytes); the least recently used go first. Only in memory.
 */
export class RenderCache {
	#kept = new Map<string, string[]>();
	#size = 0;
	readonly limit: number;

	constructor(limit: number) {
		this.limit = limit;
	}

	/** Characters kept, texts and HTML together. */
	get size(): number {
		return this.#size;
	}

	static #sizeOf(text: string, pieces: readonly string[]): number {
		return pieces.reduce((sum, piece) => sum + piece.length, text.length);
	}

	get(text: string): string[] | undefined {
		const pieces = this.#kept.get(text);
		if (pieces !== undefined) {
			this.#kept.delete(text);
			this.#kept.set(text, pieces);
		}
		return pieces;
	}

	set(text: string, pieces: string[]): void {
		const size = RenderCache.#sizeOf(text, pieces);
		const old = this.#kept.get(text);
		if (old !== undefined) {
			this.#kept.delete(text);
			this.#size -= RenderCache.#sizeOf(text, old);
		}
		// A render larger than the whole cache is not kept at all.
		if (size > this.limit) return;
		this.#kept.set(text, pieces);
		this.#size += size;
		for (const [oldText, oldPieces] of this.#kept) {
			if (this.#size <= this.limit) break;
			this.#kept.delete(oldText);
			this.#size -= RenderCache.#sizeOf(oldText, oldPieces);
		}
	}
}

export const CACHE_LIMIT_CHARS = 4_000_000;

// The worker holds on to tens of megabytes (its own engine, the libraries'
// compiled code, its heap). With nothing to convert for this long it is
// stopped; the next conversion starts another, which is slow to convert
// its first answer (in its own thread: the page goes on meanwhile).
export const WORKER_IDLE_MS = 30_000;

/** The page's face of the conversion worker. */
export interface ConversionWorker {
	onmessage: ((event: MessageEvent<ConvertReply>) => void) | null;
	onerror: ((event: ErrorEvent) => void) | null;
	postMessage(request: ConvertRequest): void;
	terminate(): void;
}

function startWorker(): ConversionWorker {
	return new Worker(new URL('./markdown.worker.ts', import.meta.url), { type: 'module' });
}

export const WORKER_FAILED = 'Markdown worker failed, converting on the page:';

// Script time one frame or task may spend sanitising and inserting, and how
// much HTML it inserts at most: the engine lays out what is inserted in the
// same turn, and that costs more than inserting it (formulas' MathML most:
// about 2-3 ms per kilobyte in the window's engine).
export const FRAME_BUDGET_MS = 6;
export const FRAME_HTML_LIMIT = 6144;
// The live answer is drawn again as it grows, its unfinished last block
// each time whole (a table of formulas can take tens of milliseconds to lay
// out): its newer text is asked for only once the page has had this many
// times the last drawing's time for other work, so the growing answer takes
// at most about a quarter of the page's thread.
const LIVE_SHARE = 3;
// Without the worker, converting on the page takes this much of a frame.
const PAGE_CONVERT_MS = 4;
// Texts converted in the worker at a time, besides the live answer's: the
// next one is queued there while the page takes in the last.
const AHEAD = 2;
// The first conversion of an answer of a few kilobytes took 0.7 s in the
// window's engine, later ones 0.1-0.2 s: the engine compiles code well only
// once it has run often.
const WARM_ROUNDS = 12;
// A small sample of what answers hold, converted when the chat is first
// shown, so the first real answer does not pay for cold code in either thread.
const WARM_SAMPLE = [
	'## Sample',
	'',
	'Text with **bold**, *italic*, `code`, a [link](https://example.org) and $x^2 + \\frac{a}{b}$, then $\\sqrt{n}$ and',
	'$\\alpha_i \\le \\beta_{i+1}$ on a new line.',
	'',
	'| name | value | note |',
	'|---|---:|:---:|',
	'| $\\sqrt{n}$ | 2 | **yes** |',
	'| $O(n \\log n)$ | 3 | `no` |',
	'',
	'- one with $e^{i\\pi} + 1 = 0$',
	'- two',
	'  - nested',
	'',
	'1. first',
	'2. second',
	'',
	'```ts',
	'function step(text: string): number {',
	'\treturn text.length;',
	'}',
	'```',
	'',
	'$$\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$$',
	'',
	'$$\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix} \\left( \\frac{\\partial f}{\\partial x} \\right)^2 \\int_0^\\infty e^{-x^2}\\,dx$$',
	'',
	'> quoted *text*',
	'',
	'---',
	'',
	'Closing paragraph with $\\lambda_{\\max}$ and $5 and $10.'
].join('\n');

/** A converted step's HTML, sanitised. */
type SafeStep = { added: string; tail: string } | { whole: string };

/**
 * One step of work for a view: converted HTML (sanitised in a turn before
 * it is drawn, when that takes long) or kept (already safe) HTML.
 */
type Work =
	| { kind: 'step'; text: string; step: RenderStep; complete: boolean; safe?: SafeStep }
	| { kind: 'kept'; text: string; html: string; last: boolean };

/** What the queue tells a draw's observers: the views drawn in a frame. */
export interface DrawObserver {
	/** Before a frame draws into `elements` (nothing is changed yet). */
	before(elements: HTMLElement[]): void;
	/** After; `live` tells whether it was the live answer. */
	after(elements: HTMLElement[], live: boolean): void;
}

/** One view's render: what it shows, what is on its way. */
export class RenderJob {
	readonly element: HTMLElement;
	text = '';
	live = false;
	id = 0;
	/** The text last sent to the worker; the text of its last complete step. */
	sent: string | null = null;
	converted: string | null = null;
	work: Work[] = [];
	/** Converted on the page (the worker is gone, or failed on this text), with its converter once loaded. */
	onPage = false;
	/** The live answer: when its newer text may be asked for (see LIVE_SHARE), and time spent on what is not drawn yet. */
	nextAsk = 0;
	spent = 0;
	local: IncrementalMarkdown | null = null;
	/** Sanitised pieces drawn for good, and the tail drawn after them. */
	pieces: string[] = [];
	tail = '';
	tailNodes: Node[] = [];
	/** The element shows a whole render: the next step starts afresh. */
	whole = false;
	/** The text the element shows in full, if any. */
	shown: string | null = null;
	dropped = false;
	#queue: RenderQueue;

	constructor(queue: RenderQueue, element: HTMLElement) {
		this.#queue = queue;
		this.element = element;
	}

	/** Shows `text` (the live answer as it grows, `live`). */
	update(text: string, live: boolean): void {
		this.#queue.update(this, text, live);
	}

	drop(): void {
		this.#queue.drop(this);
	}

	get done(): boolean {
		return this.shown === this.text && this.work.length === 0;
	}
}

/** HTML's text escapes, as the document writes them back. */
function textHtml(text: string): string {
	return text.replace(/&/g, '&amp;').replace(/\u00a0/g, '&nbsp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/**
 * How many of `nodes` (from the start), and how much of `html`, are the
 * same: the drawn nodes that `html` would draw again.
 */
function drawnPrefix(nodes: readonly Node[], html: string): { nodes: number; length: number } {
	let length = 0;
	let count = 0;
	for (const node of nodes) {
		let markup: string;
		if (node instanceof Element) markup = node.outerHTML;
		else if (node instanceof Text) markup = textHtml(node.data);
		else break;
		if (!html.startsWith(markup, length)) break;
		length += markup.length;
		count++;
	}
	return { nodes: count, length };
}

function appendHtml(target: HTMLElement, markup: string): Node[] {
	if (markup === '') return [];
	const template = document.createElement('template');
	template.innerHTML = markup;
	const nodes = [...template.content.childNodes];
	target.append(template.content);
	return nodes;
}

/**
 * Every view's render. Asks the worker for conversions (the live answer
 * and the newest views first), and in animation frames sanitises and
 * inserts what came back, within a budget.
 */
export class RenderQueue {
	#jobs = new Set<RenderJob>();
	#byId = new Map<number, RenderJob>();
	#nextId = 1;
	#worker: ConversionWorker | null = null;
	#failed = false;
	#warmedLayout = false;
	// Warm-up results the page still sanitises to warm its own code.
	#pageWarmRounds = WARM_ROUNDS;
	// Where the page lays the warm-up sample out (see warm), and who waits for it.
	#warmHost: HTMLElement | null = null;
	#laidOut: (() => void)[] = [];
	#frame: number | null = null;
	#task: ReturnType<typeof setTimeout> | null = null;
	#idle: (() => void)[] = [];
	#observers = new Set<DrawObserver>();
	readonly cache: RenderCache;
	#start: () => ConversionWorker;
	#console: Pick<Console, 'error'>;
	#idleMs: number;
	#idleTimer: ReturnType<typeof setTimeout> | null = null;
	// Warm-up requests sent to the worker that have not come back converted.
	#warming = 0;
	#started = false;
	#converter: Converter | null = null;
	#loadingConverter = false;

	constructor(
		start: () => ConversionWorker = startWorker,
		cache = new RenderCache(CACHE_LIMIT_CHARS),
		log: Pick<Console, 'error'> = console,
		idleMs = WORKER_IDLE_MS
	) {
		this.#start = start;
		this.cache = cache;
		this.#console = log;
		this.#idleMs = idleMs;
	}

	/**
	 * Starts the worker, if it has not started, and warms both threads with a
	 * sample. The page lays the sample out once, in `host`: a hidden view
	 * styled as the views are, so the fonts and sizes that answers use are
	 * loaded before the first one is drawn (laid out without the views'
	 * styles, the first long answer's first formulas still took 70 ms to lay
	 * out). The host is left empty. Without a host only the sanitiser is
	 * warmed. Resolves once the layout is done or will not be, or when no
	 * worker will bring the sample.
	 */
	warm(host?: HTMLElement): Promise<void> {
		if (host) this.#warmHost = host;
		const over = this.#warmedLayout || this.#failed;
		const laidOut = over ? Promise.resolve() : new Promise<void>((resolve) => this.#laidOut.push(resolve));
		if (!this.#ensureWorker() || this.#warming > 0) return laidOut;
		for (let id = 0; id > -WARM_ROUNDS; id--) this.#post({ kind: 'render', id, text: WARM_SAMPLE, live: false, warm: true });
		this.#warming = WARM_ROUNDS;
		return laidOut;
	}

	#warmLayoutDone(): void {
		this.#warmHost = null;
		for (const resolve of this.#laidOut.splice(0)) resolve();
	}

	/** Whether a worker runs now (it stops when idle). */
	get workerRunning(): boolean {
		return this.#worker !== null;
	}

	#post(request: ConvertRequest): void {
		this.#worker?.postMessage(request);
		this.#watchIdle();
	}

	/** (Re)starts the wait after which an idle worker is stopped. */
	#watchIdle(): void {
		if (this.#idleTimer !== null) clearTimeout(this.#idleTimer);
		this.#idleTimer = null;
		if (this.#worker === null) return;
		this.#idleTimer = setTimeout(() => {
			this.#idleTimer = null;
			if (this.#awaitingWorker()) this.#watchIdle();
			else this.#stopWorker();
		}, this.#idleMs);
	}

	/** Whether anything sent to the worker has not come back whole yet. */
	#awaitingWorker(): boolean {
		if (this.#warming > 0) return true;
		for (const job of this.#jobs) {
			if (!job.onPage && job.sent !== null && job.converted !== job.sent) return true;
		}
		return false;
	}

	#stopWorker(): void {
		if (this.#idleTimer !== null) clearTimeout(this.#idleTimer);
		this.#idleTimer = null;
		if (this.#worker === null) return;
		this.#worker.onmessage = null;
		this.#worker.terminate();
		this.#worker = null;
		this.#warming = 0;
	}

	add(element: HTMLElement): RenderJob {
		const job = new RenderJob(this, element);
		this.#jobs.add(job);
		return job;
	}

	observe(observer: DrawObserver): () => void {
		this.#observers.add(observer);
		return () => this.#observers.delete(observer);
	}

	/** Resolves once every view shows its whole text. */
	whenIdle(): Promise<void> {
		if (this.#isIdle()) return Promise.resolve();
		return new Promise((resolve) => this.#idle.push(resolve));
	}

	update(job: RenderJob, text: string, live: boolean): void {
		if (job.dropped) return;
		const wasLive = job.live;
		job.live = live;
		if (text === job.text && job.id !== 0) {
			// The live answer's entry taking over its view: the same text, drawn on.
			if (wasLive !== live) {
				this.#keep(job);
				this.#schedule();
			}
			return;
		}
		const appended = live && job.id !== 0 && text.startsWith(job.text);
		job.text = text;
		if (!appended) this.#restart(job);
		this.#busy(job);
		this.#schedule();
	}

	drop(job: RenderJob): void {
		job.dropped = true;
		this.#jobs.delete(job);
		this.#forget(job);
		this.#settle();
	}

	#forget(job: RenderJob): void {
		if (job.id !== 0) {
			this.#byId.delete(job.id);
			if (job.sent !== null && job.converted !== job.sent) this.#post({ kind: 'drop', id: job.id });
		}
	}

	/** A new text that is not an append: what was asked and queued for the old one is dropped. */
	#restart(job: RenderJob): void {
		this.#forget(job);
		job.id = this.#nextId++;
		this.#byId.set(job.id, job);
		job.sent = null;
		job.converted = null;
		job.work = [];
		job.onPage = false;
		job.local = null;
		job.shown = null;
		// Drawn afresh from the first piece that comes.
		job.whole = true;
		const kept = job.text === '' ? [''] : this.cache.get(job.text);
		if (kept !== undefined) {
			job.converted = job.text;
			job.work = kept.map((html, i) => ({ kind: 'kept', text: job.text, html, last: i === kept.length - 1 }));
		}
	}

	#ensureWorker(): ConversionWorker | null {
		if (this.#worker || this.#failed) return this.#worker;
		try {
			const worker = this.#start();
			worker.onmessage = ({ data }) => this.#receive(data);
			worker.onerror = (event) => {
				event.preventDefault?.();
				this.#fail(event.message || 'the worker stopped');
			};
			this.#worker = worker;
			// A worker started again after an idle stop is warmed again too
			// (the first one is warmed when the chat is first shown).
			if (this.#started) this.warm();
			this.#started = true;
		} catch (error) {
			this.#fail(String(error));
		}
		return this.#worker;
	}

	/** The worker is gone: every view goes on converting on the page, from its start. */
	#fail(why: string): void {
		if (this.#failed) return;
		this.#failed = true;
		this.#console.error(WORKER_FAILED, why);
		this.#warmLayoutDone();
		this.#loadConverter();
		this.#stopWorker();
		for (const job of this.#jobs) {
			if (job.converted === job.text) continue;
			job.work = job.work.filter((w) => w.kind === 'kept');
			job.sent = null;
			job.converted = null;
			// What the worker drew is drawn again by the page's converter.
			job.whole = true;
		}
		this.#schedule();
	}

	/** Loads the page's own converter (once); views waiting for it go on when it is there. */
	#loadConverter(): void {
		if (this.#loadingConverter) return;
		this.#loadingConverter = true;
		import('./markdown-convert').then(
			(converter) => {
				this.#converter = converter;
				this.#schedule();
			},
			(error) => this.#console.error('Markdown converter failed to load:', String(error))
		);
	}

	#receive(reply: ConvertReply): void {
		this.#watchIdle();
		if (reply.id <= 0) {
			if (reply.kind === 'failed' || reply.complete) this.#warming = Math.max(0, this.#warming - 1);
			if (reply.kind === 'step') this.#warmPage(reply.step);
			return;
		}
		const job = this.#byId.get(reply.id);
		// A view that is gone, or asked again since: a stale answer is dropped.
		if (!job || job.dropped) return;
		if (reply.kind === 'failed') {
			// This text alone is converted on the page.
			job.onPage = true;
			job.local = null;
			job.sent = null;
			this.#loadConverter();
			job.whole = true;
			this.#schedule();
			return;
		}
		job.work.push({ kind: 'step', text: reply.text, step: reply.step, complete: reply.complete });
		if (reply.complete) job.converted = reply.text;
		this.#schedule();
	}

	/**
	 * The sanitiser's code runs on the sample's HTML, so its first real use
	 * is not cold either, and the engine lays the sample out once in the
	 * warm-up host, out of sight: the first formulas laid out load the math
	 * fonts.
	 */
	#warmPage(step: RenderStep): void {
		if (this.#pageWarmRounds <= 0) return;
		this.#pageWarmRounds--;
		const html = sanitize('whole' in step ? step.whole : step.added + step.tail);
		if (this.#warmedLayout) return;
		this.#warmedLayout = true;
		// Views already being drawn load what they need, a few kilobytes at a
		// time; the sample laid out now, in one piece, would only hold them up.
		const host = this.#warmHost;
		if (host && this.#isIdle()) {
			host.innerHTML = html;
			void host.offsetHeight;
			host.replaceChildren();
		}
		this.#warmLayoutDone();
	}

	// The live answer is drawn in animation frames, at most once a frame. The
	// other views are filled in by short tasks: a frame that changes the
	// window costs the engine a repaint before the next one comes, so filling
	// a conversation in frames took many repaints' time; tasks go on
	// meanwhile, each laying out what it inserted.
	#schedule(): void {
		const due = [...this.#jobs].filter((job) => this.#hasTurn(job));
		if (this.#frame === null && due.some((job) => job.live)) {
			this.#frame = requestAnimationFrame(() => {
				this.#frame = null;
				this.#run(true);
			});
		}
		if (this.#task === null && due.some((job) => !job.live)) {
			this.#task = setTimeout(() => {
				this.#task = null;
				this.#run(false);
			}, 0);
		}
	}

	/** Whether a turn has something to do for `job`: draw, convert on the page, or ask the worker. */
	#hasTurn(job: RenderJob): boolean {
		if (job.work.length > 0) return true;
		if (job.converted === job.text) return false;
		if (this.#failed || job.onPage) return this.#converter !== null;
		return job.sent !== job.text && (!job.live || job.sent === job.converted);
	}

	/** The jobs with something to do, the live answer first and then the newest (lowest on the page). */
	#ordered(): RenderJob[] {
		const jobs = [...this.#jobs].filter((job) => !job.done);
		return this.#sorted(jobs);
	}

	#sorted(jobs: RenderJob[]): RenderJob[] {
		return jobs.sort((a, b) => {
			if (a.live !== b.live) return a.live ? -1 : 1;
			if (a.element === b.element) return 0;
			return a.element.compareDocumentPosition(b.element) & Node.DOCUMENT_POSITION_FOLLOWING ? 1 : -1;
		});
	}

	/** Sends the worker what it should convert next. */
	#ask(jobs: RenderJob[]): void {
		const worker = this.#ensureWorker();
		if (!worker) return;
		let ahead = 0;
		for (const job of jobs) {
			if (job.onPage || job.converted === job.text) continue;
			if (job.live) {
				// One text at a time: the newest is sent when the last is converted.
				if (job.sent !== job.text && job.sent === job.converted && performance.now() >= job.nextAsk) {
					job.sent = job.text;
					this.#post({ kind: 'render', id: job.id, text: job.text, live: true });
				}
				continue;
			}
			if (job.sent === job.text) {
				if (job.converted !== job.text) ahead++;
				continue;
			}
			if (ahead >= AHEAD) continue;
			ahead++;
			job.sent = job.text;
			this.#post({ kind: 'render', id: job.id, text: job.text, live: false });
		}
	}

	#run(live: boolean): void {
		const started = performance.now();
		const all = this.#ordered();
		this.#ask(all);
		let jobs = all.filter((job) => job.live === live);
		const converter = this.#converter;
		if (converter === null) {
			// Nothing to convert on the page, or its converter still loading.
		} else if (this.#failed) {
			// The page's own converting, for the views first in line.
			for (const job of jobs) {
				if (performance.now() - started >= PAGE_CONVERT_MS) break;
				if (job.converted === job.text) continue;
				job.local ??= new converter.IncrementalMarkdown();
				const step = job.local.step(job.text, PAGE_CONVERT_MS);
				const complete = job.local.complete;
				job.work.push({ kind: 'step', text: job.text, step, complete });
				if (complete) job.converted = job.text;
			}
		} else {
			for (const job of jobs) {
				if (!job.onPage || job.converted === job.text) continue;
				job.local ??= new converter.IncrementalMarkdown();
				const step = job.local.step(job.text, PAGE_CONVERT_MS);
				job.work.push({ kind: 'step', text: job.text, step, complete: job.local.complete });
				if (job.local.complete) job.converted = job.text;
				break;
			}
		}

		jobs = jobs.filter((job) => job.work.length > 0);
		const drawn: RenderJob[] = [];
		let inserted = 0;
		if (jobs.length > 0) {
			const elements = jobs.map((job) => job.element);
			for (const observer of this.#observers) observer.before(elements);
		}
		let worked = false;
		for (const job of jobs) {
			const began = performance.now();
			while (job.work.length > 0) {
				if (worked && (inserted >= FRAME_HTML_LIMIT || performance.now() - started >= FRAME_BUDGET_MS)) break;
				worked = true;
				const next = job.work[0];
				if (next.kind === 'step' && next.safe === undefined) {
					// A piece whose sanitising takes the turn is drawn in the
					// next one: the two together could hold the page up for
					// tens of milliseconds (a table of formulas).
					this.#safe(next);
					if (performance.now() - started >= FRAME_BUDGET_MS) {
						if (job.live) job.spent += performance.now() - began;
						break;
					}
				}
				inserted += this.#draw(job, job.work.shift() as Work);
				if (drawn[drawn.length - 1] !== job) drawn.push(job);
				// Laid out at once, so the budget counts the layout, which
				// costs more than the rest: one piece with many formulas can
				// take the whole budget by itself.
				void job.element.offsetHeight;
			}
			if (job.live && drawn[drawn.length - 1] === job) {
				job.nextAsk = performance.now() + LIVE_SHARE * (performance.now() - began + job.spent);
				job.spent = 0;
			}
			this.#busy(job);
		}
		if (drawn.length > 0) {
			const elements = drawn.map((job) => job.element);
			for (const observer of this.#observers) observer.after(elements, live);
			// What went in is laid out now, in this task, not piled up for the next frame.
			void elements[0].offsetHeight;
		}
		this.#schedule();
		this.#settle();
	}

	/** Draws one piece of work into its view; answers how much HTML went in. */
	#draw(job: RenderJob, work: Work): number {
		const target = job.element;
		const whole = work.kind === 'step' && 'whole' in work.step;
		const afresh = whole || (work.kind === 'step' && 'restart' in work.step) || job.whole;
		let added: string;
		let tail = '';
		let complete = work.kind === 'kept' ? work.last : work.complete;
		if (work.kind === 'kept') {
			added = work.html;
		} else {
			const safe = this.#safe(work);
			if ('whole' in safe) {
				added = safe.whole;
			} else {
				added = safe.added;
				tail = safe.tail;
				if (added !== '' && tail !== '' && 'tail' in work.step) {
					// The finished blocks first and the unfinished one after them as
					// a piece of its own, which may go in the next turn: a block just
					// finished and the next one begun together can take twice a turn.
					const rest = { added: '', tail: work.step.tail };
					job.work.unshift({ kind: 'step', text: work.text, step: rest, complete, safe: { added: '', tail } });
					tail = '';
					complete = false;
				}
			}
		}
		// Blocks of the tail drawn before that come again unchanged, finished
		// or still in the tail, stay where they are: laying a long block out
		// again costs as much as the first time.
		const none = { nodes: 0, length: 0 };
		const keptAdded = afresh ? none : drawnPrefix(job.tailNodes, added);
		const keptTail = afresh || keptAdded.length < added.length ? none : drawnPrefix(job.tailNodes.slice(keptAdded.nodes), tail);
		const stay = job.tailNodes.slice(keptAdded.nodes, keptAdded.nodes + keptTail.nodes);
		for (const node of job.tailNodes.slice(keptAdded.nodes + keptTail.nodes)) node.parentNode?.removeChild(node);
		if (afresh) {
			target.replaceChildren();
			job.pieces = [];
		}
		job.whole = whole;
		if (keptAdded.length > 0) job.pieces.push(added.slice(0, keptAdded.length));
		const rest = added.slice(keptAdded.length);
		if (rest !== '') {
			appendHtml(target, rest);
			job.pieces.push(rest);
		}
		const tailRest = tail.slice(keptTail.length);
		job.tail = tail;
		job.tailNodes = [...stay, ...appendHtml(target, tailRest)];
		job.shown = complete ? work.text : null;
		this.#keep(job);
		return rest.length + tailRest.length;
	}

	/** A converted step's HTML, sanitised (once). */
	#safe(work: Work & { kind: 'step' }): SafeStep {
		const { step } = work;
		work.safe ??= 'whole' in step ? { whole: sanitize(step.whole) } : { added: sanitize(step.added), tail: sanitize(step.tail) };
		return work.safe;
	}

	/** A finished entry's whole render is kept for the next time its text is shown. */
	#keep(job: RenderJob): void {
		if (job.live || !job.done || job.text === '') return;
		this.cache.set(job.text, job.tail === '' ? [...job.pieces] : [...job.pieces, job.tail]);
	}

	#busy(job: RenderJob): void {
		if (job.done) job.element.removeAttribute('aria-busy');
		else job.element.setAttribute('aria-busy', 'true');
	}

	#isIdle(): boolean {
		for (const job of this.#jobs) if (!job.done) return false;
		return true;
	}

	#settle(): void {
		if (this.#idle.length === 0 || !this.#isIdle()) return;
		for (const resolve of this.#idle.splice(0)) resolve();
	}
}

let queue: RenderQueue | null = null;

/** The page's render queue (made at first use). */
export function renders(): RenderQueue {
	queue ??= new RenderQueue();
	return queue;
}

/** Uses `next` as the page's render queue from now on (tests). */
export function useRenders(next: RenderQueue): void {
	queue = next;
}
