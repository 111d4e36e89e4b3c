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
		setupFiles: ['src/lib/testing/setup.ts'],
		include: ['src/**/*.test.ts', 'scripts/**/*.test.ts']
	}
});
