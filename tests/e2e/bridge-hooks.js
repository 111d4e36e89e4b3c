// Installed in the page before any of its own scripts run (Chromium: an init
// script of the browser context; WebKitGTK under WebDriver: served by the dev
// bridge with --serve-hooks, see webkit/README.md): maps the three
// hooks of the window's IPC contract onto the dev bridge, so the page's code
// is exactly the one the window runs.
//
// - window.webkit.messageHandlers.ipc.postMessage(text) posts the call to
//   /ipc and resolves with the envelope text the bridge answers;
// - window.__zelkaIpc.emit(name, payload) is fed from the bridge's /events
//   stream, which carries the events the page listens to: the router picks
//   them, as it does for the window, so an event:unlisten ends delivery here
//   just as it does there, and this script keeps no list of its own.
(() => {
	if (window.top !== window) return;

	// The stream is read as it comes: an EventSource hands on only the names
	// it was told beforehand.
	const stream = fetch('/events', { cache: 'no-store' });
	// No call goes out before the stream is open: the bridge follows from the
	// moment it answers /events, so no event caused by a call can be missed.
	const opened = stream.then(
		() => undefined,
		() => undefined
	);

	// One frame of the bridge: "event: <name>", then one "data: " line per
	// line of the payload; a line that starts with ":" is a keep-alive.
	function deliver(frame) {
		let name = null;
		const data = [];
		for (const line of frame.split('\n')) {
			if (line.startsWith('event: ')) name = line.slice(7);
			else if (line.startsWith('data: ')) data.push(line.slice(6));
		}
		if (name === null || data.length === 0) return;
		let payload;
		try {
			payload = JSON.parse(data.join('\n'));
		} catch {
			return;
		}
		// Looked up per event: the page installs its hub lazily.
		window.__zelkaIpc?.emit(name, payload);
	}

	stream
		.then(async (response) => {
			const reader = response.body.getReader();
			const decoder = new TextDecoder();
			let pending = '';
			for (;;) {
				const { value, done } = await reader.read();
				if (done) return;
				pending += decoder.decode(value, { stream: true });
				let end;
				while ((end = pending.indexOf('\n\n')) !== -1) {
					deliver(pending.slice(0, end));
					pending = pending.slice(end + 2);
					// What the page queued for the event settles before the next
					// one, as after each of the window's script runs.
					await undefined;
				}
			}
		})
		.catch(() => {
			// The bridge has gone: no more events, as in a window that closed.
		});

	async function postMessage(text) {
		await opened;
		const response = await fetch('/ipc', {
			method: 'POST',
			headers: { 'Content-Type': 'application/json' },
			body: String(text)
		});
		return await response.text();
	}

	// The whole namespace is replaced, never a part of it. In WebKit,
	// window.webkit exists once the browser has a script message handler (the
	// program's window has "ipc"; MiniBrowser under WebDriver has none, so it
	// is absent there): WebKit lets a script assign window.webkit itself, also
	// after it has been read, but messageHandlers and the handlers in it are
	// read-only (assigning them throws in strict code, silently does nothing
	// otherwise). Chromium has no window.webkit at all.
	window.webkit = { messageHandlers: { ipc: { postMessage } } };
})();
