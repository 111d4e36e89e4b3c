import { fireEvent, render } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderMarkdown, renderMarkdownCached } from '$lib/markdown';
import MarkdownView from './MarkdownView.svelte';

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
	delete window.webkit;
});

/**
 * Animation frames that run only when the test says so, and a clock that
 * moves only by `tick` at each reading (none by default): what a frame
 * draws does not depend on how fast this machine converts.
 */
function manualFrames() {
	let queue: FrameRequestCallback[] = [];
	vi.stubGlobal('requestAnimationFrame', (fn: FrameRequestCallback) => queue.push(fn));
	vi.stubGlobal('cancelAnimationFrame', () => {});
	const clock = { now: 0, tick: 0 };
	vi.spyOn(performance, 'now').mockImplementation(() => (clock.now += clock.tick));
	return {
		clock,
		pending: () => queue.length,
		run() {
			const due = queue;
			queue = [];
			for (const fn of due) fn(0);
		}
	};
}

const ANSWER = [
	'Intro with $x^2$ and a [link](https://example.org).',
	'',
	'```js',
	'const a = 1;',
	'```',
	'',
	'| a | b |',
	'|---|---|',
	'| 1 | 2 |',
	'',
	'- one',
	'- two',
	'',
	'$$\\int_0^1 x\\,dx$$',
	'',
	'End <b>bold</b>'
].join('\n');

describe('MarkdownView', () => {
	it('renders an entry at once and an empty content as nothing', async () => {
		const view = render(MarkdownView, { content: ANSWER });
		const box = view.container.querySelector('.md-rendered')!;
		expect(box.innerHTML).toBe(renderMarkdown(ANSWER));
		await view.rerender({ content: '' });
		expect(box.innerHTML).toBe('');
	});

	it('draws the live answer once per frame and ends with the full render', async () => {
		const frames = manualFrames();
		const view = render(MarkdownView, { content: '', live: true });
		const box = view.container.querySelector('.md-rendered')!;
		let drawn = 0;
		for (let end = 1; end <= ANSWER.length; end += 5) {
			await view.rerender({ content: ANSWER.slice(0, end), live: true });
			expect(frames.pending()).toBeLessThanOrEqual(1);
			if (end % 3 === 0) {
				frames.run();
				drawn++;
				expect(box.innerHTML).toBe(renderMarkdown(ANSWER.slice(0, end)));
			}
		}
		await view.rerender({ content: ANSWER, live: true });
		frames.run();
		expect(drawn).toBeGreaterThan(10);
		expect(box.innerHTML).toBe(renderMarkdown(ANSWER));
		// Not an append: drawn whole again.
		await view.rerender({ content: 'other', live: true });
		frames.run();
		expect(box.innerHTML).toBe('<p>other</p>\n');
	});

	it('holds the live answer while text floods in and draws it from the first frame after', async () => {
		const frames = manualFrames();
		const long = Array.from({ length: 60 }, (_, i) => `Paragraph ${i} with $x_{${i}}$ and words.`).join('\n\n');
		const view = render(MarkdownView, { content: 'Intro', live: true });
		frames.run();
		const box = view.container.querySelector('.md-rendered')!;
		expect(box.innerHTML).toBe(renderMarkdown('Intro'));
		// Far more than a frame's worth arrives: that frame leaves the drawing as it was.
		await view.rerender({ content: 'Intro\n\n' + long, live: true });
		frames.run();
		expect(box.innerHTML).toBe(renderMarkdown('Intro'));
		expect(frames.pending()).toBe(1);
		// The flood is over: the next frame draws, and the frames after it go on until it is all drawn.
		frames.run();
		expect(box.innerHTML.length).toBeGreaterThan(renderMarkdown('Intro').length);
		while (frames.pending() > 0) frames.run();
		expect(box.innerHTML).toBe(renderMarkdown('Intro\n\n' + long));
	});

	it('draws a step that took long to convert in the next frame', async () => {
		const frames = manualFrames();
		const view = render(MarkdownView, { content: '# Head\n\npara', live: true });
		frames.run();
		const box = view.container.querySelector('.md-rendered')!;
		const before = box.innerHTML;
		expect(before).toBe(renderMarkdown('# Head\n\npara'));
		// Every reading of the clock now finds it 5 ms later: converting the
		// new text takes longer than the frame may spend on it.
		frames.clock.tick = 5;
		const grown = '# Head\n\npara one with $x^2$\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\ntail';
		await view.rerender({ content: grown, live: true });
		frames.run();
		expect(box.innerHTML).toBe(before);
		expect(frames.pending()).toBe(1);
		frames.clock.tick = 0;
		frames.run();
		expect(box.innerHTML).toBe(renderMarkdown(grown));
		expect(frames.pending()).toBe(0);

		// Text that arrives while a converted step waits for its frame is drawn after it.
		frames.clock.tick = 5;
		const more = grown + ' and more\n\n$$y^2$$\n\nend';
		await view.rerender({ content: more, live: true });
		frames.run();
		frames.clock.tick = 0;
		const most = more + ' of it';
		await view.rerender({ content: most, live: true });
		while (frames.pending() > 0) frames.run();
		expect(box.innerHTML).toBe(renderMarkdown(most));
	});

	it('keeps the elements of finished blocks while the tail grows', async () => {
		const frames = manualFrames();
		const view = render(MarkdownView, { content: '# Head\n\npara one\n\npara', live: true });
		frames.run();
		const box = view.container.querySelector('.md-rendered')!;
		const heading = box.querySelector('h1');
		await view.rerender({ content: '# Head\n\npara one\n\npara two\n\nthree', live: true });
		frames.run();
		expect(box.querySelector('h1')).toBe(heading);
		expect(box.innerHTML).toBe(renderMarkdown('# Head\n\npara one\n\npara two\n\nthree'));
	});

	it('draws right after the finished answer took a step of its renderer', async () => {
		const frames = manualFrames();
		const first = '# Head\n\npara one\n\npara';
		const view = render(MarkdownView, { content: first, live: true });
		frames.run();
		const whole = first + ' two\n\nthree\n\n- four\n\nfive';
		// The entry of the finished answer reuses the live renderer.
		expect(renderMarkdownCached(whole)).toBe(renderMarkdown(whole));
		await view.rerender({ content: whole, live: true });
		frames.run();
		expect(view.container.querySelector('.md-rendered')!.innerHTML).toBe(renderMarkdown(whole));
	});

	it('goes on over frames from the live renderer when the finished answer is far ahead of its draws', async () => {
		const frames = manualFrames();
		const long = Array.from({ length: 120 }, (_, i) => `Paragraph ${i} with $x_{${i}}$.\n\n| a | b |\n|---|---|\n| ${i} | 2 |`).join('\n\n');
		const live = render(MarkdownView, { content: long.slice(0, 50), live: true });
		frames.run();
		// The rest comes in before the next frame, and the answer ends.
		await live.rerender({ content: long, live: true });
		const entry = render(MarkdownView, { content: long });
		const box = entry.container.querySelector('.md-rendered')!;
		expect(box.innerHTML).toBe('');
		let drawn = 0;
		while (frames.pending() > 0) {
			frames.run();
			drawn++;
			expect(frames.pending()).toBeLessThanOrEqual(2);
		}
		expect(drawn).toBeGreaterThan(1);
		expect(box.innerHTML === renderMarkdown(long)).toBe(true);
		// Kept: the entry drawn again takes it at once.
		const again = render(MarkdownView, { content: long });
		expect(again.container.querySelector('.md-rendered')!.innerHTML === renderMarkdown(long)).toBe(true);
	});

	it('opens links through the shell and does not navigate', async () => {
		const posted: string[] = [];
		window.webkit = { messageHandlers: { ipc: { postMessage: async (m: string) => (posted.push(m), '{"ok":null}') } } };
		const view = render(MarkdownView, { content: 'see [**the site**](https://example.org/a?b=1) or <a>none</a>' });
		const strong = view.container.querySelector('a strong')!;
		const click = new MouseEvent('click', { bubbles: true, cancelable: true });
		strong.dispatchEvent(click);
		expect(click.defaultPrevented).toBe(true);
		expect(posted.map((p) => JSON.parse(p))).toEqual([{ cmd: 'opener:open_url', args: { url: 'https://example.org/a?b=1' } }]);
		const bare = new MouseEvent('click', { bubbles: true, cancelable: true });
		view.container.querySelectorAll('a')[1].dispatchEvent(bare);
		expect(bare.defaultPrevented).toBe(false);
		await fireEvent.click(view.container.querySelector('p')!);
		expect(posted).toHaveLength(1);
	});

	it('opens links in a new window outside the shell', () => {
		const opened = vi.fn();
		vi.stubGlobal('open', opened);
		const view = render(MarkdownView, { content: '<https://example.org>' });
		const click = new MouseEvent('click', { bubbles: true, cancelable: true });
		view.container.querySelector('a')!.dispatchEvent(click);
		expect(click.defaultPrevented).toBe(true);
		expect(opened).toHaveBeenCalledWith('https://example.org/', '_blank', 'noopener,noreferrer');
	});
});
