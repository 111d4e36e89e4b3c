import { fireEvent, render } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import InputArea from './InputArea.svelte';

function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

function show(props: { input?: string; pendingImage?: string | null; loading?: boolean } = {}) {
	const sent: number[] = [];
	const selected: string[] = [];
	const view = render(InputArea, {
		input: '',
		pendingImage: null,
		loading: false,
		...props,
		onSend: () => sent.push(1),
		onImageSelect: (value: string) => selected.push(value)
	});
	const q = <T extends Element>(sel: string) => view.container.querySelector(sel) as T;
	return { view, q, sent, selected, box: q<HTMLTextAreaElement>('textarea') };
}

/** A File whose reading as a data URL gives `base64` after the comma. */
function imageFile(type: string, base64: string): File {
	return new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], 'x', { type });
}

describe('InputArea', () => {
	it('holds chooser, attach button, text box and send button in a row', () => {
		const { q } = show();
		const area = q('.input-area');
		expect([...area.children].map((c) => classes(c))).toEqual([['input-row']]);
		const row = q('.input-row');
		expect([...row.children].map((c) => [c.tagName, classes(c), c.textContent?.trim()])).toEqual([
			['INPUT', ['image-file-input'], ''],
			['BUTTON', ['image-upload-btn'], '📎'],
			['TEXTAREA', [], ''],
			['BUTTON', ['send-btn'], 'Send']
		]);
		const chooser = q<HTMLInputElement>('input');
		expect([chooser.type, chooser.accept, chooser.id]).toEqual(['file', 'image/*', 'imageFileInput']);
		expect(q('.image-upload-btn').getAttribute('title')).toBe('Attach image');
		expect(q<HTMLTextAreaElement>('textarea').rows).toBe(1);
		expect(q<HTMLTextAreaElement>('textarea').placeholder).toBe('Type a message... (paste/attach image)');
	});

	it('shows the pending image with its remove button', async () => {
		const { q, selected } = show({ pendingImage: 'QUJD' });
		const wrap = q('.input-area > .pending-image-wrap');
		const preview = wrap.querySelector('img')!;
		expect([classes(preview), preview.alt, preview.getAttribute('src')]).toEqual([
			['pending-image-preview'],
			'Pasted image',
			'data:image/png;base64,QUJD'
		]);
		expect(q<HTMLTextAreaElement>('textarea').placeholder).toBe('Add a message or just send...');
		await fireEvent.click(wrap.querySelector('.pending-image-remove')!);
		expect(selected).toEqual(['__clear__']);
	});

	const states: [string, { input: string; pendingImage: string | null; loading: boolean }, boolean, boolean][] = [
		['blank text, no image', { input: '  \n ', pendingImage: null, loading: false }, true, false],
		['text', { input: 'hi', pendingImage: null, loading: false }, false, false],
		['an image alone', { input: '', pendingImage: 'QUJD', loading: false }, false, false],
		['text while loading', { input: 'hi', pendingImage: null, loading: true }, true, true]
	];

	it.each(states)('with %s: send disabled %s, box and attach disabled %s', async (_n, props, sendOff, boxOff) => {
		const { q, sent, box } = show(props);
		expect(q<HTMLButtonElement>('.send-btn').disabled).toBe(sendOff);
		expect(box.disabled).toBe(boxOff);
		expect(q<HTMLButtonElement>('.image-upload-btn').disabled).toBe(boxOff);
		await fireEvent.keyDown(box, { key: 'Enter' });
		expect(sent).toHaveLength(sendOff ? 0 : 1);
	});

	it('sends on Enter and keeps Shift+Enter and composition for the text', async () => {
		const { sent, box } = show({ input: 'hello' });
		const shift = new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true, cancelable: true, bubbles: true });
		box.dispatchEvent(shift);
		expect(shift.defaultPrevented).toBe(false);
		const composing = new KeyboardEvent('keydown', { key: 'Enter', isComposing: true, cancelable: true, bubbles: true });
		box.dispatchEvent(composing);
		expect(sent).toHaveLength(0);
		const enter = new KeyboardEvent('keydown', { key: 'Enter', cancelable: true, bubbles: true });
		box.dispatchEvent(enter);
		expect(enter.defaultPrevented).toBe(true);
		expect(sent).toHaveLength(1);
	});

	/** A paste event whose clipboard data shows `types` and `items`. */
	function pasteEvent(types: string[], items: { type: string; getAsFile: () => File | null }[] = []): ClipboardEvent {
		const paste = new Event('paste', { cancelable: true, bubbles: true }) as ClipboardEvent;
		Object.defineProperty(paste, 'clipboardData', { value: { types, items } });
		return paste;
	}

	it('takes pasted images as bare Base64 and drops text pasted with them', async () => {
		const { box, selected } = show();
		const paste = pasteEvent(
			['text/plain', 'Files'],
			[
				{ type: 'text/plain', getAsFile: () => null },
				{ type: 'image/png', getAsFile: () => imageFile('image/png', 'AAEC') },
				{ type: 'image/gif', getAsFile: () => null },
				{ type: 'image/jpeg', getAsFile: () => imageFile('image/jpeg', '/9j/') }
			]
		);
		box.dispatchEvent(paste);
		expect(paste.defaultPrevented).toBe(true);
		await vi.waitFor(() => expect(selected).toHaveLength(2));
		expect(new Set(selected)).toEqual(new Set(['AAEC', '/9j/']));

		const text = pasteEvent(['text/plain'], [{ type: 'text/plain', getAsFile: () => null }]);
		box.dispatchEvent(text);
		expect(text.defaultPrevented).toBe(false);
	});

	describe('a paste that shows nothing (an engine hiding a clipboard image) is read from the clipboard', () => {
		const item = (parts: Record<string, Blob>) => ({
			types: Object.keys(parts),
			getType: async (type: string) => parts[type]
		});
		const cases: { name: string; read: () => Promise<unknown[]>; images: string[]; inserted: string[] }[] = [
			{
				name: 'an image with text: the image, the text dropped',
				read: async () => [item({ 'text/plain': new Blob(['caption']), 'image/png': imageFile('image/png', 'AAEC') })],
				images: ['AAEC'],
				inserted: []
			},
			{
				name: 'two items with images: both',
				read: async () => [
					item({ 'image/png': imageFile('image/png', 'AAEC') }),
					item({ 'image/svg+xml': imageFile('image/svg+xml', 'PHN2') })
				],
				images: ['AAEC', 'PHN2'],
				inserted: []
			},
			{
				name: 'text alone: inserted as the paste would',
				read: async () => [item({ 'text/html': new Blob(['<b>x</b>']), 'text/plain': new Blob(['just text']) })],
				images: [],
				inserted: ['just text']
			},
			{ name: 'nothing readable', read: async () => [item({ 'text/html': new Blob(['<i>']) })], images: [], inserted: [] },
			{ name: 'a refused reading', read: () => Promise.reject(new DOMException('denied', 'NotAllowedError')), images: [], inserted: [] }
		];

		it.each(cases)('$name', async ({ read, images, inserted }) => {
			const reads: number[] = [];
			const typed: string[] = [];
			Object.defineProperty(navigator, 'clipboard', {
				value: { read: () => (reads.push(1), read()) },
				configurable: true
			});
			Object.defineProperty(document, 'execCommand', {
				value: (command: string, _ui: boolean, value: string) => command === 'insertText' && typed.push(value) > 0,
				configurable: true
			});
			try {
				const { box, selected } = show();
				const paste = pasteEvent([]);
				box.dispatchEvent(paste);
				expect(paste.defaultPrevented).toBe(true);
				await vi.waitFor(() => expect(reads).toHaveLength(1));
				await vi.waitFor(() => expect(selected).toHaveLength(images.length));
				await vi.waitFor(() => expect(typed).toHaveLength(inserted.length));
				expect([new Set(selected), typed]).toEqual([new Set(images), inserted]);

				// A paste that shows its text is left to the engine and reads nothing.
				const text = pasteEvent(['text/plain'], [{ type: 'text/plain', getAsFile: () => null }]);
				box.dispatchEvent(text);
				expect([text.defaultPrevented, reads.length]).toEqual([false, 1]);
			} finally {
				delete (navigator as { clipboard?: unknown }).clipboard;
				delete (document as { execCommand?: unknown }).execCommand;
			}
		});
	});

	it('takes a chosen image and clears the chooser; other files are left alone', async () => {
		const { q, selected } = show();
		const chooser = q<HTMLInputElement>('input');
		const choose = (files: File[]) => {
			let value = files.length ? 'C:\\fakepath\\x' : '';
			Object.defineProperty(chooser, 'files', { value: files, configurable: true });
			Object.defineProperty(chooser, 'value', { get: () => value, set: (v) => (value = v), configurable: true });
			chooser.dispatchEvent(new Event('change', { bubbles: true }));
			return () => value;
		};
		expect(choose([new File(['x'], 'a.txt', { type: 'text/plain' })])()).toBe('C:\\fakepath\\x');
		expect(choose([])()).toBe('');
		for (let i = 0; i < 2; i++) {
			expect(choose([imageFile('image/png', 'AAEC')])()).toBe('');
			await vi.waitFor(() => expect(selected).toHaveLength(i + 1));
		}
		expect(selected).toEqual(['AAEC', 'AAEC']);
	});

	it('opens the chooser from the attach button', async () => {
		const { q } = show();
		const clicked = vi.fn();
		q('input').addEventListener('click', clicked);
		await fireEvent.click(q('.image-upload-btn'));
		expect(clicked).toHaveBeenCalledOnce();
	});
});
