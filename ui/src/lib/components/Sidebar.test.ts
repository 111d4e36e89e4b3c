import { fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import type { ConversationRow } from '$lib/commands';
import Sidebar from './Sidebar.svelte';

function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

const NOW = Date.parse('2025-03-12T12:00:00Z');
const MIN = 60_000;
const at = (minutesAgo: number) => new Date(NOW - minutesAgo * MIN).toISOString();

function row(id: string, title: string, updatedMinutesAgo: number | null, createdMinutesAgo = 60 * 24 * 30): ConversationRow {
	return {
		id,
		title,
		createdAt: at(createdMinutesAgo),
		updatedAt: updatedMinutesAgo === null ? '' : at(updatedMinutesAgo)
	};
}

type Call = [string, ...unknown[]];

function show(props: {
	conversations: ConversationRow[];
	activeConversationId?: string | null;
	renamingId?: string | null;
	renameValue?: string;
	sidebarOpen?: boolean;
}) {
	const calls: Call[] = [];
	const record =
		(name: string) =>
		(...args: unknown[]) =>
			void calls.push([name, ...args]);
	const view = render(Sidebar, {
		activeConversationId: null,
		...props,
		now: () => NOW,
		onNewChat: record('onNewChat'),
		onSwitch: record('onSwitch'),
		onContext: (event: MouseEvent, id: string) => void calls.push(['onContext', event.type, id]),
		onRename: record('onRename'),
		onDelete: record('onDelete'),
		onRenameSave: record('onRenameSave'),
		onRenameCancel: record('onRenameCancel'),
		onLogout: record('onLogout')
	});
	const q = (sel: string) => view.container.querySelector(sel);
	const rows = () => [...view.container.querySelectorAll('.conv-item')] as HTMLElement[];
	return { view, q, rows, calls };
}

// Every row that is not being edited carries the same two actions.
const ACTIONS = [
	[['conv-action-btn'], 'Rename', '✎'],
	[['conv-action-btn', 'conv-action-delete'], 'Delete', '✕']
];

const three = [row('a', 'First', 0.5), row('b', '', 90), row('c', 'Third', null, 3 * 24 * 60)];

describe('Sidebar', () => {
	it('holds the new-chat button, the list and the footer, in that order', () => {
		const { view, q } = show({ conversations: three });
		const aside = view.container.firstElementChild!;
		expect([aside.tagName, classes(aside)]).toEqual(['ASIDE', ['sidebar', 'open']]);
		const inner = aside.firstElementChild!;
		expect(classes(inner)).toEqual(['sidebar-inner']);
		expect([...inner.children].map((c) => classes(c))).toEqual([['new-chat-btn'], ['conv-list'], ['sidebar-footer']]);
		expect([...q('.new-chat-btn')!.children].map((c) => [classes(c), c.textContent])).toEqual([
			[['new-chat-icon'], '+'],
			[['new-chat-label'], 'New Chat']
		]);
		expect([...q('.sidebar-footer')!.children].map((c) => [c.tagName, classes(c), c.textContent])).toEqual([
			['BUTTON', ['logout-btn'], 'Logout']
		]);
	});

	it('shows the rows in the given order with title or "Untitled" and their age', () => {
		const { rows } = show({ conversations: three, activeConversationId: 'b' });
		expect(
			rows().map((r) => ({
				classes: classes(r),
				role: r.getAttribute('role'),
				tabindex: r.getAttribute('tabindex'),
				content: [...r.querySelector('.conv-item-content')!.children].map((c) => [classes(c), c.textContent]),
				actions: [...r.querySelectorAll('.conv-actions > button')].map((b) => [
					classes(b),
					b.getAttribute('title'),
					b.textContent
				])
			}))
		).toEqual([
			{
				classes: ['conv-item'],
				role: 'button',
				tabindex: '0',
				content: [
					[['conv-title'], 'First'],
					[['conv-time'], 'just now']
				],
				actions: ACTIONS
			},
			{
				classes: ['conv-item', 'active'],
				role: 'button',
				tabindex: '0',
				content: [
					[['conv-title'], 'Untitled'],
					[['conv-time'], '1h ago']
				],
				actions: ACTIONS
			},
			{
				// No "updatedAt": the age counts from the creation.
				classes: ['conv-item'],
				role: 'button',
				tabindex: '0',
				content: [
					[['conv-title'], 'Third'],
					[['conv-time'], '3d ago']
				],
				actions: ACTIONS
			}
		]);
	});

	it('an empty list shows only "No conversations yet"', () => {
		const { q, rows } = show({ conversations: [] });
		expect(rows()).toEqual([]);
		expect([...q('.conv-list')!.children].map((c) => [classes(c), c.textContent])).toEqual([
			[['conv-empty'], 'No conversations yet']
		]);
		const { q: q2 } = show({ conversations: three });
		expect(q2('.conv-empty')).toBeNull();
	});

	const hostileTitles = [
		'<img src=x onerror="window.__owned=1">',
		'<b>bold</b> &amp; <script>alert(1)</script>',
		'x'.repeat(2000),
		'مرحبا بالعالم',
		'𝔘𝔫𝔦𝔠𝔬𝔡𝔢 🧪👩‍🔬',
		'{@html "no"} {title}'
	];

	it.each(hostileTitles)('shows the title %j as text', (title) => {
		const { q } = show({ conversations: [row('x', title, 1)] });
		const shown = q('.conv-title')!;
		expect(shown.textContent).toBe(title);
		expect(shown.children).toHaveLength(0);
		expect((window as { __owned?: number }).__owned).toBeUndefined();
	});

	it('keeps rows with the same id apart instead of failing', () => {
		const { rows } = show({ conversations: [row('d', 'One', 1), row('d', 'Two', 2)] });
		expect(rows().map((r) => r.querySelector('.conv-title')!.textContent)).toEqual(['One', 'Two']);
	});

	it('reports clicks: the content opens the row, ✎ and ✕ do not', async () => {
		const { q, rows, calls } = show({ conversations: three });
		await fireEvent.click(rows()[1].querySelector('.conv-item-content')!);
		await fireEvent.click(rows()[0].querySelector('[title="Rename"]')!);
		await fireEvent.click(rows()[2].querySelector('[title="Delete"]')!);
		await fireEvent.contextMenu(rows()[2]);
		await fireEvent.click(q('.new-chat-btn')!);
		await fireEvent.click(q('.logout-btn')!);
		expect(calls).toEqual([
			['onSwitch', 'b'],
			['onRename', 'a'],
			['onDelete', 'c'],
			['onContext', 'contextmenu', 'c'],
			['onNewChat'],
			['onLogout']
		]);
	});

	it('clicks on ✎ and ✕ go no further than the button', async () => {
		const { rows } = show({ conversations: three });
		const reached: string[] = [];
		const note = () => reached.push('document');
		document.addEventListener('click', note);
		await fireEvent.click(rows()[0].querySelector('[title="Rename"]')!);
		await fireEvent.click(rows()[0].querySelector('[title="Delete"]')!);
		await fireEvent.click(rows()[0].querySelector('.conv-time')!);
		document.removeEventListener('click', note);
		// Only the click on the content reached the document.
		expect(reached).toEqual(['document']);
	});

	it.each(['Enter', ' ', 'Spacebar'])('a focused row does nothing on %j', async (key) => {
		const { rows, calls } = show({ conversations: three });
		rows()[0].focus();
		await fireEvent.keyDown(rows()[0], { key });
		await fireEvent.keyUp(rows()[0], { key });
		expect(calls).toEqual([]);
	});

	it('follows sidebarOpen with the open class', async () => {
		const { view } = show({ conversations: three, sidebarOpen: false });
		expect(classes(view.container.firstElementChild)).toEqual(['sidebar']);
		await view.rerender({ sidebarOpen: true });
		expect(classes(view.container.firstElementChild)).toEqual(['sidebar', 'open']);
	});
});

describe('Sidebar rename field', () => {
	function editing(id = 'b', value = 'Old title') {
		const shown = show({ conversations: three, renamingId: id, renameValue: value });
		const input = shown.q('.rename-input') as HTMLInputElement;
		return { ...shown, input };
	}

	it('stands in the title’s place, focused with its whole text selected, without the actions', () => {
		const { rows, input } = editing();
		const r = rows()[1];
		expect(classes(r)).toEqual(['conv-item', 'renaming']);
		expect([...r.querySelector('.conv-item-content')!.children].map((c) => [c.tagName, classes(c)])).toEqual([
			['INPUT', ['rename-input']],
			['SPAN', ['conv-time']]
		]);
		expect(r.querySelector('.conv-actions')).toBeNull();
		expect(rows()[0].querySelector('.conv-actions')).not.toBeNull();
		expect(input.type).toBe('text');
		expect(input.value).toBe('Old title');
		expect(document.activeElement).toBe(input);
		expect([input.selectionStart, input.selectionEnd]).toEqual([0, 'Old title'.length]);
	});

	it('takes the focus again whenever the edit moves to another row', async () => {
		const { view, q, calls } = editing('a', 'First');
		(q('.new-chat-btn') as HTMLElement).focus();
		await view.rerender({ renamingId: 'c', renameValue: 'Third' });
		const input = q('.rename-input') as HTMLInputElement;
		expect(input.closest('.conv-item')).toBe(view.container.querySelectorAll('.conv-item')[2]);
		expect(document.activeElement).toBe(input);
		expect([input.selectionStart, input.selectionEnd]).toEqual([0, 5]);
		// The old field went with its row; it reported its loss of focus.
		expect(calls).toEqual([['onRenameSave']]);
	});

	const keys: { key: string; call: string }[] = [
		{ key: 'Enter', call: 'onRenameSave' },
		{ key: 'Escape', call: 'onRenameCancel' }
	];

	it.each(keys)('$key stops there and calls $call', async ({ key, call }) => {
		const { input, calls } = editing();
		let outside = 0;
		const count = () => outside++;
		document.addEventListener('keydown', count);
		const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
		input.dispatchEvent(event);
		flushSync();
		document.removeEventListener('keydown', count);
		expect([event.defaultPrevented, outside]).toEqual([true, 0]);
		expect(calls).toEqual([[call]]);
	});

	it('other keys type as usual', async () => {
		const { input, calls } = editing();
		const event = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true });
		input.dispatchEvent(event);
		expect(event.defaultPrevented).toBe(false);
		expect(calls).toEqual([]);
	});

	it('saves when it loses the focus', async () => {
		const { input, calls } = editing();
		input.blur();
		expect(calls).toEqual([['onRenameSave']]);
	});

	it('clicks in the field open nothing', async () => {
		const { input, rows, calls } = editing();
		await fireEvent.click(input);
		// The content element of a row under edit does not open it either.
		await fireEvent.click(rows()[1].querySelector('.conv-item-content')!);
		expect(calls).toEqual([]);
	});
});
