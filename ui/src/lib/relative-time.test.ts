import { describe, expect, it } from 'vitest';
import { relativeTime, rowTime } from './relative-time';

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

// A fixed "now" in the local time zone, so the date form is the same wherever the test runs.
const now = new Date(2025, 2, 12, 15, 30, 0).getTime();
const ago = (ms: number) => new Date(now - ms).toISOString();

describe('relativeTime', () => {
	const cases: { name: string; timestamp: string; text: string }[] = [
		{ name: '0 s', timestamp: ago(0), text: 'just now' },
		{ name: '59 s', timestamp: ago(59 * SEC), text: 'just now' },
		{ name: '59.999 s', timestamp: ago(60 * SEC - 1), text: 'just now' },
		{ name: '60 s', timestamp: ago(60 * SEC), text: '1m ago' },
		{ name: '5 min', timestamp: ago(5 * MIN + 30 * SEC), text: '5m ago' },
		{ name: '59 min 59 s', timestamp: ago(HOUR - SEC), text: '59m ago' },
		{ name: '60 min', timestamp: ago(HOUR), text: '1h ago' },
		{ name: '23 h 59 min', timestamp: ago(23 * HOUR + 59 * MIN), text: '23h ago' },
		{ name: '24 h', timestamp: ago(DAY), text: 'Yesterday' },
		{ name: '47 h 59 min', timestamp: ago(2 * DAY - MIN), text: 'Yesterday' },
		{ name: '48 h', timestamp: ago(2 * DAY), text: '2d ago' },
		{ name: '6 d 23 h', timestamp: ago(6 * DAY + 23 * HOUR), text: '6d ago' },
		{ name: '7 d', timestamp: new Date(2025, 2, 5, 15, 30, 0).toISOString(), text: 'Mar 5' },
		{ name: 'a year and more', timestamp: new Date(2023, 11, 31, 12, 0, 0).toISOString(), text: 'Dec 31' },
		{ name: 'in the future', timestamp: ago(-3 * DAY), text: 'just now' },
		{ name: 'unparsable', timestamp: 'yesterday-ish', text: '' },
		{ name: 'empty', timestamp: '', text: '' }
	];

	it.each(cases)('$name: "$text"', ({ timestamp, text }) => {
		expect(relativeTime(timestamp, now)).toBe(text);
	});

	// The store writes 3, 6 or 9 fraction digits, or none.
	it.each(['', '.123', '.123456', '.123456789'])('reads a time with the fraction "%s"', (fraction) => {
		const at = Date.parse('2025-03-12T13:00:00Z');
		expect(relativeTime(`2025-03-12T10:00:01${fraction}Z`, at)).toBe('2h ago');
		expect(relativeTime(`2025-03-12T12:59:01${fraction}+00:00`, at)).toBe('just now');
	});

	it('counts from the clock when none is given', () => {
		expect(relativeTime(new Date(Date.now() - 3 * HOUR - MIN).toISOString())).toBe('3h ago');
	});
});


describe('rowTime', () => {
	it.each([
		{ createdAt: 'c', updatedAt: 'u', time: 'u' },
		{ createdAt: 'c', updatedAt: '', time: 'c' },
		{ createdAt: '', updatedAt: '', time: '' }
	])('updated "$updatedAt", created "$createdAt" counts from "$time"', ({ createdAt, updatedAt, time }) => {
		expect(rowTime({ createdAt, updatedAt })).toBe(time);
	});
});
