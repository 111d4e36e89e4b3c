import { fireEvent, render } from '@testing-library/svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { renderMarkdown } from '$lib/testing/whole-render';
import MarkdownView from './MarkdownView.svelte';

afterEach(() => {
	vi.unstubAllGlobals();
	vi.restoreAllMocks();
	delete window.webkit;
});

/** The view's box once its render is whole (the queue marks it busy until then). */
async function drawn(view: { container: Element }): Promise<Element> {
	const box = view.container.querySelector('.md-rendered')!;
	await vi.waitFor(() => {
		expect(box.getAttribute('aria-busy')).toBeNull();
	});
	return box;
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

const PLAIN = ANSWER.replace('End <b>bold</b>', 'End **bold**');

describe('MarkdownView', () => {
	it('renders an entry and an empty content as nothing', async () => {
		const view = render(MarkdownView, { content: ANSWER });
		const box = view.container.querySelector('.md-rendered')!;
		expect(box.getAttribute('aria-busy')).toBe('true');
		await drawn(view);
		expect(box.innerHTML).toBe(renderMarkdown(ANSWER));
		await view.rerender({ content: '' });
		await vi.waitFor(() => expect(box.innerHTML).toBe(''));
	});

	it('draws the live answer as it grows, keeping finished blocks, and ends with the full render', async () => {
		// Raw HTML would make every render whole.
		const ANSWER = PLAIN;
		const view = render(MarkdownView, { content: ANSWER.slice(0, 12), live: true });
		const box = await drawn(view);
		// The first paragraph, once two blocks follow it, is finished.
		let first: Node | null = null;
		for (let end = 40; end < ANSWER.length; end += 40) {
			await view.rerender({ content: ANSWER.slice(0, end), live: true });
			if (end % 120 === 0) {
				await drawn(view);
				expect(box.innerHTML).toBe(renderMarkdown(ANSWER.slice(0, end)));
				first ??= box.firstChild;
			}
		}
		await view.rerender({ content: ANSWER, live: true });
		await drawn(view);
		expect(box.innerHTML).toBe(renderMarkdown(ANSWER));
		expect(box.firstChild).toBe(first);
		// Not an append: drawn whole again.
		await view.rerender({ content: 'other', live: true });
		await drawn(view);
		expect(box.innerHTML).toBe('<p>other</p>\n');
	});

	it("keeps the live answer's elements when the finished entry takes the view over", async () => {
		const view = render(MarkdownView, { content: ANSWER, live: true });
		const box = await drawn(view);
		const nodes = [...box.childNodes];
		await view.rerender({ content: ANSWER, live: false });
		await drawn(view);
		expect([...box.childNodes]).toEqual(nodes);
		expect(nodes.every((node, i) => box.childNodes[i] === node)).toBe(true);
		// Kept: the same text shown again is not converted again.
		const again = render(MarkdownView, { content: ANSWER });
		expect((await drawn(again)).innerHTML).toBe(renderMarkdown(ANSWER));
	});

	it('opens links through the shell and does not navigate', async () => {
		const posted: string[] = [];
		window.webkit = { messageHandlers: { ipc: { postMessage: async (m: string) => (posted.push(m), '{"ok":null}') } } };
		const view = render(MarkdownView, { content: 'see [**the site**](https://example.org/a?b=1) or <a>none</a>' });
		await drawn(view);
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

	it('opens links in a new window outside the shell', async () => {
		const opened = vi.fn();
		vi.stubGlobal('open', opened);
		const view = render(MarkdownView, { content: '<https://example.org>' });
		await drawn(view);
		const click = new MouseEvent('click', { bubbles: true, cancelable: true });
		view.container.querySelector('a')!.dispatchEvent(click);
		expect(click.defaultPrevented).toBe(true);
		expect(opened).toHaveBeenCalledWith('https://example.org/', '_blank', 'noopener,noreferrer');
	});
});
