import { fireEvent, render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import ContextMenu from './ContextMenu.svelte';

function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

function show(x = 120, y = 48.5) {
	const calls: [string, string][] = [];
	const view = render(ContextMenu, {
		x,
		y,
		convId: 'conv-7',
		onRename: (id: string) => void calls.push(['onRename', id]),
		onDelete: (id: string) => void calls.push(['onDelete', id])
	});
	const menu = view.container.querySelector('.context-menu') as HTMLElement;
	return { view, menu, calls };
}

describe('ContextMenu', () => {
	it('stands at the pointer with "Rename" and "Delete"', () => {
		const { menu } = show();
		expect(menu.getAttribute('style')).toBe('left: 120px; top: 48.5px;');
		expect([...menu.children].map((c) => [c.tagName, classes(c), c.textContent])).toEqual([
			['BUTTON', ['ctx-item'], 'Rename'],
			['BUTTON', ['ctx-item', 'ctx-danger'], 'Delete']
		]);
	});

	it('each entry acts on its conversation', async () => {
		const { menu, calls } = show();
		await fireEvent.click(menu.children[0]);
		await fireEvent.click(menu.children[1]);
		expect(calls).toEqual([
			['onRename', 'conv-7'],
			['onDelete', 'conv-7']
		]);
	});

	it('a click on the menu itself goes no further and does nothing', async () => {
		const { menu, calls } = show();
		let bubbled = 0;
		const count = () => bubbled++;
		document.addEventListener('click', count);
		await fireEvent.click(menu);
		document.removeEventListener('click', count);
		expect([bubbled, calls]).toEqual([0, []]);
	});
});
