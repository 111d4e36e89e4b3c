// Runs before the page's own scripts: a 10 ms timer whose longest gap between
// two ticks tells how long the main thread was kept from it. A benchmark
// reads window.__mainThreadProbe and may reset() it before what it measures.
(() => {
	if (window.top !== window) return;
	const probe = {
		longestGap: 0,
		/** When the longest gap ended (performance.now()). */
		longestGapEnd: 0,
		/** [end, length] of every gap over 30 ms, for a closer look. */
		longGaps: [],
		ticks: 0,
		last: performance.now(),
		reset() {
			probe.longestGap = 0;
			probe.longestGapEnd = 0;
			probe.longGaps = [];
			probe.ticks = 0;
			probe.last = performance.now();
		}
	};
	setInterval(() => {
		const now = performance.now();
		if (now - probe.last > 30) probe.longGaps.push([now, now - probe.last]);
		if (now - probe.last > probe.longestGap) {
			probe.longestGap = now - probe.last;
			probe.longestGapEnd = now;
		}
		probe.last = now;
		probe.ticks += 1;
	}, 10);
	window.__mainThreadProbe = probe;
})();
