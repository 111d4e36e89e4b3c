import DOMPurify, { type Config } from 'dompurify';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FRAME_HTML_LIMIT, RenderCache, RenderQueue, WORKER_FAILED, type ConversionWorker } from './markdown';
import { renderMarkdown } from './testing/whole-render';
import { ConversionService, type ConvertReply, type ConvertRequest } from './markdown-service';
import { inProcessWorker, type InProcessWorker } from './testing/markdown-worker';

afterEach(() => {
	document.body.replaceChildren();
});

/** A queue over an in-process worker, with a console that records what it is told. */
function queue(start: () => ConversionWorker = inProcessWorker) {
	const errors: unknown[][] = [];
	const renders = new RenderQueue(start, new RenderCache(1_000_000), { error: (...data: unknown[]) => errors.push(data) });
	return { renders, errors };
}

/** A view's element, in the document in order. */
function element(): HTMLElement {
	const div = document.createElement('div');
	document.body.append(div);
	return div;
}

// Blocks with formulas and tables: many kilobytes of HTML.
const LONG = Array.from({ length: 80 }, (_, i) => `Paragraph ${i} with $x_{${i}}^2$ and **words**.\n\n| a | b |\n|---|---|\n| $\\sqrt{${i}}$ | ${i} |`).join('\n\n');

describe('the render queue', () => {
	it('inserts a long render a few kilobytes per turn and ends with the full render', async () => {
		const { renders } = queue();
		const view = element();
		const sizes: number[] = [];
		renders.observe({ before() {}, after: () => sizes.push(view.innerHTML.length) });
		renders.add(view).update(LONG, false);
		await renders.whenIdle();
		expect(view.innerHTML === renderMarkdown(LONG)).toBe(true);
		expect(sizes.length).toBeGreaterThan(5);
		// Each turn adds at most the limit, and one block past it.
		const largestBlock = Math.max(...LONG.split('\n\n').map((block) => renderMarkdown(block).length));
		const added = sizes.map((size, i) => size - (sizes[i - 1] ?? 0));
		for (const size of added) expect(size).toBeLessThanOrEqual(FRAME_HTML_LIMIT + largestBlock);
		expect(view.hasAttribute('aria-busy')).toBe(false);
	});

	it('keeps a live block drawn unfinished in place once it is finished as drawn, and adds the next one after it', async () => {
		const { renders } = queue();
		const view = element();
		const job = renders.add(view);
		job.update('First paragraph with $x^2$.', true);
		await renders.whenIdle();
		const first = view.firstElementChild;
		expect(first?.outerHTML).toBe(renderMarkdown('First paragraph with $x^2$.').trim());
		job.update('First paragraph with $x^2$.\n\n| a | b |\n|---|---|\n| 1 |', true);
		await renders.whenIdle();
		job.update('First paragraph with $x^2$.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nLast.', true);
		await renders.whenIdle();
		expect(view.firstElementChild).toBe(first);
		expect(view.innerHTML).toBe(renderMarkdown('First paragraph with $x^2$.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nLast.'));
		const last = view.lastElementChild;
		// A block that grew before it was finished is drawn again.
		job.update('First paragraph with $x^2$.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nLast. Longer now.\n\nAnd more', true);
		await renders.whenIdle();
		expect(view.innerHTML).toBe(renderMarkdown('First paragraph with $x^2$.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nLast. Longer now.\n\nAnd more'));
		expect(view.firstElementChild).toBe(first);
		expect(last?.isConnected).toBe(false);
	});

	it('lays its warm-up sample out once, in the host it is given, and leaves the host empty', async () => {
		const { renders } = queue();
		const host = element();
		let laidOut: Element[] = [];
		new MutationObserver((records) => {
			for (const record of records) for (const node of record.addedNodes) if (node instanceof Element) laidOut.push(node);
		}).observe(host, { childList: true });
		await renders.warm(host);
		expect(laidOut.some((node) => node.querySelector('math') !== null)).toBe(true);
		expect(host.childNodes).toHaveLength(0);
		expect(document.body.children).toHaveLength(1);
		laidOut = [];
		await renders.warm(host);
		await new Promise((resolve) => setTimeout(resolve, 50));
		expect(laidOut).toEqual([]);
	});

	it('says the warm-up is over when no worker can bring the sample', async () => {
		const { renders, errors } = queue(() => {
			throw new Error('no workers here');
		});
		await renders.warm(element());
		expect(errors).toHaveLength(1);
		// Asked again (a layout shown anew), it is over at once as well.
		await renders.warm(element());
		expect(errors).toHaveLength(1);
	});

	it('draws a piece whose sanitising took the turn in the next turn, never in the same one', async () => {
		// A slow page: the clock moves 4 ms each time it is read, so any
		// sanitising takes more than a turn's budget.
		let now = 0;
		vi.spyOn(performance, 'now').mockImplementation(() => (now += 4));
		const events: string[] = [];
		const original = DOMPurify.sanitize.bind(DOMPurify);
		vi.spyOn(DOMPurify, 'sanitize').mockImplementation(((html: string, config: Config) => {
			events.push('sanitize');
			return original(html, config);
		}) as typeof DOMPurify.sanitize);
		const { renders } = queue();
		const view = element();
		renders.observe({ before: () => events.push('turn'), after: () => events.push('drawn') });
		renders.add(view).update(LONG, false);
		await renders.whenIdle();
		vi.restoreAllMocks();
		expect(view.innerHTML === renderMarkdown(LONG)).toBe(true);
		const turns = events.join(' ').split('turn').map((turn) => turn.trim());
		expect(turns.filter((turn) => turn.includes('sanitize')).length).toBeGreaterThan(3);
		for (const turn of turns) expect(turn).not.toMatch(/sanitize.*drawn/);
	});

	it('draws the newest view first', async () => {
		const { renders } = queue();
		const texts = ['older **one**', 'middle *two*', 'newest `three`'];
		const views = texts.map(() => element());
		const order: number[] = [];
		renders.observe({ before() {}, after: (elements) => elements.forEach((e) => order.includes(views.indexOf(e as HTMLDivElement)) || order.push(views.indexOf(e as HTMLDivElement))) });
		views.forEach((view, i) => renders.add(view).update(texts[i], false));
		await renders.whenIdle();
		expect(order).toEqual([2, 1, 0]);
		expect(views.map((v) => v.innerHTML)).toEqual(texts.map(renderMarkdown));
	});

	it('draws a text shown again from memory, without converting it again', async () => {
		const worker = inProcessWorker();
		const { renders } = queue(() => worker);
		const first = renders.add(element());
		first.update(LONG, false);
		await renders.whenIdle();
		first.drop();
		const asked = worker.requests.length;
		const again = element();
		renders.add(again).update(LONG, false);
		await renders.whenIdle();
		expect(worker.requests).toHaveLength(asked);
		expect(again.innerHTML === renderMarkdown(LONG)).toBe(true);
	});

	it('never draws an answer that comes after its view is gone or shows another text', async () => {
		const { renders } = queue();
		const gone = element();
		const job = renders.add(gone);
		job.update('# first conversation', false);
		// The user switches before the worker has answered.
		job.drop();
		const changed = element();
		const other = renders.add(changed);
		other.update(LONG, false);
		other.update('the **other** text', false);
		await renders.whenIdle();
		await new Promise((resolve) => setTimeout(resolve, 20));
		expect(gone.innerHTML).toBe('');
		expect(changed.innerHTML).toBe(renderMarkdown('the **other** text'));
	});

	it.each([
		['a paragraph of 2,000 inline formulas', Array.from({ length: 2_000 }, (_, i) => `$x_{${i}}^2$`).join(' ')],
		['a 1,000-row table', '| a | b |\n|---|---|\n' + Array.from({ length: 1_000 }, (_, i) => `| ${i} | $y_{${i}}$ |`).join('\n')],
		['a 100 KB code block', '```\n' + 'let x = "$a$ | b";\n'.repeat(5_000) + '```'],
		['unclosed fences and formulas', 'text $x^2 and $$\\frac{1}{\n\n```js\nconst a = 1;\n\n| a |\n|---'],
		['a formula KaTeX refuses', 'see $$\\frac{1}{$$ and $$\\begin{nope}x\\end{nope}$$ then $\\\\sqrt{$ end']
	])('draws %s whole', async (_, text) => {
		const { renders } = queue();
		const view = element();
		renders.add(view).update(text, false);
		await renders.whenIdle();
		expect(view.innerHTML === renderMarkdown(text)).toBe(true);
	}, 60_000);

	it.each([
		[
			'cannot start',
			() => {
				throw new ReferenceError('Worker is not defined');
			},
			'ReferenceError: Worker is not defined'
		],
		[
			'dies mid-way',
			() => {
				const worker: InProcessWorker = inProcessWorker();
				// It answers a little, then stops.
				const answer = worker.postMessage.bind(worker);
				let asked = 0;
				worker.postMessage = (request) => {
					answer(request);
					if (++asked === 2) setTimeout(() => worker.die('out of memory'), 0);
				};
				return worker;
			},
			'out of memory'
		]
	])('converts on the page, saying why once, when the worker %s', async (_, start, why) => {
		const { renders, errors } = queue(start as () => ConversionWorker);
		const views = [LONG, 'short *one*', LONG + '\n\nmore'].map((text) => {
			const view = element();
			renders.add(view).update(text, false);
			return [view, text] as const;
		});
		await renders.whenIdle();
		for (const [view, text] of views) expect(view.innerHTML === renderMarkdown(text)).toBe(true);
		expect(errors).toEqual([[WORKER_FAILED, why]]);
	});
});

describe('an idle worker', () => {
	/** A queue whose worker stops after `idleMs` unused; answers every worker it started. */
	function idleQueue(idleMs: number, start: () => InProcessWorker = inProcessWorker) {
		const workers: InProcessWorker[] = [];
		const renders = new RenderQueue(
			() => {
				workers.push(start());
				return workers[workers.length - 1];
			},
			new RenderCache(1_000_000),
			{ error() {} },
			idleMs
		);
		return { renders, workers };
	}

	it('is stopped, and the next text starts another, warmed again, that draws it', async () => {
		const { renders, workers } = idleQueue(30);
		renders.warm();
		const view = element();
		const job = renders.add(view);
		job.update('first **text**', false);
		await renders.whenIdle();
		await vi.waitFor(() => expect(workers[0].terminated).toBe(true));
		expect(renders.workerRunning).toBe(false);

		job.update('second *text* with $x^2$', false);
		await renders.whenIdle();
		expect(view.innerHTML).toBe(renderMarkdown('second *text* with $x^2$'));
		expect(workers).toHaveLength(2);
		const asked = workers[1].requests.filter((r) => r.kind === 'render');
		expect(asked.some((r) => r.kind === 'render' && r.warm)).toBe(true);
		expect(asked.some((r) => r.kind === 'render' && r.text === 'second *text* with $x^2$')).toBe(true);
	});

	it('is not stopped while a conversion it was asked for has not come back', async () => {
		// A worker that takes requests in only when released.
		let release = () => {};
		const held = (): InProcessWorker => {
			const inner = inProcessWorker();
			const waiting: ConvertRequest[] = [];
			const worker: InProcessWorker = {
				...inner,
				postMessage: (request) => waiting.push(request),
				terminate() {
					inner.terminate();
					worker.terminated = true;
				}
			};
			inner.onmessage = (event) => worker.onmessage?.(event);
			release = () => waiting.splice(0).forEach((r) => inner.postMessage(r));
			return worker;
		};
		const { renders, workers } = idleQueue(20, held);
		const view = element();
		renders.add(view).update('held *text*', false);
		// Several idle periods pass with the conversion still out.
		await new Promise((resolve) => setTimeout(resolve, 100));
		expect(workers[0].terminated).toBe(false);
		expect(view.innerHTML).toBe('');
		release();
		await renders.whenIdle();
		expect(view.innerHTML).toBe(renderMarkdown('held *text*'));
		expect(workers).toHaveLength(1);
		await vi.waitFor(() => expect(workers[0].terminated).toBe(true));
	});
});

describe('the render cache', () => {
	it('keeps renders up to its size, dropping the least recently used', () => {
		const cache = new RenderCache(100);
		cache.set('a', ['x'.repeat(29)]);
		cache.set('b', ['y'.repeat(29)]);
		cache.set('c', ['z'.repeat(29)]);
		expect(cache.size).toBe(90);
		// Used again: the newest.
		expect(cache.get('a')).toEqual(['x'.repeat(29)]);
		cache.set('d', ['w'.repeat(29)]);
		expect(cache.size).toBeLessThanOrEqual(100);
		expect(cache.get('b')).toBeUndefined();
		expect(cache.get('a')).toBeDefined();
		expect(cache.get('d')).toBeDefined();
		// One render larger than the whole cache is not kept, and drops nothing.
		cache.set('e', ['v'.repeat(200)]);
		expect(cache.get('e')).toBeUndefined();
		expect(cache.get('d')).toBeDefined();
	});
});

describe('the conversion worker', () => {
	it('converts the live answer first, then the views in the order asked, and warms up last', () => {
		const replies: ConvertReply[] = [];
		const turns: (() => void)[] = [];
		const service = new ConversionService((reply) => replies.push(reply), (fn) => turns.push(fn));
		service.receive({ kind: 'render', id: -1, text: 'warm *up*', live: false, warm: true });
		service.receive({ kind: 'render', id: 1, text: 'older', live: false });
		service.receive({ kind: 'render', id: 2, text: 'newer', live: false });
		service.receive({ kind: 'render', id: 3, text: 'growing', live: true });
		service.receive({ kind: 'drop', id: 2 });
		while (turns.length > 0) (turns.shift() as () => void)();
		expect(replies.map((r) => r.id)).toEqual([3, 1, -1]);
		expect(replies.every((r) => r.kind === 'step' && r.complete)).toBe(true);
	});
});
