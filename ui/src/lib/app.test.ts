import { describe, expect, it } from 'vitest';
import { AppState, screenFor, type Screen } from './app.svelte';

const cases: { setupReady: boolean | null; screen: Screen }[] = [
	{ setupReady: null, screen: 'checking' },
	{ setupReady: false, screen: 'setup' },
	{ setupReady: true, screen: 'main' }
];

describe('screen choice', () => {
	it.each(cases)('setupReady $setupReady shows $screen', ({ setupReady, screen }) => {
		expect(screenFor(setupReady)).toBe(screen);
	});

	it('starts on the checking screen and follows setupReady', () => {
		const state = new AppState();
		expect(state.setupReady).toBeNull();
		expect(state.screen).toBe('checking');
		for (const { setupReady, screen } of [...cases].reverse()) {
			state.setupReady = setupReady;
			expect(state.screen).toBe(screen);
		}
	});
});
