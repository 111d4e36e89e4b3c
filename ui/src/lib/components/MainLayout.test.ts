import { fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it, vi } from 'vitest';
import { AppPage } from '$lib/app.svelte';
import { FakeNative, settle } from '$lib/testing/fakes';
import MainLayout from './MainLayout.svelte';

function classes(el: Element | null): string[] {
	return el ? [...el.classList].filter((c) => !c.startsWith('svelte-')) : [];
}

function show() {
	const native = new FakeNative();
	const page = new AppPage(native.deps());
	const view = render(MainLayout, { page });
	const q = (sel: string) => view.container.querySelector(sel);
	return { native, page, view, q };
}

describe('MainLayout', () => {
	it('lays out sidebar, header, chat view and input area, then the panels', async () => {
		const { view, page, q } = show();
		await vi.waitFor(() => expect(q('.warm-up')).toBeNull());
		page.account.panelOpen = true;
		page.conversations.contextMenu = { x: 1, y: 2, convId: 'c' };
		page.conversations.deleteTarget = 'c';
		flushSync();
		const top = [...view.container.children].map((c) => classes(c).join(' '));
		expect(top).toEqual(['app-layout', 'settings-overlay', 'context-menu', 'modal-overlay']);
		const layout = view.container.querySelector('.app-layout')!;
		expect([...layout.children].map((c) => classes(c).join(' '))).toEqual([
			'sidebar open',
			'main-content'
		]);
		const main = layout.querySelector('.main-content')!;
		expect([...main.children].map((c) => classes(c).join(' ') || c.tagName)).toEqual([
			'HEADER',
			'chat',
			'input-area'
		]);
	});

	it('lays the Markdown warm-up sample out in a hidden view styled as answers are, which then goes', async () => {
		const { q } = show();
		const host = q('.main-content > .md-rendered.warm-up') as HTMLElement;
		expect(host.getAttribute('aria-hidden')).toBe('true');
		expect(host.childNodes).toHaveLength(0);
		const drawn: string[] = [];
		new MutationObserver((records) => {
			for (const record of records) for (const node of record.addedNodes) if (node instanceof Element) drawn.push(node.tagName);
		}).observe(host, { childList: true });
		await vi.waitFor(() => expect(q('.warm-up')).toBeNull());
		expect(drawn).toEqual(expect.arrayContaining(['H2', 'P', 'TABLE', 'PRE']));
		expect(host.childNodes).toHaveLength(0);
	});

	it('shows the account panel, the context menu and the delete dialog only while they are set', () => {
		const { page, q } = show();
		expect([q('.settings-overlay'), q('.context-menu'), q('.modal-overlay')]).toEqual([null, null, null]);
		page.conversations.contextMenu = { x: 30, y: 40, convId: 'c' };
		flushSync();
		expect(q('.context-menu')?.getAttribute('style')).toBe('left: 30px; top: 40px;');
		page.conversations.contextMenu = null;
		page.conversations.deleteTarget = 'c';
		flushSync();
		expect(q('.context-menu')).toBeNull();
		expect(q('.modal-overlay')).not.toBeNull();
		page.account.panelOpen = true;
		flushSync();
		expect(q('.settings-overlay')).not.toBeNull();
	});

	it('hands the sidebar the page state and its operations', async () => {
		const { native, page, q } = show();
		native.conversations = [
			{ id: 'c1', title: 'Alpha', createdAt: '2025-01-01T00:00:00Z', updatedAt: '2025-01-02T00:00:00Z' },
			{ id: 'c2', title: 'Beta', createdAt: '2025-01-01T00:00:00Z', updatedAt: '2025-01-01T00:00:00Z' }
		];
		native.turns = { c1: [], c2: [{ role: 'user', content: 'hi' }] };
		await page.conversations.load();
		flushSync();
		const titles = () => [...document.querySelectorAll('.conv-title')].map((t) => t.textContent);
		expect(titles()).toEqual(['Alpha', 'Beta']);

		// Opening a row highlights it.
		await fireEvent.click(document.querySelectorAll('.conv-item-content')[1]);
		await settle();
		expect(page.conversations.activeId).toBe('c2');
		expect(classes(document.querySelectorAll('.conv-item')[1])).toEqual(['conv-item', 'active']);

		// ✎ starts the edit through the page; typing goes into renameValue; Enter saves.
		await fireEvent.click(document.querySelectorAll('.conv-action-btn[title="Rename"]')[0]);
		expect(page.conversations.renamingId).toBe('c1');
		const input = q('.rename-input') as HTMLInputElement;
		expect([input.value, document.activeElement === input]).toEqual(['Alpha', true]);
		await fireEvent.input(input, { target: { value: '  Gamma  ' } });
		expect(page.conversations.renameValue).toBe('  Gamma  ');
		await fireEvent.keyDown(input, { key: 'Enter' });
		await settle();
		expect(native.calls('rename_conversation')).toEqual([{ conversationId: 'c1', title: 'Gamma' }]);
		expect([page.conversations.renamingId, titles()]).toEqual([null, ['Gamma', 'Beta']]);

		// Right-click opens the menu at the pointer; its Delete asks first.
		await fireEvent.contextMenu(document.querySelectorAll('.conv-item')[1], { clientX: 50, clientY: 60 });
		expect(page.conversations.contextMenu).toEqual({ x: 50, y: 60, convId: 'c2' });
		await fireEvent.click(q('.ctx-danger')!);
		expect([page.conversations.contextMenu, page.conversations.deleteTarget]).toEqual([null, 'c2']);
		await fireEvent.click(q('.modal-delete')!);
		await settle();
		expect(native.calls('delete_conversation')).toEqual([{ conversationId: 'c2' }]);
		expect([page.conversations.deleteTarget, page.conversations.activeId, titles()]).toEqual([null, null, ['Gamma']]);

		// The header's button and the sidebar's open class follow one field.
		await fireEvent.click(q('.hamburger-btn')!);
		expect(classes(q('aside'))).toEqual(['sidebar']);
	});

	it('the account panel reads and closes through the page', async () => {
		const { page, q } = show();
		page.account.panelOpen = true;
		flushSync();
		expect(q('.status-badge.not-signed-in')).not.toBeNull();
		page.account.hasKey = true;
		flushSync();
		expect(q('.status-badge.signed-in')?.textContent).toBe('Signed In');
		await fireEvent.click(q('.settings-close')!);
		expect(page.account.panelOpen).toBe(false);
		expect(q('.settings-overlay')).toBeNull();
	});

	it('signing in through the panel is an operation of the page, which then reloads', async () => {
		const { native, page, q } = show();
		native.answers.auth_login = () => {
			native.hasKey = true;
			return { success: true, user: null };
		};
		page.account.panelOpen = true;
		flushSync();
		await fireEvent.input(q('input[placeholder="Email"]')!, { target: { value: 'ada@example.com' } });
		await fireEvent.input(q('input[placeholder="Password"]')!, { target: { value: 'pw' } });
		await fireEvent.click(q('.auth-submit-btn')!);
		await settle();
		expect(native.log).toEqual([
			{ cmd: 'auth_login', args: { email: 'ada@example.com', password: 'pw' } },
			{ cmd: 'get_settings', args: {} },
			{ cmd: 'get_conversations', args: {} }
		]);
		expect(page.account.hasKey).toBe(true);
		expect(q('.status-badge.signed-in')?.textContent).toBe('Signed In');
	});

	it('holds the header groups in order', () => {
		const { q } = show();
		const left = q('header > .header-left')!;
		expect([...left.children].map((c) => [c.tagName, classes(c), c.textContent])).toEqual([
			['BUTTON', ['hamburger-btn'], '☰'],
			['IMG', ['logo'], ''],
			['SPAN', ['title'], 'Zelka Desktop'],
			['SPAN', ['backend-badge', 'backend-offline'], 'Offline'],
			['SPAN', ['status-badge'], 'Model …']
		]);
		expect(left.children[0].getAttribute('title')).toBe('Toggle sidebar');
		expect([left.children[1].getAttribute('src'), left.children[1].getAttribute('alt')]).toEqual(['/logo.png', 'Zelka']);
		const right = q('header > .header-right')!;
		expect([...right.children].map((c) => [c.tagName, classes(c), c.textContent])).toEqual([
			['BUTTON', ['settings-btn'], '⚙'],
			['BUTTON', [], 'Clear']
		]);
		expect(right.children[0].getAttribute('title')).toBe('Account');
		expect(q('header')?.nextElementSibling).not.toBeNull();
	});

	const backendCases: { mode: unknown; label: string; classes: string[] }[] = [
		{ mode: 'cloud', label: 'Cloud', classes: ['backend-badge', 'backend-cloud'] },
		{ mode: 'local', label: 'Local', classes: ['backend-badge', 'backend-local'] },
		{ mode: 'offline', label: 'Offline', classes: ['backend-badge', 'backend-offline'] },
		{ mode: 'gpu-farm', label: 'Offline', classes: ['backend-badge'] },
		{ mode: 'Cloud', label: 'Offline', classes: ['backend-badge'] },
		{ mode: 5, label: 'Offline', classes: ['backend-badge'] },
		{ mode: { backend: 'cloud' }, label: 'Offline', classes: ['backend-badge'] },
		{ mode: 'hasOwnProperty', label: 'Offline', classes: ['backend-badge'] }
	];

	it.each(backendCases)('backend $mode reads "$label"', ({ mode, label, classes: expected }) => {
		const { page, q } = show();
		page.status.backendMode = mode;
		flushSync();
		const badge = q('.backend-badge');
		expect([badge?.textContent, classes(badge)]).toEqual([label, expected]);
	});

	it.each([
		{ loaded: true, text: 'Model ✓', classes: ['status-badge', 'loaded'] },
		{ loaded: false, text: 'Model …', classes: ['status-badge'] }
	])('model badge while loaded is $loaded', ({ loaded, text, classes: expected }) => {
		const { page, q } = show();
		page.status.modelLoaded = loaded;
		flushSync();
		const badge = q('.status-badge');
		expect([badge?.textContent, classes(badge)]).toEqual([text, expected]);
	});

	it('the header buttons flip the sidebar and the account panel', async () => {
		const { page, q } = show();
		await fireEvent.click(q('.hamburger-btn')!);
		expect(page.sidebarOpen).toBe(false);
		await fireEvent.click(q('.hamburger-btn')!);
		expect(page.sidebarOpen).toBe(true);
		await fireEvent.click(q('.settings-btn')!);
		expect(page.account.panelOpen).toBe(true);
		await fireEvent.click(q('.settings-btn')!);
		expect(page.account.panelOpen).toBe(false);
	});

	it('"Clear" starts a new chat, and is disabled while an exchange runs', async () => {
		const { page, q, native } = show();
		const clear = q('.header-right > button:not(.settings-btn)') as HTMLButtonElement;
		expect(clear.disabled).toBe(false);
		await fireEvent.click(clear);
		await fireEvent.click(clear);
		await new Promise((r) => setTimeout(r, 0));
		expect(native.calls('create_conversation')).toEqual([{}, {}]);
		expect(page.conversations.activeId).toBe('new-2');

		page.exchange.loading = true;
		flushSync();
		expect(clear.disabled).toBe(true);
		// A user's click on a disabled control does nothing (click() follows that rule).
		clear.click();
		await new Promise((r) => setTimeout(r, 0));
		expect(native.calls('create_conversation')).toHaveLength(2);
		page.exchange.loading = false;
		flushSync();
		expect(clear.disabled).toBe(false);
	});
});
