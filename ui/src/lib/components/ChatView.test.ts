import { render } from '@testing-library/svelte';
import { flushSync, tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatMessage } from '$lib/app.svelte';
import { convertStart, mapAddress, type ChatViewProps } from '$lib/chat-view';
import { renders } from '$lib/markdown';
import { renderMarkdown } from '$lib/testing/whole-render';
import { AppPage } from '$lib/app.svelte';
import { FakeNative } from '$lib/testing/fakes';
import ChatView from './ChatView.svelte';
import MainLayout from './MainLayout.svelte';

function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

type Shown = ChatViewProps;

const idle: Shown = {
	messages: [],
	loading: false,
	hasApiKey: true,
	streamResponse: '',
	streamUserImage: null,
	streamThinking: '',
	streamToolCalls: []
};

function show(props: Partial<Shown>) {
	const view = render(ChatView, { ...idle, ...props });
	const chat = view.container.querySelector('.chat')!;
	return { view, chat };
}

/** Each child as [its classes, its text]. */
function outline(el: Element): [string, string][] {
	return [...el.children].map((c) => [classes(c).join(' ') || c.tagName, (c.textContent ?? '').trim().replace(/\s*\n\s*(?=\S)/g, c.classList.contains('thinking-block') ? ' ' : '\n')]);
}

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

beforeEach(() => {
	vi.stubGlobal('requestAnimationFrame', (fn: FrameRequestCallback) => setTimeout(() => fn(0), 0));
	vi.stubGlobal('cancelAnimationFrame', (id: number) => clearTimeout(id));
});

afterEach(() => {
	vi.unstubAllGlobals();
});

describe('ChatView', () => {
	it('shows the signed-out hint above the two hints while the list is empty', () => {
		const { chat } = show({ hasApiKey: false });
		const empty = chat.querySelector('.empty-state')!;
		expect(outline(empty)).toEqual([
			['hint', 'Not signed in — click ⚙ to create an account.'],
			['P', 'Send a message to get started.'],
			['hint', 'Paste or attach images for vision support.']
		]);
		expect(empty.firstElementChild!.getAttribute('style')).toBe('color: #ff6b6b; margin-bottom: 8px;');
	});

	it('shows only the two hints when signed in', () => {
		const { chat } = show({});
		expect(outline(chat.querySelector('.empty-state')!).map(([, text]) => text)).toEqual([
			'Send a message to get started.',
			'Paste or attach images for vision support.'
		]);
	});

	it('shows stored entries with their images, map frames and thinking', async () => {
		const { chat } = show({
			messages: [
				{ role: 'user', content: 'line one\n<b>line two</b>', images: [PNG, 'zelka-map://route?from_lat=1&x=y?z'] },
				{ role: 'agent', content: '**bold** answer', images: [PNG, 'zelka-map://place?lat=2'], thinking: 'pondering' }
			]
		});
		expect(chat.querySelector('.empty-state')).toBeNull();
		const [user, agent] = [...chat.querySelectorAll('.message')];
		expect(classes(user)).toEqual(['message', 'user']);
		expect(outline(user)).toEqual([
			['message-meta', 'user'],
			['message-images user-images', ''],
			['message-content', 'line one\n<b>line two</b>']
		]);
		const userImages = [...user.querySelectorAll('img')];
		expect(userImages.map((i) => [classes(i), i.alt, i.getAttribute('src')])).toEqual([[['inline-image'], 'Attached image', PNG]]);
		expect(user.querySelector('.message-content b')).toBeNull();

		expect(classes(agent)).toEqual(['message', 'agent']);
		const content = agent.querySelector('.message-content')!;
		expect([...content.children].map((c) => classes(c).join(' ') || c.tagName)).toEqual([
			'thinking-block',
			'md-rendered',
			'message-images'
		]);
		const thinking = content.querySelector('details.thinking-block') as HTMLDetailsElement;
		expect(thinking.open).toBe(false);
		expect(thinking.querySelector('summary')!.textContent).toBe('thinking');
		expect(thinking.querySelector('.thinking-content')!.textContent).toBe('pondering');
		await vi.waitFor(() => expect(content.querySelector('.md-rendered strong')!.textContent).toBe('bold'));
		const [image, frame] = [...content.querySelector('.message-images')!.children];
		expect([classes(image), image.getAttribute('alt'), image.getAttribute('src')]).toEqual([['tool-image'], 'Image result', PNG]);
		expect(frame.tagName).toBe('IFRAME');
		expect(classes(frame)).toEqual(['map-embed']);
		expect(['src', 'frameborder', 'scrolling', 'allowfullscreen'].map((a) => frame.getAttribute(a))).toEqual([
			'/map-viewer.html?lat=2',
			'0',
			'no',
			''
		]);
	});

	it.each([
		['zelka-map://route?from_lat=1&x=y?z', '/map-viewer.html?from_lat=1&x=y?z'],
		['zelka-map://place', '/map-viewer.html'],
		['zelka-map://?', '/map-viewer.html?']
	])('maps %s to %s', (link, address) => {
		expect(mapAddress(link)).toBe(address);
	});

	it('shows "thinking..." until something arrives, then thinking, tool calls and answer', async () => {
		const { view, chat } = show({ loading: true, messages: [{ role: 'user', content: 'q' }], streamUserImage: PNG });
		const live = () => chat.querySelector('.streaming-active')!;
		const exchangeImage = chat.querySelectorAll('.message.user')[1];
		expect(exchangeImage.querySelector('img.inline-image')!.getAttribute('src')).toBe(PNG);
		expect(classes(live())).toEqual(['message', 'agent', 'streaming-active']);
		expect(outline(live())).toEqual([
			['message-meta', 'agent'],
			['message-content', 'thinking...']
		]);
		expect(live().querySelector('.typing')).not.toBeNull();

		await view.rerender({ ...idle, loading: true, streamThinking: 'hmm' });
		expect(outline(live())).toEqual([
			['message-meta', 'agent'],
			['thinking-block', 'thinking hmm']
		]);

		await view.rerender({
			...idle,
			loading: true,
			streamThinking: 'hmm',
			streamToolCalls: [
				{ name: 'search', arguments: '{"q":1}' },
				{ name: 'map', arguments: '' }
			],
			streamResponse: 'Hi *there*'
		});
		// Drawn in a frame or two.
		await vi.waitFor(() => expect(live().querySelector('.md-rendered')!.innerHTML).not.toBe(''));
		expect(outline(live()).map(([c]) => c)).toEqual(['message-meta', 'thinking-block', 'tool-call-block', 'tool-call-block', 'message-content']);
		const calls = [...live().querySelectorAll('.tool-call-block')];
		expect(outline(calls[0])).toEqual([
			['tool-name', '🔧 search'],
			['tool-args', '{"q":1}']
		]);
		expect(outline(calls[1])).toEqual([['tool-name', '🔧 map']]);
		expect(live().querySelector('.md-rendered')!.innerHTML).toBe('<p>Hi <em>there</em></p>\n');

		await view.rerender({ ...idle, loading: false, messages: [{ role: 'user', content: 'q' }] });
		expect(chat.querySelector('.streaming-active')).toBeNull();
	});

	it('scrolls to the bottom when the list changes but not while the answer grows', async () => {
		// Through the layout, with the page's own state, as the window has it.
		const page = new AppPage(new FakeNative().deps());
		const view = render(MainLayout, { page });
		const chat = view.container.querySelector('.chat')!;
		let height = 1000;
		Object.defineProperty(chat, 'scrollHeight', { get: () => height });
		const changes: [string, () => void][] = [
			['a conversation opened', () => (page.conversations.messages = [{ role: 'user', content: 'a' }])],
			['an entry appended', () => page.conversations.messages.push({ role: 'agent', content: 'b' })]
		];
		for (const [what, change] of changes) {
			chat.scrollTop = 0;
			height += 100;
			change();
			flushSync();
			expect(chat.scrollTop, what).toBe(height);
		}
		await vi.waitFor(() => expect(chat.querySelector('[aria-busy]')).toBeNull());
		// The user scrolls away from the bottom.
		Object.defineProperty(chat, 'clientHeight', { get: () => 300 });
		chat.scrollTop = 10;
		chat.dispatchEvent(new Event('scroll'));
		height += 1000;
		page.exchange.loading = true;
		page.exchange.streamResponse = 'growing';
		flushSync();
		page.exchange.streamResponse = 'growing more';
		await vi.waitFor(() => expect(chat.querySelector('.streaming-active .md-rendered')!.innerHTML).toBe('<p>growing more</p>\n'));
		expect(chat.scrollTop).toBe(10);
	});

	it("lets the finished answer's entry take over the live answer's element", async () => {
		const page = new AppPage(new FakeNative().deps());
		const view = render(MainLayout, { page });
		const chat = view.container.querySelector('.chat')!;
		page.exchange.loading = true;
		page.conversations.messages.push({ role: 'user', content: 'question' });
		page.exchange.streamResponse = '# Answer\n\nwith **bold** text';
		flushSync();
		await vi.waitFor(() => expect(chat.querySelector('.streaming-active .md-rendered strong')).not.toBeNull());
		const live = chat.querySelector('.streaming-active')!;
		const heading = live.querySelector('h1');
		// The exchange appends the answer, then ends.
		page.conversations.messages.push({ role: 'agent', content: page.exchange.streamResponse });
		flushSync();
		page.exchange.streamResponse = '';
		page.exchange.loading = false;
		flushSync();
		const entries = chat.querySelectorAll('.message');
		expect(entries).toHaveLength(2);
		expect(entries[1]).toBe(live);
		expect(classes(live)).toEqual(['message', 'agent']);
		expect(live.querySelector('h1')).toBe(heading);
		await vi.waitFor(() => expect(chat.querySelector('[aria-busy]')).toBeNull());
		expect(live.querySelector('.md-rendered')!.innerHTML).toBe(renderMarkdown('# Answer\n\nwith **bold** text'));
	});

	it.each([
		['no entries', [], 0],
		['fewer than twelve short ones: all', [100, 100, 100], 0],
		['many short ones: the newest twelve', Array(40).fill(100), 28],
		['long answers: up to the one that brings them past 6,000 characters', Array(40).fill(5_000), 37],
		['one answer longer than that: that one alone', [100, 100, 50_000], 2]
	])('converts at once %s', (_, sizes: number[], start) => {
		// User and agent by turns, ending with an agent entry.
		const messages: ChatMessage[] = sizes.map((size, i) => ({
			role: (sizes.length - i) % 2 === 1 ? 'agent' : 'user',
			content: 'x'.repeat(size)
		}));
		expect(convertStart(messages)).toBe(start);
	});

	it('draws the newest entries of a long conversation first and the older ones after, keeping the view in place', async () => {
		const messages: ChatMessage[] = Array.from({ length: 40 }, (_, i) => ({
			role: i % 2 ? 'agent' : 'user',
			content: `**message ${i}**`
		}));
		const { chat } = show({ messages });
		const entries = () => [...chat.querySelectorAll('.message-content')].map((m) => m.textContent!.trim());
		// The page grows by 100 pixels with each entry drawn.
		const height = () => 1000 + 100 * entries().length;
		Object.defineProperty(chat, 'scrollHeight', { get: height });
		// The order in which the answers are first drawn: the newest first.
		const order: string[] = [];
		renders().observe({
			before() {},
			after(elements) {
				for (const element of elements) {
					const text = (element.textContent ?? '').trim();
					if (text !== '' && !order.includes(text)) order.push(text);
				}
			}
		});
		await vi.waitFor(() => expect(order.length).toBeGreaterThanOrEqual(6));
		expect(order.slice(0, 6).sort()).toEqual([29, 31, 33, 35, 37, 39].map((i) => `message ${i}`).sort());
		// The user scrolls up a little, away from the bottom.
		Object.defineProperty(chat, 'clientHeight', { get: () => 200 });
		chat.scrollTop = height() - 300;
		chat.dispatchEvent(new Event('scroll'));
		await vi.waitFor(() => expect(chat.querySelectorAll('.md-rendered strong')).toHaveLength(20));
		await renders().whenIdle();
		await tick();
		expect(height() - chat.scrollTop).toBe(300);
		expect(entries()).toEqual(messages.map((m, i) => (m.role === 'agent' ? `message ${i}` : m.content)));
		expect(chat.querySelector('.md-rendered')!.innerHTML).toBe('<p><strong>message 1</strong></p>\n');
	});

	it('keeps the drawn entries when older ones are added above them', async () => {
		const long: ChatMessage[] = Array.from({ length: 40 }, (_, i) => ({ role: i % 2 ? 'agent' : 'user', content: `long ${i}` }));
		const { chat } = show({ messages: long });
		const newest = chat.querySelector('.message:last-child .md-rendered')!;
		await vi.waitFor(() => expect(chat.querySelectorAll('.message')).toHaveLength(40));
		expect(chat.querySelector('.message:last-child .md-rendered')).toBe(newest);
	});

	it('adds no older entries of a conversation left before they were drawn', async () => {
		const long: ChatMessage[] = Array.from({ length: 40 }, (_, i) => ({ role: i % 2 ? 'agent' : 'user', content: `long ${i}` }));
		const { view, chat } = show({ messages: long });
		expect(chat.querySelectorAll('.message')).toHaveLength(12);
		const short: ChatMessage[] = [
			{ role: 'user', content: 'short 0' },
			{ role: 'agent', content: 'short 1' }
		];
		await view.rerender({ ...idle, messages: short });
		await renders().whenIdle();
		await tick();
		expect([...chat.querySelectorAll('.message-content')].map((m) => m.textContent!.trim())).toEqual(['short 0', 'short 1']);
	});
});
