// Runs before the page's own scripts: every requestAnimationFrame callback
// and every timer task is timed, with the style and layout work it leaves
// (forced at its end), so a benchmark can read how much main-thread time the
// page spent drawing (the live answer draws in frames, other views are filled
// in by timer tasks), and whether a frame callback is still due (a render
// going on over frames). A benchmark reads
// window.__frameMeter and may reset() it before what it measures.
(() => {
	if (window.top !== window) return;
	const meter = {
		time: 0,
		callbacks: 0,
		tasks: 0,
		longest: 0,
		due: new Set(),
		// [start, script, style and layout] of each callback, for a closer look
		frames: [],
		reset() {
			meter.frames = [];
			meter.time = 0;
			meter.callbacks = 0;
			meter.tasks = 0;
			meter.longest = 0;
		}
	};
	const request = window.requestAnimationFrame.bind(window);
	const cancel = window.cancelAnimationFrame.bind(window);
	window.cancelAnimationFrame = (id) => {
		meter.due.delete(id);
		cancel(id);
	};
	// Runs `work`, forces the style and layout it leaves, and adds its time;
	// `counted(spent)` then counts it as a frame callback or a timer task.
	const timed = (work, counted) => {
		const started = performance.now();
		let scripted = started;
		try {
			work();
			scripted = performance.now();
			void document.body?.offsetHeight;
		} finally {
			const spent = performance.now() - started;
			meter.time += spent;
			meter.frames.push([started, scripted - started, spent - (scripted - started)]);
			counted(spent);
		}
	};
	window.requestAnimationFrame = (callback) => {
		const id = request((timestamp) => {
			meter.due.delete(id);
			timed(
				() => callback(timestamp),
				(spent) => {
					meter.callbacks += 1;
					meter.longest = Math.max(meter.longest, spent);
				}
			);
		});
		meter.due.add(id);
		return id;
	};
	const later = window.setTimeout.bind(window);
	window.setTimeout = (callback, ms, ...args) =>
		later(
			() =>
				timed(
					() => {
						if (typeof callback === 'function') callback(...args);
					},
					() => {
						meter.tasks += 1;
					}
				),
			ms
		);
	window.__frameMeter = meter;
})();
