// What a failed command leaves on the page.

/**
 * The text to show for a failure: the command's error when it is a text (the
 * IPC client always rejects with one), else the message of a thrown error,
 * else `fallback`.
 */
export function failureText(error: unknown, fallback: string): string {
	if (typeof error === 'string') return error;
	const message = (error as { message?: unknown } | null | undefined)?.message;
	if (typeof message === 'string' && message !== '') return message;
	return fallback;
}
