import { fireEvent, render } from '@testing-library/svelte';
import { flushSync } from 'svelte';
import { describe, expect, it } from 'vitest';
import { AppPage } from '$lib/app.svelte';
import { FakeNative } from '$lib/testing/fakes';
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
	it('lays out sidebar, header, chat view and input area, then the panels', () => {
		const { view, page } = show();
		page.contextMenu = { x: 1, y: 2, convId: 'c' };
		page.deleteTarget = 'c';
		flushSync();
		const top = [...view.container.children].map((c) => classes(c).join(' ') || c.getAttribute('data-slot'));
		expect(top).toEqual(['app-layout', 'account-panel', 'context-menu', 'delete-dialog']);
		const layout = view.container.querySelector('.app-layout')!;
		expect([...layout.children].map((c) => c.getAttribute('data-slot') ?? classes(c).join(' '))).toEqual([
			'sidebar',
			'main-content'
		]);
		const main = layout.querySelector('.main-content')!;
		expect([...main.children].map((c) => c.getAttribute('data-slot') ?? (classes(c).join(' ') || c.tagName))).toEqual([
			'HEADER',
			'chat',
			'input-area'
		]);
	});

	it('shows the context menu and delete dialog places only while they are set', () => {
		const { page, q } = show();
		expect(q('[data-slot="context-menu"]')).toBeNull();
		expect(q('[data-slot="delete-dialog"]')).toBeNull();
		page.contextMenu = { x: 1, y: 2, convId: 'c' };
		flushSync();
		expect(q('[data-slot="context-menu"]')).not.toBeNull();
		page.contextMenu = null;
		page.deleteTarget = 'c';
		flushSync();
		expect(q('[data-slot="context-menu"]')).toBeNull();
		expect(q('[data-slot="delete-dialog"]')).not.toBeNull();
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
		page.backendMode = mode;
		flushSync();
		const badge = q('.backend-badge');
		expect([badge?.textContent, classes(badge)]).toEqual([label, expected]);
	});

	it.each([
		{ loaded: true, text: 'Model ✓', classes: ['status-badge', 'loaded'] },
		{ loaded: false, text: 'Model …', classes: ['status-badge'] }
	])('model badge while loaded is $loaded', ({ loaded, text, classes: expected }) => {
		const { page, q } = show();
		page.modelLoaded = loaded;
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
		expect(page.accountPanelOpen).toBe(true);
		await fireEvent.click(q('.settings-btn')!);
		expect(page.accountPanelOpen).toBe(false);
	});

	it('"Clear" starts a new chat, and is disabled while an exchange runs', async () => {
		const { page, q, native } = show();
		const clear = q('.header-right > button:not(.settings-btn)') as HTMLButtonElement;
		expect(clear.disabled).toBe(false);
		await fireEvent.click(clear);
		await fireEvent.click(clear);
		await new Promise((r) => setTimeout(r, 0));
		expect(native.calls('create_conversation')).toEqual([{}, {}]);
		expect(page.activeConversationId).toBe('new-2');

		page.loading = true;
		flushSync();
		expect(clear.disabled).toBe(true);
		// A user's click on a disabled control does nothing (click() follows that rule).
		clear.click();
		await new Promise((r) => setTimeout(r, 0));
		expect(native.calls('create_conversation')).toHaveLength(2);
		page.loading = false;
		flushSync();
		expect(clear.disabled).toBe(false);
	});
});
