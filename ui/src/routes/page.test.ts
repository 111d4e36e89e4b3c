import { render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { app } from '$lib/app.svelte';
import Page from './+page.svelte';

describe('start page', () => {
	afterEach(() => {
		app.setupReady = null;
	});

	it('shows the checking screen until the setup check has answered', () => {
		const { container } = render(Page);
		expect(container.querySelector('.setup-checking')?.textContent).toBe('Checking setup...');

		app.setupReady = true;
		flushSync();
		expect(container.querySelector('.setup-checking')).toBeNull();
	});
});
