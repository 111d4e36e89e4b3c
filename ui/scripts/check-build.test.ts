// @vitest-environment node
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { checkBuild, pngHeader } from './check-build.mjs';

const staticDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'static');

const START_PAGE = `<!doctype html>
<html lang="en">
	<head>
		<meta charset="utf-8" />
		<link rel="icon" href="/favicon.png" />
		<meta name="viewport" content="width=device-width, initial-scale=1" />
		<title>Zelka Agent</title>
		<link href="/_app/immutable/entry/start.AAAAAAAA.js" rel="modulepreload">
		<link href="/_app/immutable/assets/2.CCCCCCCC.css" rel="stylesheet">
	</head>
	<body>
		<div style="display: contents">
			<script>
				{
					__sveltekit_abc123 = {
						base: ""
					};
					const element = document.currentScript.parentElement;
					Promise.all([
						import("/_app/immutable/entry/start.AAAAAAAA.js"),
						import("/_app/immutable/entry/app.BBBBBBBB.js")
					]).then(([kit, app]) => { kit.start(app, element); });
				}
			</script>
		</div>
	</body>
</html>
`;

type Files = Record<string, string | Buffer>;

/** A minimal build that passes every check. */
function soundBuild(): Files {
	return {
		'index.html': START_PAGE,
		'_app/version.json': '{"version":"1782406702347"}',
		'_app/immutable/entry/start.AAAAAAAA.js': 'export{a as start};',
		'_app/immutable/entry/app.BBBBBBBB.js': 'globalThis.__sveltekit_abc123.base;const v=`1782406702347`;',
		'_app/immutable/assets/2.CCCCCCCC.css': 'body{}',
		'favicon.png': readFileSync(join(staticDir, 'favicon.png')),
		'logo.png': readFileSync(join(staticDir, 'logo.png'))
	};
}

/** A PNG header with the given fields (enough for the checker, which reads only IHDR). */
function pngWith(width: number, height: number, depth: number, colorType: number): Buffer {
	const b = Buffer.alloc(33);
	Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(b, 0);
	b.writeUInt32BE(13, 8);
	b.write('IHDR', 12, 'latin1');
	b.writeUInt32BE(width, 16);
	b.writeUInt32BE(height, 20);
	b[24] = depth;
	b[25] = colorType;
	return b;
}

let dir: string;

beforeEach(() => {
	dir = mkdtempSync(join(tmpdir(), 'zelka-ui-check-'));
});

afterEach(() => {
	rmSync(dir, { recursive: true, force: true });
});

function write(files: Files): void {
	for (const [path, content] of Object.entries(files)) {
		mkdirSync(dirname(join(dir, path)), { recursive: true });
		writeFileSync(join(dir, path), content);
	}
}

describe('checkBuild', () => {
	it('accepts a sound build', () => {
		write(soundBuild());
		expect(checkBuild(dir)).toEqual([]);
	});

	const cases: { name: string; change: (f: Files) => void; problem: RegExp }[] = [
		{
			name: 'start page and router disagree on the settings object',
			change: (f) => (f['_app/immutable/entry/app.BBBBBBBB.js'] = 'globalThis.__sveltekit_zzz.base;`1782406702347`'),
			problem: /settings object __sveltekit_abc123/
		},
		{
			name: 'version file with a line break',
			change: (f) => (f['_app/version.json'] = '{"version":"1782406702347"}\n'),
			problem: /version\.json is not one/
		},
		{
			name: 'version file the router does not carry',
			change: (f) => (f['_app/version.json'] = '{"version":"1782406702348"}'),
			problem: /does not carry the version 1782406702348/
		},
		{
			name: 'module references relative to the page',
			change: (f) => (f['index.html'] = START_PAGE.replaceAll('"/_app/', '"./_app/')),
			problem: /relative to the page's address/
		},
		{
			name: 'a referenced module that is missing',
			change: (f) => delete f['_app/immutable/entry/app.BBBBBBBB.js'],
			problem: /refers to \/_app\/immutable\/entry\/app\.BBBBBBBB\.js, which the build lacks/
		},
		{
			name: 'wrong title',
			change: (f) => (f['index.html'] = START_PAGE.replace('Zelka Agent', 'Zelka')),
			problem: /lacks the title/
		},
		{
			name: 'start script outside the display: contents element',
			change: (f) => (f['index.html'] = START_PAGE.replace('<div style="display: contents">', '<div>')),
			problem: /display: contents/
		},
		{
			name: 'missing logo',
			change: (f) => delete f['logo.png'],
			problem: /logo\.png is missing/
		},
		{
			name: 'favicon that is not a PNG',
			change: (f) => (f['favicon.png'] = '<svg/>'),
			problem: /favicon\.png is not a PNG/
		},
		{
			name: 'palette favicon',
			change: (f) => (f['favicon.png'] = pngWith(32, 32, 8, 3)),
			problem: /favicon\.png is 32 x 32, depth 8, colour type 3/
		},
		{
			name: 'logo of the wrong size',
			change: (f) => (f['logo.png'] = pngWith(512, 512, 8, 6)),
			problem: /logo\.png is 512 x 512/
		},
		{
			name: '16-bit logo',
			change: (f) => (f['logo.png'] = pngWith(454, 512, 16, 6)),
			problem: /depth 16/
		}
	];

	it.each(cases)('finds $name', ({ change, problem }) => {
		const files = soundBuild();
		change(files);
		write(files);
		const problems = checkBuild(dir);
		expect(problems.some((p: string) => problem.test(p)), problems.join('\n')).toBe(true);
	});

	it('reports a missing start page alone', () => {
		expect(checkBuild(dir)).toEqual([`${join(dir, 'index.html')} is missing`]);
	});
});

describe('the committed images', () => {
	it.each([
		['favicon.png', 32, 32],
		['logo.png', 454, 512]
	])('%s is %i x %i, 8-bit RGBA', (name, width, height) => {
		expect(pngHeader(readFileSync(join(staticDir, name)))).toEqual({ width, height, depth: 8, colorType: 6 });
	});
});
