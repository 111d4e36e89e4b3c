// Checks the built interface before the application embeds it: a start page
// that cannot start, a version file the router disagrees with, or an image of
// the wrong kind would otherwise show up only as a blank window.
//
// Usage: node scripts/check-build.mjs [build-dir]   (default: build)

import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const PNG_RGBA = 6;

/** The images the page and the window use, with the size each must have. */
export const IMAGES = [
	{ path: 'favicon.png', width: 32, height: 32 },
	{ path: 'logo.png', width: 454, height: 512 }
];

/** Fragments the start page must hold, each with what it is for. */
const START_PAGE_PARTS = [
	[/^<!doctype html>/i, 'an HTML5 doctype'],
	[/<html lang="en">/, 'the language "en"'],
	[/<meta charset="utf-8"\s*\/?>/i, 'the UTF-8 character set'],
	[/<link rel="icon" href="\/favicon.png"\s*\/?>/, 'the icon "/favicon.png"'],
	[/<meta name="viewport" content="width=device-width, initial-scale=1"\s*\/?>/, 'the viewport setting'],
	[/<title>Zelka Agent<\/title>/, 'the title "Zelka Agent"'],
	[/<div style="display: contents">\s*<script>/, 'the start script inside a "display: contents" element']
];

function listFiles(dir) {
	const out = [];
	for (const entry of readdirSync(dir, { withFileTypes: true })) {
		const full = join(dir, entry.name);
		if (entry.isDirectory()) out.push(...listFiles(full));
		else out.push(full);
	}
	return out;
}

function escapeRegExp(text) {
	return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Whether `text` appears in `code` as a whole string literal of any quote kind. */
function quotedIn(code, text) {
	return new RegExp(`(["'\`])${escapeRegExp(text)}\\1`).test(code);
}

/** Width, height, bit depth and colour type of a PNG, or null when it is no PNG. */
export function pngHeader(bytes) {
	if (bytes.length < 33 || !bytes.subarray(0, 8).equals(PNG_SIGNATURE)) return null;
	if (bytes.toString('latin1', 12, 16) !== 'IHDR') return null;
	return {
		width: bytes.readUInt32BE(16),
		height: bytes.readUInt32BE(20),
		depth: bytes[24],
		colorType: bytes[25]
	};
}

/** Returns the problems found in a build directory; empty when it is sound. */
export function checkBuild(dir) {
	const problems = [];
	const indexPath = join(dir, 'index.html');
	if (!existsSync(indexPath)) return [`${indexPath} is missing`];
	const index = readFileSync(indexPath, 'utf8');

	for (const [pattern, what] of START_PAGE_PARTS) {
		if (!pattern.test(index)) problems.push(`index.html lacks ${what}`);
	}

	const immutableDir = join(dir, '_app', 'immutable');
	const scripts = existsSync(immutableDir)
		? listFiles(immutableDir)
				.filter((f) => f.endsWith('.js'))
				.map((f) => readFileSync(f, 'utf8'))
		: [];
	if (scripts.length === 0) problems.push('no script modules under _app/immutable');

	// Every module and style sheet the start page names must exist, at a path
	// from the root of the store.
	const refs = [
		...index.matchAll(/import\("([^"]+)"\)/g),
		...index.matchAll(/<link href="([^"]+)" rel="(?:modulepreload|stylesheet)">/g)
	].map((m) => m[1]);
	if (!refs.some((r) => r.includes('/entry/start.'))) problems.push('index.html imports no start entry');
	for (const ref of refs) {
		if (!ref.startsWith('/')) {
			problems.push(`index.html refers to ${ref} relative to the page's address`);
		} else if (!existsSync(join(dir, ref))) {
			problems.push(`index.html refers to ${ref}, which the build lacks`);
		}
	}

	// The start page sets the framework's settings object by a name derived
	// from the version; the bundled router must read the same one.
	const settings = index.match(/(__sveltekit_[A-Za-z0-9_]+) = \{/);
	if (!settings) {
		problems.push('index.html sets no framework settings object');
	} else if (!scripts.some((s) => s.includes(settings[1]))) {
		problems.push(`no module reads the settings object ${settings[1]} that index.html sets`);
	}

	const versionPath = join(dir, '_app', 'version.json');
	if (!existsSync(versionPath)) {
		problems.push('_app/version.json is missing');
	} else {
		const text = readFileSync(versionPath, 'utf8');
		const m = text.match(/^\{"version":"([^"\\\n]+)"\}$/);
		if (!m) problems.push(`_app/version.json is not one {"version":"..."} line without a line break: ${JSON.stringify(text)}`);
		else if (!scripts.some((s) => quotedIn(s, m[1]))) {
			problems.push(`the router does not carry the version ${m[1]} of _app/version.json`);
		}
	}

	for (const image of IMAGES) {
		const p = join(dir, image.path);
		if (!existsSync(p) || !statSync(p).isFile()) {
			problems.push(`${image.path} is missing`);
			continue;
		}
		const h = pngHeader(readFileSync(p));
		if (!h) problems.push(`${image.path} is not a PNG`);
		else if (h.width !== image.width || h.height !== image.height || h.depth !== 8 || h.colorType !== PNG_RGBA) {
			problems.push(
				`${image.path} is ${h.width} x ${h.height}, depth ${h.depth}, colour type ${h.colorType}; ` +
					`wanted ${image.width} x ${image.height} 8-bit RGBA`
			);
		}
	}
	return problems;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
	const dir = process.argv[2] ?? 'build';
	const problems = checkBuild(dir);
	for (const p of problems) console.error(`check-build: ${p}`);
	process.exit(problems.length === 0 ? 0 : 1);
}
