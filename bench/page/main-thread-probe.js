// Runs before the page's own scripts: a 10 ms timer whose longest gap between
// two ticks tells how long the main thread was kept from it. A benchmark
// reads window.__mainThreadProbe and may reset() it before what it measures.
(() => {
	if (window.top !== window) return;
	const probe = {
		longestGap: 0,
		ticks: 0,
		last: performance.now(),
		reset() {
			probe.longestGap = 0;
			probe.ticks = 0;
			probe.last = performance.now();
		}
	};
	setInterval(() => {
		const now = performance.now();
		probe.longestGap = Math.max(probe.longestGap, now - probe.last);
		probe.last = now;
		probe.ticks += 1;
	}, 10);
	window.__mainThreadProbe = probe;
})();
