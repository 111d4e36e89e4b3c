import { fireEvent, render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import DeleteDialog from './DeleteDialog.svelte';

function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

function show() {
	const calls: string[] = [];
	const view = render(DeleteDialog, {
		onConfirm: () => void calls.push('onConfirm'),
		onCancel: () => void calls.push('onCancel')
	});
	const q = (sel: string) => view.container.querySelector(sel) as HTMLElement;
	return { view, q, calls };
}

describe('DeleteDialog', () => {
	it('holds the card with its question and two buttons', () => {
		const { view } = show();
		const overlay = view.container.firstElementChild!;
		expect(classes(overlay)).toEqual(['modal-overlay']);
		const card = overlay.firstElementChild!;
		expect(classes(card)).toEqual(['modal-card']);
		expect([...card.children].map((c) => [c.tagName, classes(c)])).toEqual([
			['P', ['modal-text']],
			['DIV', ['modal-actions']]
		]);
		expect(card.children[0].textContent).toBe('Delete this conversation? This cannot be undone.');
		expect([...card.children[1].children].map((c) => [c.tagName, classes(c), c.textContent])).toEqual([
			['BUTTON', ['modal-btn', 'modal-cancel'], 'Cancel'],
			['BUTTON', ['modal-btn', 'modal-delete'], 'Delete']
		]);
	});

	const clicks: { where: string; calls: string[] }[] = [
		{ where: '.modal-cancel', calls: ['onCancel'] },
		{ where: '.modal-delete', calls: ['onConfirm'] },
		{ where: '.modal-overlay', calls: ['onCancel'] },
		{ where: '.modal-card', calls: [] },
		{ where: '.modal-text', calls: [] },
		{ where: '.modal-actions', calls: [] }
	];

	it.each(clicks)('a click on $where calls $calls', async ({ where, calls: expected }) => {
		const { q, calls } = show();
		await fireEvent.click(q(where));
		expect(calls).toEqual(expected);
	});

	it.each(['Escape', 'Enter'])('%s does nothing', async (key) => {
		const { q, calls } = show();
		q('.modal-delete').focus();
		await fireEvent.keyDown(q('.modal-delete'), { key });
		await fireEvent.keyDown(document, { key });
		expect(calls).toEqual([]);
	});
});
