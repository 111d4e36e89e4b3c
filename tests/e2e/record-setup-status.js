// Test instrumentation: keeps every text the setup screen's progress line
// shows, in order, and which screens have been on show, so a test can check
// a whole start without racing the page.
(() => {
	if (window.top !== window) return;
	const texts = [];
	const screens = [];
	window.__setupStatusTexts = texts;
	window.__screensSeen = screens;
	const marks = [
		['checking', '.setup-checking'],
		['setup', '.setup-title'],
		['main', '.app-layout']
	];
	const note = () => {
		const line = document.querySelector('.setup-status');
		const text = line ? line.textContent.trim() : null;
		if (text && texts[texts.length - 1] !== text) texts.push(text);
		for (const [name, selector] of marks) {
			if (screens[screens.length - 1] !== name && document.querySelector(selector)) screens.push(name);
		}
	};
	new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
})();
