// The status part: the poll of the model server that feeds the header's badges.

import { afterEach, describe, expect, it } from 'vitest';
import { STATUS_MAX_IN_FLIGHT, STATUS_POLL_MS } from './status.svelte';
import { STATUS_URL } from './sidecar';
import { FakeStatusServer, settle } from './testing/fakes';
import { harness, unmountPages } from './testing/page';

afterEach(unmountPages);

describe('status poll', () => {
	it('asks the status address at once and then every 3000 ms, with one timer only', async () => {
		const { server, clock, page, mount, native } = harness();
		native.files = { sidecar: true, model: true };
		await mount();
		expect(server.requests.map((r) => r.url)).toEqual([STATUS_URL]);
		expect(Object.keys(server.requests[0].init)).toEqual(['signal']);
		clock.advance(STATUS_POLL_MS - 1);
		expect(server.requests).toHaveLength(1);
		clock.advance(1);
		expect(server.requests).toHaveLength(2);
		clock.advance(2 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(4);
		for (let i = 0; i < 4; i++) server.answer(i, '{}');

		await page.logout();
		page.status.start();
		expect(clock.pending().filter((t) => t.every !== null)).toEqual([{ every: STATUS_POLL_MS, dueIn: STATUS_POLL_MS }]);
		clock.advance(STATUS_POLL_MS);
		expect(server.requests).toHaveLength(5);
	});

	const readCases: { name: string; body: string; status?: number; backendMode: unknown; modelLoaded: boolean }[] = [
		{ name: 'cloud and loaded', body: '{"backend":"cloud","model_loaded":true}', backendMode: 'cloud', modelLoaded: true },
		{ name: 'local, not loaded', body: '{"backend":"local","model_loaded":false}', backendMode: 'local', modelLoaded: false },
		{ name: 'offline', body: '{"backend":"offline","model_loaded":false}', backendMode: 'offline', modelLoaded: false },
		{ name: 'another text', body: '{"backend":"gpu-farm","model_loaded":true}', backendMode: 'gpu-farm', modelLoaded: true },
		{ name: 'an empty object', body: '{}', backendMode: 'offline', modelLoaded: false },
		{ name: 'an empty backend', body: '{"backend":"","model_loaded":1}', backendMode: 'offline', modelLoaded: true },
		{ name: 'a null backend', body: '{"backend":null}', backendMode: 'offline', modelLoaded: false },
		{ name: 'a false backend', body: '{"backend":false}', backendMode: 'offline', modelLoaded: false },
		{ name: 'a zero backend', body: '{"backend":0}', backendMode: 'offline', modelLoaded: false },
		{ name: 'a number backend', body: '{"backend":5}', backendMode: 5, modelLoaded: false },
		{ name: 'an object backend', body: '{"backend":{"a":1}}', backendMode: { a: 1 }, modelLoaded: false },
		{ name: 'model_loaded a text', body: '{"backend":"local","model_loaded":"yes"}', backendMode: 'local', modelLoaded: true },
		{ name: 'model_loaded "false"', body: '{"backend":"local","model_loaded":"false"}', backendMode: 'local', modelLoaded: true },
		{ name: 'model_loaded empty text', body: '{"backend":"local","model_loaded":""}', backendMode: 'local', modelLoaded: false },
		{ name: 'model_loaded zero', body: '{"backend":"local","model_loaded":0}', backendMode: 'local', modelLoaded: false },
		{ name: 'model_loaded null', body: '{"backend":"local","model_loaded":null}', backendMode: 'local', modelLoaded: false },
		{ name: 'model_loaded a list', body: '{"backend":"local","model_loaded":[]}', backendMode: 'local', modelLoaded: true },
		{ name: 'a JSON list', body: '[1,2]', backendMode: 'offline', modelLoaded: false },
		{ name: 'a JSON number', body: '42', backendMode: 'offline', modelLoaded: false },
		{ name: 'a 201 status', body: '{"backend":"cloud"}', status: 201, backendMode: 'cloud', modelLoaded: false },
		{ name: 'a 299 status', body: '{"backend":"local","model_loaded":true}', status: 299, backendMode: 'local', modelLoaded: true }
	];

	it.each(readCases)('reads $name', async ({ body, status, backendMode, modelLoaded }) => {
		const { server, page } = harness();
		// Start from values that each reading changes.
		page.status.backendMode = 'previous';
		page.status.modelLoaded = !modelLoaded;
		const poll = page.status.poll();
		server.answer(0, body, status);
		await poll;
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual([backendMode, modelLoaded]);
	});

	const keepCases: { name: string; reply: (s: FakeStatusServer) => void }[] = [
		{ name: 'a body that is not JSON', reply: (s) => s.answer(1, 'not json') },
		{ name: 'the JSON null', reply: (s) => s.answer(1, 'null') },
		{ name: 'an empty body', reply: (s) => s.answer(1, '') },
		{ name: 'status 500', reply: (s) => s.answer(1, '{"backend":"cloud","model_loaded":false}', 500) },
		{ name: 'status 404', reply: (s) => s.answer(1, '{}', 404) },
		{ name: 'a failed request', reply: (s) => s.fail(1, new TypeError('Load failed')) }
	];

	it.each(keepCases)('keeps the badges on $name', async ({ reply }) => {
		const { server, page } = harness();
		const first = page.status.poll();
		server.answer(0, '{"backend":"local","model_loaded":true}');
		await first;
		const second = page.status.poll();
		reply(server);
		await second;
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['local', true]);
	});

	it('keeps the initial badges while no server answers', async () => {
		const { server, clock, page, mount } = harness();
		await mount();
		for (let i = 0; i < 3; i++) {
			server.fail(i, new TypeError('Could not connect to server'));
			clock.advance(STATUS_POLL_MS);
		}
		await settle();
		expect(server.requests).toHaveLength(4);
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['offline', false]);
	});

	it('waits for a slow answer: one after 10 s updates the badges and no request is given up', async () => {
		const { server, clock, page, mount } = harness();
		await mount();
		clock.advance(10_000);
		expect(server.requests).toHaveLength(4);
		server.answer(0, '{"backend":"local","model_loaded":true}');
		await settle();
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['local', true]);
		expect(server.requests.filter((r) => r.init.signal.aborted)).toEqual([]);
	});

	type Reply = [index: number, reply: (s: FakeStatusServer, i: number) => void];
	const cloud = (s: FakeStatusServer, i: number) => s.answer(i, '{"backend":"cloud","model_loaded":true}');
	const local = (s: FakeStatusServer, i: number) => s.answer(i, '{"backend":"local","model_loaded":false}');
	const orderCases: { name: string; replies: Reply[]; badges: [unknown, boolean] }[] = [
		{ name: 'an older answer after a newer one is dropped', replies: [[1, local], [0, cloud]], badges: ['local', false] },
		{ name: 'answers in order are each applied', replies: [[0, cloud], [1, local]], badges: ['local', false] },
		{
			name: 'an older answer after the newest one is dropped, also between them',
			replies: [[2, local], [1, cloud], [0, cloud]],
			badges: ['local', false]
		},
		{
			name: 'an older answer after a newer failure is applied',
			replies: [[1, (s, i) => s.fail(i, new TypeError('Load failed'))], [0, cloud]],
			badges: ['cloud', true]
		},
		{
			name: 'an older answer after a newer error status is applied',
			replies: [[1, (s, i) => s.answer(i, '{"backend":"local"}', 503)], [0, cloud]],
			badges: ['cloud', true]
		},
		{
			name: 'an older answer after a newer JSON null is applied',
			replies: [[1, (s, i) => s.answer(i, 'null')], [0, cloud]],
			badges: ['cloud', true]
		}
	];

	it.each(orderCases)('$name', async ({ replies, badges }) => {
		const { server, clock, page, mount } = harness();
		await mount();
		clock.advance(2 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(3);
		for (const [index, reply] of replies) {
			reply(server, index);
			await settle();
		}
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(badges);
	});

	it('keeps at most four requests open and sends again once one ends', async () => {
		const { server, clock, page, mount } = harness();
		await mount();
		clock.advance(20 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(STATUS_MAX_IN_FLIGHT);
		expect(STATUS_MAX_IN_FLIGHT).toBe(4);
		expect(server.requests.filter((r) => r.init.signal.aborted)).toEqual([]);

		// A failed request frees its place for the next tick, and only for that one.
		server.fail(1, new TypeError('Load failed'));
		await settle();
		clock.advance(STATUS_POLL_MS);
		expect(server.requests).toHaveLength(5);
		clock.advance(5 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(5);

		// The first request, a minute old, still counts when it answers.
		server.answer(0, '{"backend":"cloud","model_loaded":true}');
		await settle();
		expect([page.status.backendMode, page.status.modelLoaded]).toEqual(['cloud', true]);
		clock.advance(STATUS_POLL_MS);
		expect(server.requests).toHaveLength(6);
	});

	it('stops with the page, giving up every open request', async () => {
		const { server, clock, mount } = harness();
		await mount();
		clock.advance(2 * STATUS_POLL_MS);
		unmountPages();
		expect(server.requests.map((r) => r.init.signal.aborted)).toEqual([true, true, true]);
		clock.advance(10 * STATUS_POLL_MS);
		expect(server.requests).toHaveLength(3);
	});
});
