// Images for the next message, from the clipboard or the file chooser, handed
// on as bare Base64 (the data URL after its first comma).

export type ImageSink = (base64: string) => void;

/** The part of the asynchronous clipboard that a paste reads. */
export type ClipboardReader = Pick<Clipboard, 'read'>;

const isImage = (type: string) => type.startsWith('image/');

/** Reads `file` as a data URL and hands on its Base64 once read. */
export function readImage(file: Blob, onImage: ImageSink): void {
	const reader = new FileReader();
	reader.onload = () => {
		const url = String(reader.result);
		onImage(url.slice(url.indexOf(',') + 1));
	};
	reader.readAsDataURL(file);
}

/**
 * A paste into the text box: every image on the clipboard is read and handed
 * on, and the paste itself is cancelled, so text pasted together with an
 * image is dropped. A paste without images proceeds as usual.
 */
export function pasteImages(event: ClipboardEvent, onImage: ImageSink, clipboard: ClipboardReader | undefined): void {
	const data = event.clipboardData;
	if (!data) return;
	let found = false;
	for (const item of data.items) {
		if (!isImage(item.type)) continue;
		found = true;
		const file = item.getAsFile();
		if (file) readImage(file, onImage);
	}
	if (found) {
		event.preventDefault();
		return;
	}
	// WebKitGTK shows a paste nothing at all while the clipboard holds an
	// image, not even the text beside it. Reading the clipboard itself is
	// granted to the page during the user's own paste and does give the
	// image, so such a paste is taken over and read from there.
	if (data.types.length > 0 || !clipboard) return;
	event.preventDefault();
	void pasteFromClipboard(clipboard, onImage);
}

async function pasteFromClipboard(clipboard: ClipboardReader, onImage: ImageSink): Promise<void> {
	let items: ClipboardItem[];
	try {
		items = await clipboard.read();
	} catch {
		// Refused or empty: the paste brings nothing.
		return;
	}
	const images = items.flatMap((item) => item.types.filter(isImage).map((type) => ({ item, type })));
	for (const { item, type } of images) {
		item.getType(type).then(
			(blob) => readImage(blob, onImage),
			() => {}
		);
	}
	if (images.length > 0) return;
	// No image after all: the text goes in where the paste would have put it,
	// as typing does, so the box's binding and its undo history follow.
	const withText = items.find((item) => item.types.includes('text/plain'));
	if (!withText) return;
	const text = await (await withText.getType('text/plain')).text();
	document.execCommand('insertText', false, text);
}
