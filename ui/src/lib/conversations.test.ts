// The conversations part: creating, opening, renaming and deleting, with
// the context menu and its closing rule.

import { flushSync } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { deferred } from './testing/fakes';
import { ready, row, unmountPages } from './testing/page';

afterEach(unmountPages);

describe('conversation operations', () => {
	it('create creates a conversation, empties the view and reloads the list', async () => {
		const { native, page } = await ready();
		await page.conversations.create();
		expect(native.commands()).toEqual(['create_conversation', 'get_conversations']);
		expect(native.calls('create_conversation')).toEqual([{}]);
		expect(page.conversations.activeId).toBe('new-1');
		expect(page.conversations.messages).toEqual([]);
		expect(page.conversations.list.map((c) => c.id)).toEqual(['new-1', 'c1', 'c2']);
	});

	it('create changes nothing when the creation fails', async () => {
		const { native, page } = await ready();
		native.answers.create_conversation = () => {
			throw 'Database not initialized';
		};
		await page.conversations.create();
		expect(native.commands()).toEqual(['create_conversation']);
		expect(page.conversations.activeId).toBe('c1');
		expect(page.conversations.messages).toEqual([{ role: 'user', content: 'First' }]);
	});

	const switchCases: { name: string; answer: () => unknown; active: string; messages: unknown[] }[] = [
		{
			name: 'takes the turns as they come',
			answer: () => [{ role: 'agent', content: 'a', images: ['zelka-map://x?y=1'] }, { role: 'user', content: 'u' }],
			active: 'c2',
			messages: [{ role: 'agent', content: 'a', images: ['zelka-map://x?y=1'] }, { role: 'user', content: 'u' }]
		},
		{ name: 'takes an absent answer as no turns', answer: () => null, active: 'c2', messages: [] },
		{
			name: 'changes nothing on failure',
			answer: () => {
				throw 'Failed to read conversation c2: gone';
			},
			active: 'c1',
			messages: [{ role: 'user', content: 'First' }]
		}
	];

	it.each(switchCases)('open $name', async ({ answer, active, messages }) => {
		const { native, page } = await ready();
		native.answers.switch_conversation = answer;
		await page.conversations.open('c2');
		expect(native.calls('switch_conversation')).toEqual([{ conversationId: 'c2' }]);
		expect(page.conversations.activeId).toBe(active);
		expect(page.conversations.messages).toEqual(messages);
	});

	it('showMenu suppresses the browser menu and opens ours at the pointer', async () => {
		const { page } = await ready();
		const event = new MouseEvent('contextmenu', { clientX: 120, clientY: 48, bubbles: true, cancelable: true });
		let propagated = false;
		document.body.addEventListener('contextmenu', () => (propagated = true), { once: true });
		const target = document.createElement('div');
		document.body.append(target);
		target.addEventListener('contextmenu', (e) => page.conversations.showMenu(e, 'c2'), { once: true });
		target.dispatchEvent(event);
		target.remove();
		expect(event.defaultPrevented).toBe(true);
		expect(propagated).toBe(false);
		expect(page.conversations.contextMenu).toEqual({ x: 120, y: 48, convId: 'c2' });
	});

	it('closes the context menu 150 ms after any click, seen before the clicked element stops it', async () => {
		const { page, clock } = await ready();
		const button = document.createElement('button');
		button.addEventListener('click', (e) => e.stopPropagation());
		document.body.append(button);
		try {
			page.conversations.contextMenu = { x: 1, y: 2, convId: 'c1' };
			flushSync();
			button.click();
			clock.advance(100);
			expect(page.conversations.contextMenu).not.toBeNull();
			// A second click starts the wait again.
			button.click();
			clock.advance(100);
			expect(page.conversations.contextMenu).not.toBeNull();
			clock.advance(50);
			expect(page.conversations.contextMenu).toBeNull();
			flushSync();

			// Without a menu, clicks start nothing.
			button.click();
			expect(clock.pending().filter((t) => t.every === null)).toEqual([]);
		} finally {
			button.remove();
		}
	});

	it('a new menu cancels the closing of the old one', async () => {
		const { page, clock } = await ready();
		page.conversations.contextMenu = { x: 1, y: 2, convId: 'c1' };
		flushSync();
		document.body.click();
		page.conversations.contextMenu = { x: 5, y: 6, convId: 'c2' };
		flushSync();
		clock.advance(1000);
		expect(page.conversations.contextMenu).toEqual({ x: 5, y: 6, convId: 'c2' });
	});

	it('the page going away removes the click listener and the pending timer', async () => {
		const { page, clock } = await ready();
		page.conversations.contextMenu = { x: 1, y: 2, convId: 'c1' };
		flushSync();
		document.body.click();
		unmountPages();
		expect(clock.pending().filter((t) => t.every === null)).toEqual([]);
		document.body.click();
		expect(clock.pending()).toEqual([]);
		expect(page.conversations.contextMenu).not.toBeNull();
	});

	const renameStartCases: { id: string; value: string }[] = [
		{ id: 'c2', value: 'Second' },
		{ id: 'c3', value: '' },
		{ id: 'unknown', value: '' }
	];

	it.each(renameStartCases)('startRename $id starts the edit with "$value"', async ({ id, value }) => {
		const { page } = await ready([row('c1', 'First'), row('c2', 'Second'), row('c3', '')]);
		page.conversations.contextMenu = { x: 0, y: 0, convId: id };
		page.conversations.renameValue = 'stale';
		page.conversations.startRename(id);
		expect([page.conversations.renamingId, page.conversations.renameValue, page.conversations.contextMenu]).toEqual([id, value, null]);
	});

	const saveCases: {
		name: string;
		renamingId: string | null;
		value: string;
		fail?: string;
		calls: unknown[];
		alerts: string[];
		reloads: number;
	}[] = [
		{ name: 'no edit under way', renamingId: null, value: 'x', calls: [], alerts: [], reloads: 0 },
		{ name: 'a blank title', renamingId: 'c1', value: ' \t ', calls: [], alerts: [], reloads: 0 },
		{ name: 'an empty title', renamingId: 'c1', value: '', calls: [], alerts: [], reloads: 0 },
		{
			name: 'a title with blanks around it',
			renamingId: 'c1',
			value: '  Trip plans ',
			calls: [{ conversationId: 'c1', title: 'Trip plans' }],
			alerts: [],
			reloads: 1
		},
		{
			name: 'an unchanged title',
			renamingId: 'c1',
			value: 'First',
			calls: [{ conversationId: 'c1', title: 'First' }],
			alerts: [],
			reloads: 1
		},
		{
			name: 'a failing rename',
			renamingId: 'c1',
			value: 'New',
			fail: 'Failed to write conversation c1: read-only',
			calls: [{ conversationId: 'c1', title: 'New' }],
			alerts: ['Rename failed: Failed to write conversation c1: read-only'],
			reloads: 0
		}
	];

	it.each(saveCases)('saveRename with $name', async ({ renamingId, value, fail, calls, alerts, reloads }) => {
		const h = await ready();
		if (fail) {
			h.native.answers.rename_conversation = () => {
				throw fail;
			};
		}
		h.page.conversations.renamingId = renamingId;
		h.page.conversations.renameValue = value;
		await h.page.conversations.saveRename();
		expect(h.native.calls('rename_conversation')).toEqual(calls);
		expect(h.alerts).toEqual(alerts);
		expect(h.native.calls('get_conversations')).toHaveLength(reloads);
		expect(h.page.conversations.renamingId).toBeNull();
		if (reloads) expect(h.page.conversations.list.find((c) => c.id === 'c1')?.title).toBe(value.trim());
	});

	it('saveRename sends one rename when the field loses focus while the save is out', async () => {
		const h = await ready();
		const answer = deferred<null>();
		h.native.answers.rename_conversation = () => answer.promise;
		h.page.conversations.renamingId = 'c1';
		h.page.conversations.renameValue = 'Once';
		const enter = h.page.conversations.saveRename();
		const blur = h.page.conversations.saveRename();
		answer.resolve(null);
		await Promise.all([enter, blur]);
		expect(h.native.calls('rename_conversation')).toEqual([{ conversationId: 'c1', title: 'Once' }]);
		expect(h.page.conversations.renamingId).toBeNull();
	});

	it('cancelRename ends the edit without a command', async () => {
		const { native, page } = await ready();
		page.conversations.startRename('c1');
		page.conversations.cancelRename();
		expect(page.conversations.renamingId).toBeNull();
		expect(native.log).toEqual([]);
	});

	const deleteCases: {
		name: string;
		target: string | null;
		fail?: string;
		calls: unknown[];
		active: string | null;
		messages: number;
		alerts: string[];
		listed: string[];
	}[] = [
		{
			name: 'the open conversation',
			target: 'c1',
			calls: [{ conversationId: 'c1' }],
			active: null,
			messages: 0,
			alerts: [],
			listed: ['c2']
		},
		{
			name: 'another conversation',
			target: 'c2',
			calls: [{ conversationId: 'c2' }],
			active: 'c1',
			messages: 1,
			alerts: [],
			listed: ['c1']
		},
		{
			name: 'a failing delete',
			target: 'c1',
			fail: 'Failed to delete conversation c1: busy',
			calls: [{ conversationId: 'c1' }],
			active: 'c1',
			messages: 1,
			alerts: ['Delete failed: Failed to delete conversation c1: busy'],
			listed: ['c1', 'c2']
		},
		{ name: 'no pending delete', target: null, calls: [], active: 'c1', messages: 1, alerts: [], listed: ['c1', 'c2'] }
	];

	it.each(deleteCases)('confirmDelete with $name', async ({ target, fail, calls, active, messages, alerts, listed }) => {
		const h = await ready();
		if (fail) {
			h.native.answers.delete_conversation = () => {
				throw fail;
			};
		}
		if (target) {
			h.page.conversations.contextMenu = { x: 0, y: 0, convId: target };
			h.page.conversations.askDelete(target);
			expect(h.page.conversations.contextMenu).toBeNull();
		}
		expect(h.page.conversations.deleteTarget).toBe(target);
		await h.page.conversations.confirmDelete();
		expect(h.native.calls('delete_conversation')).toEqual(calls);
		expect(h.page.conversations.activeId).toBe(active);
		expect(h.page.conversations.messages).toHaveLength(messages);
		expect(h.alerts).toEqual(alerts);
		expect(h.page.conversations.list.map((c) => c.id)).toEqual(listed);
		expect(h.native.calls('get_conversations')).toHaveLength(calls.length > 0 && !fail ? 1 : 0);
		expect(h.page.conversations.deleteTarget).toBeNull();
	});

	it('cancelDelete drops the pending delete', async () => {
		const { native, page } = await ready();
		page.conversations.askDelete('c1');
		page.conversations.cancelDelete();
		expect(page.conversations.deleteTarget).toBeNull();
		expect(native.log).toEqual([]);
	});

	it('load keeps the list and writes the console line on failure', async () => {
		const h = await ready();
		h.native.answers.get_conversations = () => {
			throw 'Failed to read conversations dir: denied';
		};
		await h.page.conversations.load();
		expect(h.page.conversations.list.map((c) => c.id)).toEqual(['c1', 'c2']);
		expect(h.consoleLines).toEqual([['loadConversations failed:', 'Failed to read conversations dir: denied']]);
	});
});
