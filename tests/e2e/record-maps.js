// Installed in the map page before its own scripts run: records every map the
// map library makes, through the library's own init hooks, in window.__maps,
// so a test can read what was drawn without changing what the page does.
(() => {
	let library;
	Object.defineProperty(window, 'L', {
		configurable: true,
		get: () => library,
		set(value) {
			library = value;
			if (value?.Map && !value.Map.__recorded) {
				value.Map.__recorded = true;
				value.Map.addInitHook(function () {
					(window.__maps ??= []).push(this);
				});
			}
		}
	});
})();
