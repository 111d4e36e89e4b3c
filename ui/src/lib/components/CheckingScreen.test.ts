import { render, screen } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import CheckingScreen from './CheckingScreen.svelte';

describe('CheckingScreen', () => {
	it('shows the logo and the checking line inside the setup card', () => {
		const { container } = render(CheckingScreen);

		const root = container.firstElementChild as HTMLElement;
		expect(root.classList.contains('setup-screen')).toBe(true);
		const card = root.firstElementChild as HTMLElement;
		expect(card.classList.contains('setup-card')).toBe(true);

		// In this order: the logo, then the checking line, and nothing else.
		expect([...card.children].map((el) => [el.tagName, el.className.split(' ').filter((c) => c.startsWith('setup-'))])).toEqual([
			['IMG', ['setup-logo']],
			['P', ['setup-checking']]
		]);

		const logo = screen.getByRole('img') as HTMLImageElement;
		expect(logo.getAttribute('src')).toBe('/logo.png');
		expect(logo.getAttribute('alt')).toBe('Zelka');

		const line = card.querySelector('p.setup-checking');
		expect(line?.textContent).toBe('Checking setup...');
	});
});
