// Links in messages open outside the page: inside the shell through its URL
// opener, which hands them to the desktop (and refuses kinds of address it
// does not allow; a refusal opens nothing); in a plain browser in a new
// window. The page itself never navigates away.

import { hasBridge, openUrl } from './ipc';

export function openExternal(url: string): void {
	if (hasBridge()) {
		openUrl(url).catch(() => {});
	} else {
		window.open(url, '_blank', 'noopener,noreferrer');
	}
}

/** A click in rendered Markdown: one on or inside a link opens it outside instead. */
export function interceptLinkClick(event: MouseEvent): void {
	const target = event.target;
	if (!(target instanceof Element)) return;
	const link = target.closest('a');
	if (!link) return;
	const address = resolvedAddress(link);
	if (address === '') return;
	event.preventDefault();
	openExternal(address);
}

const XLINK = 'http://www.w3.org/1999/xlink';

/** An HTML link's own resolved address; an SVG link's, resolved the same way. */
function resolvedAddress(link: Element): string {
	if (link instanceof HTMLAnchorElement) return link.href;
	const href = link.getAttribute('href') ?? link.getAttributeNS(XLINK, 'href');
	if (href === null) return '';
	try {
		return new URL(href, document.baseURI).href;
	} catch {
		return '';
	}
}
