import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The build version ends up in _app/version.json and is compiled into the
// router and the start page. SOURCE_DATE_EPOCH (seconds) lets a packager
// reproduce a build byte for byte; otherwise the moment of the build names it.
function buildVersion() {
	const epoch = process.env.SOURCE_DATE_EPOCH;
	if (epoch && /^\d+$/.test(epoch)) return String(Number(epoch) * 1000);
	// The prerender step loads this file again in a worker. A second clock
	// reading there would give the start page another version (and so another
	// global settings name) than the bundled router, and the page would not
	// start; the worker inherits the environment, so the first reading wins.
	process.env.ZELKA_UI_BUILD_VERSION ??= Date.now().toString();
	return process.env.ZELKA_UI_BUILD_VERSION;
}

/** @type {import('@sveltejs/kit').Config} */
const config = {
	preprocess: vitePreprocess(),
	kit: {
		// The interface is prerendered into plain files that the application
		// embeds and serves itself; nothing runs on a server.
		adapter: adapter({
			pages: 'build',
			assets: 'build',
			precompress: false,
			strict: true
		}),
		paths: {
			// Absolute references ("/_app/...", base ""). The shell answers every
			// unknown path with the start page, so the page can load at any depth
			// (a mistyped "/a/b" must still reach the router and its 404 view);
			// references relative to the page's address would then miss.
			relative: false
		},
		version: {
			name: buildVersion()
		}
	}
};

export default config;
