import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [sveltekit(), svelteTesting()],
	build: {
		// The prerender step dominates the build by design; the bundler's
		// report on slow plugin hooks is noise here.
		rolldownOptions: { checks: { pluginTimings: false } }
	},
	test: {
		environment: 'jsdom',
		// Converting long Markdown in jsdom takes seconds; on two cores shared
		// with a build it takes several times that, and a limit is no measure of speed.
		testTimeout: 30_000,
		setupFiles: ['src/lib/testing/setup.ts'],
		include: ['src/**/*.test.ts', 'scripts/**/*.test.ts']
	}
});
