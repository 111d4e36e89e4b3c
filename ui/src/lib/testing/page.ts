// A whole page on the test doubles: the native side, a clock that moves
// only when told and a status server, with what the page alerts and logs.

import { AppPage } from '$lib/app.svelte';
import type { ConversationRow, Turn } from '$lib/commands';
import { FakeNative, FakeStatusServer, ManualClock, settle } from './fakes';

const mounted: (() => void)[] = [];

/** Ends every page mounted since the last call; for afterEach. */
export function unmountPages(): void {
	for (const end of mounted.splice(0)) end();
}

export function row(id: string, title: string, updatedAt = '2025-03-01T10:00:00Z'): ConversationRow {
	return { id, title, createdAt: '2025-03-01T09:00:00Z', updatedAt };
}

export function harness() {
	const native = new FakeNative();
	const clock = new ManualClock();
	const server = new FakeStatusServer();
	const alerts: string[] = [];
	const consoleLines: unknown[][] = [];
	const page = new AppPage(
		native.deps({
			clock,
			fetch: server.fetch,
			alert: (m) => alerts.push(m),
			console: { error: (...data: unknown[]) => consoleLines.push(data) }
		})
	);
	const mount = async () => {
		mounted.push(page.mount());
		await settle();
	};
	return { native, clock, server, alerts, consoleLines, page, mount };
}

/** A mounted page on the main screen with `conversations` stored, its command log emptied. */
export async function ready(conversations: ConversationRow[] = [row('c1', 'First'), row('c2', 'Second')]) {
	const h = harness();
	h.native.files = { sidecar: true, model: true };
	h.native.conversations = conversations;
	h.native.turns = Object.fromEntries(conversations.map((c) => [c.id, [{ role: 'user', content: c.title }] as Turn[]]));
	await h.mount();
	h.native.log = [];
	return h;
}
