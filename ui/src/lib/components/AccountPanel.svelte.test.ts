import { fireEvent } from '@testing-library/svelte';
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Account } from '$lib/account.svelte';
import type { Native } from '$lib/deps';
import { deferred, settle } from '$lib/testing/fakes';
import AccountPanel from './AccountPanel.svelte';

// The panel's requests go through the page's account part, whose only way
// out is the command client; each test says how it answers.
const ipc = { call: vi.fn() };

function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

const mounted: (() => void)[] = [];

beforeEach(() => {
	ipc.call.mockReset();
});
afterEach(() => {
	for (const end of mounted.splice(0)) end();
	document.body.innerHTML = '';
});

/**
 * The panel as the page shows it: `open` bound to a field held here, the
 * signed-in flag and the sign-in operation from a real account part.
 */
function show({ open = true, hasKey = false } = {}) {
	const target = document.body.appendChild(document.createElement('div'));
	// Reactive, so a change from the test reaches the component.
	const state = $state({ open });
	const events: string[] = [];
	let successResult: Promise<void> = Promise.resolve();
	const account = new Account(ipc.call as unknown as Native['call'], () => {
		events.push('signedIn');
		return successResult;
	});
	account.hasKey = hasKey;
	const props = {
		get open() {
			return state.open;
		},
		set open(v: boolean) {
			state.open = v;
		},
		get hasKey() {
			return account.hasKey;
		},
		signIn: account.signIn.bind(account),
		onClose: () => void events.push('onClose')
	};
	const component = mount(AccountPanel, { target, props });
	mounted.push(() => unmount(component));
	flushSync();
	const q = (sel: string) => target.querySelector(sel) as HTMLElement | null;
	const input = (placeholder: string) => q(`input[placeholder="${placeholder}"]`) as HTMLInputElement | null;
	const type = async (placeholder: string, value: string) => {
		await fireEvent.input(input(placeholder)!, { target: { value } });
	};
	const submit = () => q('.auth-submit-btn') as HTMLButtonElement;
	const tab = (label: string) => [...target.querySelectorAll('.auth-tab')].find((t) => t.textContent === label)!;
	const lines = () => ({ error: q('.auth-error')?.textContent ?? null, success: q('.auth-success')?.textContent ?? null });
	const fields = () =>
		[...target.querySelectorAll('.settings-input')].map((i) => [(i as HTMLInputElement).placeholder, (i as HTMLInputElement).value]);
	return {
		target,
		account,
		events,
		q,
		input,
		type,
		submit,
		tab,
		lines,
		fields,
		setSignedIn: (p: Promise<void>) => (successResult = p),
		set(changes: Partial<{ open: boolean; hasKey: boolean }>) {
			if (changes.open !== undefined) state.open = changes.open;
			if (changes.hasKey !== undefined) account.hasKey = changes.hasKey;
			flushSync();
		}
	};
}

async function fillLogin(p: ReturnType<typeof show>, email = 'ada@example.com', password = 'correct horse') {
	await p.type('Email', email);
	await p.type('Password', password);
}

describe('AccountPanel views', () => {
	it('renders nothing while closed', () => {
		const p = show({ open: false });
		expect(p.target.innerHTML.replace(/<!---->/g, '')).toBe('');
	});

	it('the sign-in view: badge, intro and the form, which is not a form element', () => {
		const p = show();
		const overlay = p.target.firstElementChild!;
		expect(classes(overlay)).toEqual(['settings-overlay']);
		const panel = overlay.firstElementChild!;
		expect(classes(panel)).toEqual(['settings-panel']);
		expect([...panel.querySelector('.settings-header')!.children].map((c) => [c.tagName, classes(c), c.textContent])).toEqual([
			['SPAN', ['settings-title'], 'Account'],
			['BUTTON', ['settings-close'], '×']
		]);
		const body = panel.querySelector('.settings-body')!;
		expect([...body.children].map((c) => classes(c))).toEqual([['signed-in-status'], ['auth-intro'], ['auth-form']]);
		const badge = body.querySelector('.status-badge')!;
		expect([classes(badge), [...badge.children].map(classes), badge.textContent]).toEqual([
			['status-badge', 'not-signed-in'],
			[['status-dot']],
			'Not Signed In'
		]);
		expect(p.q('.auth-intro')!.textContent).toBe('Sign in to use the cloud model. Falls back to local when offline.');
		const form = p.q('.auth-form')!;
		expect(form.tagName).toBe('DIV');
		expect(p.target.querySelector('form')).toBeNull();
		expect([...form.children].map((c) => [c.tagName, classes(c), c.getAttribute('type'), c.textContent])).toEqual([
			['DIV', ['auth-tabs'], null, 'Sign In Sign Up'],
			['INPUT', ['settings-input'], 'email', ''],
			['INPUT', ['settings-input'], 'password', ''],
			['BUTTON', ['auth-submit-btn'], null, 'Sign In']
		]);
		expect([...p.q('.auth-tabs')!.children].map((c) => classes(c))).toEqual([['auth-tab', 'active'], ['auth-tab']]);
	});

	it('"Sign Up" adds the display name and names the button "Create Account"', async () => {
		const p = show();
		await fireEvent.click(p.tab('Sign Up'));
		expect(p.fields().map(([name]) => name)).toEqual(['Email', 'Password', 'Display Name']);
		expect((p.input('Display Name') as HTMLInputElement).type).toBe('text');
		expect(p.submit().textContent!.trim()).toBe('Create Account');
		expect([...p.q('.auth-tabs')!.children].map((c) => classes(c))).toEqual([['auth-tab'], ['auth-tab', 'active']]);
	});

	it('the signed-in view has no form and no way to sign out', () => {
		const p = show({ hasKey: true });
		const body = p.q('.settings-body')!;
		expect([...body.children].map((c) => classes(c))).toEqual([['signed-in-status'], ['signed-in-hint']]);
		const badge = body.querySelector('.status-badge')!;
		expect([classes(badge), [...badge.children].map(classes), badge.textContent]).toEqual([
			['status-badge', 'signed-in'],
			[['status-dot']],
			'Signed In'
		]);
		expect(p.q('.signed-in-hint')!.textContent).toBe("You're signed in. Chat will use the cloud model with local fallback.");
		expect(p.target.querySelectorAll('button')).toHaveLength(1);
	});

	it.each([
		{ where: '.settings-close', calls: ['onClose'] },
		{ where: '.settings-overlay', calls: ['onClose'] },
		{ where: '.settings-panel', calls: [] },
		{ where: '.settings-title', calls: [] },
		{ where: '.auth-intro', calls: [] }
	])('a click on $where calls $calls', async ({ where, calls }) => {
		const p = show();
		await fireEvent.click(p.q(where)!);
		expect(p.events).toEqual(calls);
	});
});

describe('AccountPanel submit button', () => {
	const cases: { mode: string; email: string; password: string; name: string; disabled: boolean }[] = [
		{ mode: 'Sign In', email: '', password: '', name: '', disabled: true },
		{ mode: 'Sign In', email: 'a@b.c', password: '', name: '', disabled: true },
		{ mode: 'Sign In', email: '', password: 'pw', name: '', disabled: true },
		{ mode: 'Sign In', email: 'a@b.c', password: 'pw', name: '', disabled: false },
				// Nothing is trimmed: a password of one blank counts as typed.
		{ mode: 'Sign In', email: 'a@b.c', password: ' ', name: '', disabled: false },
		{ mode: 'Sign Up', email: 'a@b.c', password: 'pw', name: ' ', disabled: false },
		{ mode: 'Sign Up', email: 'a@b.c', password: 'pw', name: '', disabled: true },
		{ mode: 'Sign Up', email: '', password: 'pw', name: 'Ada', disabled: true },
		{ mode: 'Sign Up', email: 'a@b.c', password: '', name: 'Ada', disabled: true },
		{ mode: 'Sign Up', email: 'a@b.c', password: 'pw', name: 'Ada', disabled: false }
	];

	it.each(cases)(
		'$mode with email "$email", password "$password", name "$name": disabled $disabled',
		async ({ mode, email, password, name, disabled }) => {
			const p = show();
			await fireEvent.click(p.tab(mode));
			await p.type('Email', email);
			await p.type('Password', password);
			if (mode === 'Sign Up') await p.type('Display Name', name);
			expect(p.submit().disabled).toBe(disabled);
		}
	);

	it('a display name typed in "register" mode does not hold the button back in "login" mode', async () => {
		const p = show();
		await fillLogin(p);
		await fireEvent.click(p.tab('Sign Up'));
		expect(p.submit().disabled).toBe(true);
		await fireEvent.click(p.tab('Sign In'));
		expect(p.submit().disabled).toBe(false);
	});
});

type Outcome = { resolve: unknown } | { reject: unknown };

describe('AccountPanel submitAuth', () => {
	const outcomes: { name: string; outcome: Outcome; login: string; register: string }[] = [
		{ name: 'an answer without "error"', outcome: { resolve: { success: false, status: 500 } }, login: 'Login failed', register: 'Registration failed' },
		{ name: 'an empty "error"', outcome: { resolve: { success: false, status: 401, error: '' } }, login: 'Login failed', register: 'Registration failed' },
		{ name: 'a non-text "error"', outcome: { resolve: { success: false, status: 400, error: { code: 7 } } }, login: 'Login failed', register: 'Registration failed' },
		{ name: 'a null answer', outcome: { resolve: null }, login: 'Login failed', register: 'Registration failed' },
		{ name: '"success" that is not true', outcome: { resolve: { success: 'yes' } }, login: 'Login failed', register: 'Registration failed' },
		{ name: 'the service\'s "error"', outcome: { resolve: { success: false, status: 409, error: '<b>Taken</b>' } }, login: '<b>Taken</b>', register: '<b>Taken</b>' },
		{ name: 'a failed call', outcome: { reject: 'Login request failed: connection refused' }, login: 'Login request failed: connection refused', register: 'Login request failed: connection refused' },
		{ name: 'an Error with a message', outcome: { reject: new Error('boom') }, login: 'boom', register: 'boom' },
		{ name: 'an Error without a message', outcome: { reject: new Error('') }, login: 'Request failed', register: 'Request failed' },
		{ name: 'a failure that is no text', outcome: { reject: { code: 1 } }, login: 'Request failed', register: 'Request failed' },
		{ name: 'an undefined failure', outcome: { reject: undefined }, login: 'Request failed', register: 'Request failed' }
	];

	const modes = [
		{ mode: 'login', tab: 'Sign In', key: 'login' as const },
		{ mode: 'register', tab: 'Sign Up', key: 'register' as const }
	];

	describe.each(modes)('in "$mode" mode', ({ tab, key }) => {
		it.each(outcomes)('$name shows its text and keeps what was typed', async ({ outcome, ...texts }) => {
			if ('resolve' in outcome) ipc.call.mockResolvedValue(outcome.resolve);
			else ipc.call.mockImplementation(() => Promise.reject(outcome.reject));
			const p = show();
			await fireEvent.click(p.tab(tab));
			await fillLogin(p, 'ada@example.com', ' pw ');
			if (key === 'register') await p.type('Display Name', 'Ada');
			await fireEvent.click(p.submit());
			await settle();
			expect(p.lines()).toEqual({ error: texts[key], success: null });
			expect(p.q('.auth-error')!.children).toHaveLength(0);
			expect(p.fields().map(([, v]) => v)).toEqual(
				key === 'register' ? ['ada@example.com', ' pw ', 'Ada'] : ['ada@example.com', ' pw ']
			);
			expect([p.account.hasKey, p.events, p.submit().disabled]).toEqual([false, [], false]);
		});

		it('a command failing with an empty text leaves an empty error line, not shown', async () => {
			ipc.call.mockImplementation(() => Promise.reject(''));
			const p = show();
			await fireEvent.click(p.tab(tab));
			await fillLogin(p);
			if (key === 'register') await p.type('Display Name', 'Ada');
			await fireEvent.click(p.submit());
			await settle();
			expect(p.lines()).toEqual({ error: null, success: null });
			expect(p.submit().disabled).toBe(false);
		});
	});

	it('signs in: the arguments as typed, then the signed-in view with the fields emptied', async () => {
		ipc.call.mockResolvedValue({ success: true, user: { id: 1 } });
		const p = show();
		await fillLogin(p, 'Ada@Example.com', ' pass word ');
		await fireEvent.click(p.submit());
		await settle();
		expect(ipc.call.mock.calls).toEqual([['auth_login', { email: 'Ada@Example.com', password: ' pass word ' }]]);
		expect([p.account.hasKey, p.events]).toEqual([true, ['signedIn']]);
		expect(p.q('.status-badge')!.textContent).toBe('Signed In');
		// Should the page's reload find no key, the form comes back empty, with the success line.
		p.set({ hasKey: false });
		expect(p.fields()).toEqual([
			['Email', ''],
			['Password', '']
		]);
		expect(p.lines()).toEqual({ error: null, success: 'Signed in successfully.' });
	});

	it('signs up with the display name and says so', async () => {
		ipc.call.mockResolvedValue({ success: true, user: null });
		const p = show();
		await fireEvent.click(p.tab('Sign Up'));
		await fillLogin(p);
		await p.type('Display Name', ' Ada ');
		await fireEvent.click(p.submit());
		await settle();
		expect(ipc.call.mock.calls).toEqual([
			['auth_register', { email: 'ada@example.com', password: 'correct horse', displayName: ' Ada ' }]
		]);
		p.set({ hasKey: false });
		expect(p.fields().map(([, v]) => v)).toEqual(['', '', '']);
		expect(p.lines()).toEqual({ error: null, success: "Account created! You're signed in." });
	});

	it('does not wait for the reload after signing in', async () => {
		ipc.call.mockResolvedValue({ success: true, user: null });
		const p = show();
		p.setSignedIn(new Promise(() => {}));
		await fillLogin(p);
		await fireEvent.click(p.submit());
		await settle();
		p.set({ hasKey: false });
		expect([p.events, p.submit().disabled, p.submit().textContent!.trim()]).toEqual([['signedIn'], true, 'Sign In']);
	});

	it('while busy: "...", disabled, one request for a double click, tabs and fields usable', async () => {
		const answer = deferred<unknown>();
		ipc.call.mockReturnValue(answer.promise);
		const p = show();
		await fillLogin(p);
		const button = p.submit();
		// Two clicks before anything is redrawn.
		button.click();
		button.click();
		flushSync();
		expect([button.textContent!.trim(), button.disabled]).toEqual(['...', true]);
		expect(ipc.call).toHaveBeenCalledTimes(1);
		await p.type('Email', 'other@example.com');
		await fireEvent.click(p.tab('Sign Up'));
		expect(p.fields().map(([, v]) => v)).toEqual(['other@example.com', 'correct horse', '']);
		expect(p.submit().textContent!.trim()).toBe('...');
		// The answer is read in the mode it was asked in.
		answer.resolve({ success: false, status: 401, error: '' });
		await settle();
		expect(p.lines()).toEqual({ error: 'Login failed', success: null });
		expect(p.submit().textContent!.trim()).toBe('Create Account');
	});

	it('a request goes on when the panel is closed, and its outcome is there on reopening', async () => {
		const answer = deferred<unknown>();
		ipc.call.mockReturnValue(answer.promise);
		const p = show();
		await fillLogin(p);
		await fireEvent.click(p.submit());
		await fireEvent.click(p.q('.settings-close')!);
		expect(p.events).toEqual(['onClose']);
		p.set({ open: false });
		expect(p.q('.settings-overlay')).toBeNull();
		answer.resolve({ success: true, user: null });
		await settle();
		expect([p.account.hasKey, p.events]).toEqual([true, ['onClose', 'signedIn']]);
		p.set({ open: true });
		expect(p.q('.status-badge')!.textContent).toBe('Signed In');
	});
});

describe('AccountPanel state', () => {
	it('outlives closing, reopening and a logout', async () => {
		ipc.call.mockResolvedValue({ success: false, status: 401, error: 'Wrong password' });
		const p = show();
		await fireEvent.click(p.tab('Sign Up'));
		await fillLogin(p);
		await p.type('Display Name', 'Ada');
		await fireEvent.click(p.submit());
		await settle();
		p.set({ open: false });
		p.set({ open: true });
		expect(p.fields().map(([, v]) => v)).toEqual(['ada@example.com', 'correct horse', 'Ada']);
		expect(p.lines()).toEqual({ error: 'Wrong password', success: null });
		expect(classes(p.tab('Sign Up'))).toEqual(['auth-tab', 'active']);

		// Signed in elsewhere, then logged out: the sign-in view as it was.
		p.set({ hasKey: true });
		expect(p.q('.auth-form')).toBeNull();
		p.set({ open: false, hasKey: false });
		p.set({ open: true });
		expect(p.fields().map(([, v]) => v)).toEqual(['ada@example.com', 'correct horse', 'Ada']);
		expect(p.lines()).toEqual({ error: 'Wrong password', success: null });
	});

	it('the success line shows again after a logout until a tab click', async () => {
		ipc.call.mockResolvedValue({ success: true, user: null });
		const p = show();
		await fillLogin(p);
		await fireEvent.click(p.submit());
		await settle();
		p.set({ open: false, hasKey: false });
		p.set({ open: true });
		expect(p.lines()).toEqual({ error: null, success: 'Signed in successfully.' });
		await fireEvent.click(p.tab('Sign In'));
		expect(p.lines()).toEqual({ error: null, success: null });
	});

	it('a tab click clears the error line and keeps the typed texts', async () => {
		ipc.call.mockResolvedValue({ success: false, status: 401 });
		const p = show();
		await fillLogin(p);
		await fireEvent.click(p.submit());
		await settle();
		expect(p.lines().error).toBe('Login failed');
		await fireEvent.click(p.tab('Sign Up'));
		expect(p.lines()).toEqual({ error: null, success: null });
		expect(p.fields().map(([, v]) => v)).toEqual(['ada@example.com', 'correct horse', '']);
	});

	it('Enter in a field submits nothing', async () => {
		const p = show();
		await fillLogin(p);
		for (const name of ['Email', 'Password']) {
			await fireEvent.keyDown(p.input(name)!, { key: 'Enter' });
			await fireEvent.keyUp(p.input(name)!, { key: 'Enter' });
		}
		expect(ipc.call).not.toHaveBeenCalled();
	});

	it('never writes the password to the console', async () => {
		const spies = (['log', 'info', 'warn', 'error', 'debug'] as const).map((m) => vi.spyOn(console, m));
		ipc.call
			.mockImplementationOnce(() => Promise.reject('Login request failed: refused'))
			.mockResolvedValueOnce({ success: true, user: null });
		const p = show();
		await fillLogin(p, 'ada@example.com', 'S3cret-pass');
		await fireEvent.click(p.submit());
		await settle();
		await fireEvent.click(p.submit());
		await settle();
		const written = JSON.stringify(spies.flatMap((s) => s.mock.calls));
		for (const s of spies) s.mockRestore();
		expect(written).not.toContain('S3cret-pass');
		expect(p.target.innerHTML).not.toContain('S3cret-pass');
	});
});
