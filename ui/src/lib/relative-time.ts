// The age of a conversation as the sidebar shows it.

const SECOND = 1000;

// Older rows show their date instead of an age. The year is left out: the
// list is about recent work, and the short form fits the narrow column.
const dateFormat = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });

/**
 * How long ago `timestamp` (an RFC 3339 text) was, seen from `now` (ms since
 * the epoch). A time in the future counts as "just now". A text that is not a
 * date gives the empty text rather than "Invalid Date".
 */
export function relativeTime(timestamp: string, now: number = Date.now()): string {
	const then = Date.parse(timestamp);
	if (Number.isNaN(then)) return '';
	const s = Math.floor((now - then) / SECOND);
	const m = Math.floor(s / 60);
	const h = Math.floor(m / 60);
	const d = Math.floor(h / 24);
	if (s < 60) return 'just now';
	if (m < 60) return `${m}m ago`;
	if (h < 24) return `${h}h ago`;
	// Counted in whole days since the time itself, not calendar days.
	if (d === 1) return 'Yesterday';
	if (d < 7) return `${d}d ago`;
	return dateFormat.format(then);
}

/** The time a row's age is counted from: its last change, else its creation. */
export function rowTime(row: { createdAt: string; updatedAt: string }): string {
	return row.updatedAt || row.createdAt;
}
