// What a failure leaves on the page.

/**
 * The text to show for a failure: the error itself when it is a text (the
 * IPC client always rejects with one), else the message of a thrown error
 * when it has one, else `fallback` (by default the error written as text).
 */
export function failureText(error: unknown, fallback: string = String(error)): string {
	if (typeof error === 'string') return error;
	const message = (error as { message?: unknown } | null | undefined)?.message;
	if (typeof message === 'string' && message !== '') return message;
	return fallback;
}
