// The page state. Components read its fields and call its operations; only
// this module changes them.

/** Which of the page's screens fills the window. */
export type Screen = 'checking' | 'setup' | 'main';

/**
 * The screen follows from the setup check alone: no answer yet shows the
 * checking screen, a ready answer the main layout, anything else (not ready,
 * or a failed check) the setup screen.
 */
export function screenFor(setupReady: boolean | null): Screen {
	if (setupReady === null) return 'checking';
	return setupReady === true ? 'main' : 'setup';
}

export class AppState {
	/** None (null) until the first setup check has answered. */
	setupReady = $state<boolean | null>(null);

	screen: Screen = $derived(screenFor(this.setupReady));
}

export const app = new AppState();
