import { fireEvent, render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import type { FileKey } from '$lib/commands';
import SetupScreen from './SetupScreen.svelte';

interface Shown {
	sidecarExists: boolean;
	modelExists: boolean;
	downloadingKey: FileKey | null;
	downloadPercent: number;
	downloadError: string;
}

/** Our own classes of an element, without the scoping class. */
function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

function show(props: Shown) {
	const started: FileKey[] = [];
	const view = render(SetupScreen, { ...props, startDownload: (key: FileKey) => started.push(key) });
	const q = (sel: string) => view.container.querySelector(sel);
	const rows = [...view.container.querySelectorAll('.setup-item')].map((row) => ({
		classes: classes(row),
		texts: [...row.children].map((c) => [classes(c), c.textContent])
	}));
	return { view, q, rows, started };
}

const idle = { downloadingKey: null, downloadPercent: 0, downloadError: '' };

describe('SetupScreen', () => {
	it('holds logo, title, description, rows and button in this order', () => {
		const { view } = show({ sidecarExists: false, modelExists: false, ...idle });
		const screenEl = view.container.firstElementChild!;
		expect(classes(screenEl)).toEqual(['setup-screen']);
		const card = screenEl.firstElementChild!;
		expect(classes(card)).toEqual(['setup-card']);
		expect([...card.children].map((c) => [c.tagName, classes(c)])).toEqual([
			['IMG', ['setup-logo']],
			['H1', ['setup-title']],
			['P', ['setup-desc']],
			['DIV', ['setup-items']],
			['BUTTON', ['setup-btn']]
		]);
		const logo = card.querySelector('img')!;
		expect([logo.getAttribute('src'), logo.getAttribute('alt')]).toEqual(['/logo.png', 'Zelka']);
		expect(card.querySelector('.setup-title')!.textContent).toBe('Welcome to Zelka Desktop');
		expect(card.querySelector('.setup-desc')!.textContent).toBe('Downloading required files...');
	});

	const rowCases: { name: string; sidecarExists: boolean; modelExists: boolean; rows: unknown[] }[] = [
		{
			name: 'both missing',
			sidecarExists: false,
			modelExists: false,
			rows: [
				{ classes: ['setup-item'], texts: [[['setup-check'], '○'], [[], 'AI Runtime']] },
				{ classes: ['setup-item'], texts: [[['setup-check'], '○'], [[], 'Model']] }
			]
		},
		{
			name: 'only the runtime present',
			sidecarExists: true,
			modelExists: false,
			rows: [
				{
					classes: ['setup-item', 'done'],
					texts: [[['setup-check'], '✓'], [[], 'AI Runtime'], [['setup-size'], 'installed']]
				},
				{ classes: ['setup-item'], texts: [[['setup-check'], '○'], [[], 'Model']] }
			]
		},
		{
			name: 'only the model present',
			sidecarExists: false,
			modelExists: true,
			rows: [
				{ classes: ['setup-item'], texts: [[['setup-check'], '○'], [[], 'AI Runtime']] },
				{ classes: ['setup-item', 'done'], texts: [[['setup-check'], '✓'], [[], 'Model'], [['setup-size'], 'installed']] }
			]
		}
	];

	it.each(rowCases)('rows with $name', ({ sidecarExists, modelExists, rows }) => {
		expect(show({ sidecarExists, modelExists, ...idle }).rows).toEqual(rows);
	});

	const buttonCases: { sidecarExists: boolean; modelExists: boolean; label: string; key: FileKey }[] = [
		{ sidecarExists: false, modelExists: false, label: 'Download & Install', key: 'sidecar' },
		{ sidecarExists: false, modelExists: true, label: 'Download & Install', key: 'sidecar' },
		{ sidecarExists: true, modelExists: false, label: 'Download Model', key: 'model' }
	];

	it.each(buttonCases)(
		'the button reads "$label" and starts the $key download',
		async ({ sidecarExists, modelExists, label, key }) => {
			const { q, started } = show({ sidecarExists, modelExists, ...idle });
			const button = q('button.setup-btn') as HTMLButtonElement;
			expect(button.textContent?.trim()).toBe(label);
			await fireEvent.click(button);
			expect(started).toEqual([key]);
		}
	);

	const progressCases: { key: FileKey; percent: number; width: string; status: string }[] = [
		{ key: 'sidecar', percent: 0, width: '0%', status: 'Downloading sidecar... 0%' },
		{ key: 'model', percent: 42.5, width: '42.5%', status: 'Downloading model... 42.5%' },
		{ key: 'model', percent: 100, width: '100%', status: 'Downloading model... 100%' }
	];

	it.each(progressCases)('shows the bar and "$status" instead of the button', ({ key, percent, width, status }) => {
		const { q } = show({ sidecarExists: key === 'model', modelExists: false, ...idle, downloadingKey: key, downloadPercent: percent });
		const container = q('.setup-progress-container');
		expect(classes(container?.firstElementChild ?? null)).toEqual(['setup-progress-bar']);
		// The bar's only inline setting is its width.
		const bar = container!.firstElementChild as HTMLElement;
		expect([bar.style.length, bar.style.width]).toEqual([1, width]);
		expect(q('.setup-status')?.textContent).toBe(status);
		expect(q('.setup-status')?.previousElementSibling).toBe(container);
		expect(q('.setup-btn')).toBeNull();
	});

	it('hides the bar while nothing downloads', () => {
		const { q } = show({ sidecarExists: true, modelExists: false, ...idle, downloadPercent: 100 });
		expect(q('.setup-progress-container')).toBeNull();
		expect(q('.setup-status')).toBeNull();
	});

	it('shows an error as plain text, with the button to try again', () => {
		const text = 'Server returned 500 Internal Server Error: <b>oops</b>';
		const { q } = show({ sidecarExists: true, modelExists: false, ...idle, downloadError: text });
		const box = q('.setup-error')!;
		expect(box.textContent).toBe(text);
		expect(box.querySelector('b')).toBeNull();
		expect(box.nextElementSibling).toBe(q('.setup-btn'));
		expect(q('.setup-btn')!.textContent?.trim()).toBe('Download Model');
	});

	it('shows no error box while the error is empty', () => {
		expect(show({ sidecarExists: false, modelExists: false, ...idle }).q('.setup-error')).toBeNull();
	});
});
