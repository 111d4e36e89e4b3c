// Installed in the page before any of its own scripts run (Chromium: an init
// script of the browser context; WebKitGTK under WebDriver: served by the dev
// bridge with --serve-hooks, see webkit/README.md): maps the three
// hooks of the window's IPC contract onto the dev bridge, so the page's code
// is exactly the one the window runs.
//
// - window.webkit.messageHandlers.ipc.postMessage(text) posts the call to
//   /ipc and resolves with the envelope text the bridge answers;
// - window.__zelkaIpc.emit(name, payload) is fed from the bridge's /events
//   stream, for every event the page has asked to listen to.
(() => {
	if (window.top !== window) return;

	const source = new EventSource('/events');
	// No call goes out before the stream is open: the bridge follows from the
	// moment it answers /events, so no event caused by a call can be missed.
	const opened = new Promise((resolve) => source.addEventListener('open', () => resolve(), { once: true }));

	const followed = new Set();
	function follow(name) {
		if (followed.has(name)) return;
		followed.add(name);
		source.addEventListener(name, (event) => {
			let payload;
			try {
				payload = JSON.parse(event.data);
			} catch {
				return;
			}
			// Looked up per event: the page installs its hub lazily.
			window.__zelkaIpc?.emit(name, payload);
		});
	}

	async function postMessage(text) {
		await opened;
		try {
			const message = JSON.parse(text);
			if (message?.cmd === 'event:listen' && typeof message.args?.event === 'string') follow(message.args.event);
		} catch {
			// Not JSON: the bridge answers it with the same error as the window.
		}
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
