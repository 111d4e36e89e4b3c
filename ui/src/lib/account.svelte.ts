// The account part of the page state: whether the native side holds an API
// key, the account panel's open flag, and the sign-in, sign-up and sign-out
// operations behind them.

import type { AuthResult } from './commands';
import type { Native } from './deps';
import { failureText } from './errors';

export type AuthMode = 'login' | 'register';

/** What the account panel's form holds when it is submitted; sent as typed. */
export interface AuthForm {
	email: string;
	password: string;
	displayName: string;
}

/** A submission's outcome: accepted, or the text the panel shows. */
export type AuthOutcome = { ok: true } | { ok: false; error: string };

const REFUSED: Record<AuthMode, string> = { login: 'Login failed', register: 'Registration failed' };
export const REQUEST_FAILED = 'Request failed';

export class Account {
	/** Signed in: the native side holds a non-empty API key. */
	hasKey = $state(false);
	panelOpen = $state(false);

	#call: Native['call'];
	#signedIn: () => Promise<void>;

	/** `signedIn` runs, unawaited, after an accepted sign-in or sign-up. */
	constructor(call: Native['call'], signedIn: () => Promise<void>) {
		this.#call = call;
		this.#signedIn = signedIn;
	}

	togglePanel(): void {
		this.panelOpen = !this.panelOpen;
	}

	closePanel(): void {
		this.panelOpen = false;
	}

	/** Reads `hasKey` from the settings. */
	async load(): Promise<void> {
		try {
			const settings = await this.#call('get_settings');
			this.hasKey = settings.has_key === true;
		} catch {
			// Keeps what it knew.
		}
	}

	/**
	 * Signs in or creates the account. An accepted answer shows the
	 * signed-in view at once; the settings, read again afterwards, have
	 * the last word.
	 */
	async signIn(mode: AuthMode, form: AuthForm): Promise<AuthOutcome> {
		let answer: AuthResult | null;
		try {
			answer =
				mode === 'register'
					? await this.#call('auth_register', {
							email: form.email,
							password: form.password,
							displayName: form.displayName
						})
					: await this.#call('auth_login', { email: form.email, password: form.password });
		} catch (error) {
			return { ok: false, error: failureText(error, REQUEST_FAILED) };
		}
		if (answer?.success === true) {
			this.hasKey = true;
			void this.#signedIn();
			return { ok: true };
		}
		const error = (answer as { error?: unknown } | null)?.error;
		return { ok: false, error: typeof error === 'string' && error !== '' ? error : REFUSED[mode] };
	}

	/** Stores the empty key. */
	async signOut(): Promise<void> {
		try {
			await this.#call('save_settings', { apiKey: '' });
		} catch {
			// Signing out goes on; the key is dropped from the view at least.
		}
		this.hasKey = false;
	}
}
