// Test instrumentation for drivers that cannot listen to the page's errors
// (classic WebDriver): keeps every uncaught error and unhandled rejection.
(() => {
	if (window.top !== window) return;
	const errors = [];
	window.__pageErrors = errors;
	window.addEventListener('error', (event) => errors.push(`page error: ${event.message}`));
	window.addEventListener('unhandledrejection', (event) => errors.push(`unhandled rejection: ${String(event.reason)}`));
})();
