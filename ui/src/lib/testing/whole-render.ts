// One whole render of a text, converted and sanitised in one go on the
// page's thread: what a view ends up showing once its render is done. The
// views never use it (see markdown.ts); it is the reference the tests hold
// their drawing to.

import { sanitize } from '../markdown';
import { convert } from '../markdown-convert';

export function renderMarkdown(text: string): string {
	return sanitize(convert(text));
}
