// The map page as the chat shows it: served by the dev bridge from the
// embedded assets, with the map library's two files answered from the leaflet
// package the interface's tests pin and the map tiles answered with one small
// image; nothing else leaves the machine. What the page drew is read from the
// library's own objects (view, layers, their options).

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, extname, join } from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

import { computedStyle, cssColor, eventually, openBrowser, repoRoot, screenshot, startBridge, tempDir } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const LEAFLET_DIST = join(repoRoot, 'ui/node_modules/leaflet/dist');
const CDN = 'https://unpkg.com/leaflet@1.9.4/dist/';
const TILE_URL = 'https://tile.openstreetmap.org/{z}/{x}/{y}.png';
const TYPES = { '.css': 'text/css', '.js': 'text/javascript', '.png': 'image/png' };

// ---------------------------------------------------------------- the network

function crc32(bytes) {
	let crc = ~0;
	for (const byte of bytes) {
		crc ^= byte;
		for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
	}
	return ~crc >>> 0;
}

function pngChunk(type, data) {
	const head = Buffer.alloc(4);
	head.writeUInt32BE(data.length);
	const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
	const tail = Buffer.alloc(4);
	tail.writeUInt32BE(crc32(body));
	return Buffer.concat([head, body, tail]);
}

/** A 256 x 256 tile: a light land colour with its top and left edges drawn, so tiles show as a grid. */
function tileImage() {
	const size = 256;
	const row = 1 + size * 3;
	const raw = Buffer.alloc(size * row);
	for (let y = 0; y < size; y += 1) {
		for (let x = 0; x < size; x += 1) {
			const edge = x === 0 || y === 0;
			raw.set(edge ? [0xc8, 0xc4, 0xbc] : [0xf2, 0xef, 0xe9], y * row + 1 + x * 3);
		}
	}
	const header = Buffer.alloc(13);
	header.writeUInt32BE(size, 0);
	header.writeUInt32BE(size, 4);
	header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB
	return Buffer.concat([
		Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
		pngChunk('IHDR', header),
		pngChunk('IDAT', deflateSync(raw)),
		pngChunk('IEND', Buffer.alloc(0))
	]);
}

const TILE = tileImage();

/**
 * Chromium whose only network is the bridge on loopback, the library's files
 * (each possibly changed by `tamper[name]`) and the tiles. Records what was
 * asked for and what the page wrote to its console.
 */
async function openMapBrowser({ tamper = {} } = {}) {
	const browser = await openBrowser({ bridgeHooks: false });
	const { context, page } = browser;
	const asked = { library: [], tiles: [], refused: [] };
	await context.route(
		(url) => url.hostname !== '127.0.0.1',
		(route) => {
			asked.refused.push(route.request().url());
			return route.abort('internetdisconnected');
		}
	);
	await context.route(`${CDN}**`, async (route) => {
		const url = route.request().url();
		asked.library.push({ url, headers: route.request().headers() });
		const name = url.slice(CDN.length).split('?')[0];
		let body;
		try {
			body = await readFile(join(LEAFLET_DIST, name));
		} catch {
			return route.fulfill({ status: 404, headers: { 'access-control-allow-origin': '*' } });
		}
		if (tamper[name]) body = tamper[name](body);
		return route.fulfill({
			status: 200,
			body,
			headers: { 'content-type': TYPES[extname(name)] ?? 'application/octet-stream', 'access-control-allow-origin': '*' }
		});
	});
	await context.route('https://tile.openstreetmap.org/**', (route) => {
		asked.tiles.push(route.request().url());
		return route.fulfill({ status: 200, body: TILE, headers: { 'content-type': 'image/png', 'access-control-allow-origin': '*' } });
	});
	await context.addInitScript({ path: join(here, 'record-maps.js') });
	const consoleLines = [];
	page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
	return { ...browser, asked, consoleLines };
}

// ------------------------------------------------------------- the page state

/** The first map's view and layers as the library holds them; `null` when the page made no map. */
async function mapState(page) {
	return await page.evaluate(() => {
		const map = window.__maps?.[0];
		if (!map) return null;
		const round = (n) => Math.round(n * 1e6) / 1e6;
		const at = (latlng) => [round(latlng.lat), round(latlng.lng)];
		let view = null;
		try {
			view = { center: at(map.getCenter()), zoom: map.getZoom() };
		} catch {
			// The library refuses to tell the view of a map that has none yet.
		}
		const layers = [];
		map.eachLayer((layer) => {
			if (layer instanceof L.TileLayer) {
				layers.push({ kind: 'tiles', url: layer._url, maxZoom: layer.options.maxZoom, attribution: layer.getAttribution() });
			} else if (layer instanceof L.Polyline) {
				const { color, weight, opacity } = layer.options;
				layers.push({ kind: 'line', color, weight, opacity, points: layer.getLatLngs().map(at) });
			} else if (layer instanceof L.Marker) {
				const icon = layer.options.icon;
				const tooltip = layer.getTooltip();
				layers.push({
					kind: 'marker',
					at: at(layer.getLatLng()),
					title: layer.options.title,
					titleAttribute: layer.getElement().getAttribute('title'),
					icon:
						icon instanceof L.DivIcon
							? { className: icon.options.className, size: icon.options.iconSize, anchor: icon.options.iconAnchor }
							: icon instanceof L.Icon.Default
								? 'default'
								: 'other',
					tooltip: tooltip
						? {
								text: tooltip.getContent(),
								direction: tooltip.options.direction,
								offset: tooltip.options.offset,
								permanent: tooltip.options.permanent
							}
						: null
				});
			} else if (!(layer instanceof L.Renderer)) {
				// (The renderer that draws the lines is a layer of its own.)
				layers.push({ kind: 'other' });
			}
		});
		const size = map.getSize();
		return { maps: window.__maps.length, view, size: [size.x, size.y], layers };
	});
}

/**
 * Where the box of `points` lies in the map's view: its distance in pixels
 * from each side, and whether one zoom step more would leave too little
 * room for the 40-pixel margin (so the view is the closest that fits).
 */
async function fitOf(page, points) {
	return await page.evaluate((points) => {
		const map = window.__maps[0];
		const box = L.latLngBounds(points);
		const size = map.getSize();
		const zoom = map.getZoom();
		const origin = map.project(map.getCenter(), zoom).subtract(size.divideBy(2));
		const nw = map.project(box.getNorthWest(), zoom).subtract(origin);
		const se = map.project(box.getSouthEast(), zoom).subtract(origin);
		const width = se.x - nw.x;
		const height = se.y - nw.y;
		return {
			left: nw.x,
			top: nw.y,
			right: size.x - se.x,
			bottom: size.y - se.y,
			closest: zoom === map.getMaxZoom() || 2 * width > size.x - 80 || 2 * height > size.y - 80
		};
	}, points);
}

function assertFitted(fit, what) {
	for (const side of ['left', 'top', 'right', 'bottom']) {
		assert.ok(fit[side] >= 40 - 0.5, `${what}: ${side} margin ${fit[side]} in ${JSON.stringify(fit)}`);
	}
	assert.ok(Math.abs(fit.left - fit.right) <= 1 && Math.abs(fit.top - fit.bottom) <= 1, `${what}: centred ${JSON.stringify(fit)}`);
	assert.ok(fit.closest, `${what}: a closer zoom would fit too ${JSON.stringify(fit)}`);
}

/** Whether a right click in the middle of the page had its menu suppressed. */
async function rightClickSuppressed(page) {
	await page.evaluate(() => {
		window.__menu = null;
		window.addEventListener('contextmenu', (event) => (window.__menu = event.defaultPrevented), { once: true });
	});
	await page.mouse.click(450, 350, { button: 'right' });
	return await page.evaluate(() => window.__menu);
}

async function tilesLoaded(page) {
	await eventually(
		() =>
			page.evaluate(() => {
				// Loaded, and done fading in.
				const tiles = [...document.querySelectorAll('.leaflet-tile')];
				return tiles.length > 0 && tiles.every((t) => t.classList.contains('leaflet-tile-loaded') && getComputedStyle(t).opacity === '1');
			}),
		'the tiles to load'
	);
}

// ------------------------------------------------------------------ the cases

const TILES = { kind: 'tiles', url: TILE_URL, maxZoom: 19, attribution: '&copy; OpenStreetMap contributors' };
const place = (at, title = '') => ({
	kind: 'marker',
	at,
	title,
	titleAttribute: title === '' ? null : title,
	icon: 'default',
	tooltip: null
});
const routeLine = (points) => ({ kind: 'line', color: '#24c8db', weight: 5, opacity: 0.8, points });
const secondLine = (points) => ({ kind: 'line', color: '#1a1a1a', weight: 8, opacity: 0.3, points });
const routePoint = (at, text) => ({
	kind: 'marker',
	at,
	title: '',
	titleAttribute: null,
	icon: { className: '', size: [14, 14], anchor: [7, 7] },
	tooltip: { text, direction: 'top', offset: [0, -8], permanent: false }
});
const routeMarkers = (start, end) => [routePoint(start, 'Start'), routePoint(end, 'End')];

const MARKUP = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

/** Map mode: the query, then the view centre, zoom and marker the page must show. */
const PLACES = [
	{ name: 'a place with its label', query: '?lat=48.8566&lon=2.3522&label=Paris', center: [48.8566, 2.3522], zoom: 13, title: 'Paris' },
	{ name: 'no query at all', query: '', center: [0, 0], zoom: 13 },
	{ name: 'zoom 0 reads as the default', query: '?lat=1&lon=2&zoom=0', center: [1, 2], zoom: 13 },
	{ name: 'zoom 25 is held at the maximum', query: '?lat=1&lon=2&zoom=25', center: [1, 2], zoom: 19 },
	{ name: 'a huge zoom is held at the maximum', query: '?lat=1&lon=2&zoom=99999999999999999999', center: [1, 2], zoom: 19 },
	{ name: 'a negative zoom is held at 0', query: '?lat=1&lon=2&zoom=-4', center: [1, 2], zoom: 0 },
	{ name: 'a hugely negative zoom is held at 0', query: '?zoom=-99999999999', center: [0, 0], zoom: 0 },
	{ name: 'zoom reads its leading integer', query: '?lat=1&lon=2&zoom=%207.9km', center: [1, 2], zoom: 7 },
	{ name: 'zoom that is no number', query: '?lat=1&lon=2&zoom=far', center: [1, 2], zoom: 13 },
	{ name: 'lat and lon that are no numbers', query: '?lat=north&lon=.&zoom=5', center: [0, 0], zoom: 5 },
	{
		name: 'leading numbers after white space, "+" and escapes',
		query: '?lat=%2045.5north&lon=+7.25e1x&zoom=+9',
		center: [45.5, 72.5],
		zoom: 9
	},
	{ name: 'percent-escaped digits', query: '?lat=%34%35&lon=%2D%31%32.5', center: [45, -12.5], zoom: 13 },
	{ name: 'blank values', query: '?lat=&lon=&zoom=&label=&mode=', center: [0, 0], zoom: 13 },
	{
		name: 'repeated keys: the first value counts',
		query: '?lat=10&lat=20&lon=5&lon=6&zoom=4&zoom=9&label=first&label=second',
		center: [10, 5],
		zoom: 4,
		title: 'first'
	},
	{ name: 'a label with "+" and escapes', query: '?lat=1&lon=1&label=Caf%C3%A9+%26+Bar%3F', center: [1, 1], zoom: 13, title: 'Café & Bar?' },
	{ name: 'a label with markup', query: `?lat=1&lon=1&label=${encodeURIComponent(MARKUP)}`, center: [1, 1], zoom: 13, title: MARKUP },
	{
		name: 'mode "map" wins over a start',
		query: '?mode=map&from_lat=5&from_lon=5&to_lat=6&to_lon=6&lat=3&lon=4',
		center: [3, 4],
		zoom: 13
	},
	{ name: 'any other mode is map mode', query: '?mode=satellite&from_lat=5&lat=3&lon=4&zoom=6', center: [3, 4], zoom: 6 },
	{ name: 'an infinite latitude is no number', query: '?lat=1e999&lon=-Infinity', center: [0, 0], zoom: 13 },
	// Far beyond this bound the library cannot tell neighbouring tiles apart, and the page would hang.
	{ name: 'coordinates beyond any map are no numbers', query: '?lat=1e300&lon=-1e10&zoom=19', center: [0, 0], zoom: 19 },
	{ name: 'coordinates up to that bound are drawn', query: '?lat=-1e9&lon=1e9&zoom=19', center: [-1e9, 1e9], zoom: 19 }
];

const PARIS_PATH = [
	[48.8584, 2.2945],
	[48.8606, 2.3376],
	[48.853, 2.3499]
];

function manyPoints(count) {
	const points = [];
	for (let i = 0; i < count; i += 1) {
		points.push([Math.round((47 + i / 1000 + 0.2 * Math.sin(i / 90)) * 1e5) / 1e5, Math.round((8 + i / 700) * 1e5) / 1e5]);
	}
	return points;
}
const LONG_PATH = manyPoints(5000);
const pathText = (points) => points.map(([lat, lon]) => `${lat},${lon}`).join(';');

/**
 * Route mode: the query, the path the lines must follow (none: no lines),
 * the points the view must fit, and the start and end.
 */
const ROUTES = [
	{
		name: 'a route along its path',
		query: `?from_lat=48.8584&from_lon=2.2945&to_lat=48.853&to_lon=2.3499&route=${pathText(PARIS_PATH)}`,
		path: PARIS_PATH,
		fit: PARIS_PATH,
		start: [48.8584, 2.2945],
		end: [48.853, 2.3499]
	},
	{
		name: 'the view fits the path, not the start and end',
		query: `?mode=route&from_lat=10&from_lon=10&to_lat=11&to_lon=11&route=${pathText(PARIS_PATH)}`,
		path: PARIS_PATH,
		fit: PARIS_PATH,
		start: [10, 10],
		end: [11, 11]
	},
	{
		name: 'one valid path point: no line, the start and end fitted',
		query: '?from_lat=48.1&from_lon=11.5&to_lat=48.2&to_lon=11.7&route=48.15,11.6;north,east',
		path: null,
		fit: [
			[48.1, 11.5],
			[48.2, 11.7]
		],
		start: [48.1, 11.5],
		end: [48.2, 11.7]
	},
	{
		name: 'start and end at one place: the closest zoom',
		query: '?from_lat=51.5&from_lon=-0.12&to_lat=51.5&to_lon=-0.12',
		path: null,
		zoom: 19,
		center: [51.5, -0.12],
		start: [51.5, -0.12],
		end: [51.5, -0.12]
	},
	{
		name: 'empty pieces and a trailing ";" add no point',
		query: '?from_lat=48.1&from_lon=11.5&to_lat=48.2&to_lon=11.6&route=;48.1,11.5;;48.2,11.6;',
		path: [
			[48.1, 11.5],
			[48.2, 11.6]
		],
		fit: [
			[48.1, 11.5],
			[48.2, 11.6]
		],
		start: [48.1, 11.5],
		end: [48.2, 11.6]
	},
	{
		name: 'a bare "," gives longitude 0; blank parts are 0; others drop their piece',
		query:
			'?from_lat=1&from_lon=2&to_lat=5&to_lon=6' +
			'&route=3,;a,b;1,2;3,4x;5,6,7,x;8;%20,%20;+1.5+,%092.5;Infinity,1;2,1e300;1,2,',
		path: [
			[3, 0],
			[1, 2],
			[5, 6],
			[0, 0],
			[1.5, 2.5],
			[1, 2]
		],
		fit: [
			[3, 0],
			[1, 2],
			[5, 6],
			[0, 0],
			[1.5, 2.5]
		],
		start: [1, 2],
		end: [5, 6]
	},
	{
		name: 'repeated keys, leading numbers, "+" and escapes in the start and end',
		query:
			'?from_lat=%2010.5north&from_lat=99&from_lon=+20e-1x&to_lat=12%2E25&to_lon=3deg' +
			'&route=10.5,2;12.25,3&route=0,0;1,1',
		path: [
			[10.5, 2],
			[12.25, 3]
		],
		fit: [
			[10.5, 2],
			[12.25, 3]
		],
		start: [10.5, 2],
		end: [12.25, 3]
	},
	{
		name: 'an empty mode with a start is route mode',
		query: '?mode=&from_lat=1&from_lon=1&to_lat=2&to_lon=2',
		path: null,
		fit: [
			[1, 1],
			[2, 2]
		],
		start: [1, 1],
		end: [2, 2]
	},
	{
		name: 'thousands of path points',
		query: `?from_lat=${LONG_PATH[0][0]}&from_lon=${LONG_PATH[0][1]}&to_lat=${LONG_PATH.at(-1)[0]}&to_lon=${LONG_PATH.at(-1)[1]}&route=${pathText(LONG_PATH)}`,
		path: LONG_PATH,
		fit: LONG_PATH,
		start: LONG_PATH[0],
		end: LONG_PATH.at(-1)
	}
];

/** Route mode with a start or end missing: what stays drawn, and what the console says was missing. */
const UNFINISHED = [
	{ name: 'an empty start alone', query: '?from_lat=', path: null, missing: ['start', 'end'] },
	{ name: 'mode "route" and nothing else', query: '?mode=route', path: null, missing: ['start', 'end'] },
	{
		name: 'a start that is no number',
		query: '?from_lat=north&from_lon=2&to_lat=3&to_lon=4&route=1,1',
		path: null,
		missing: ['start']
	},
	{
		name: 'an end missing, with a path: the lines stay',
		query: '?from_lat=1&from_lon=2&to_lat=3&route=1,2;3,4',
		path: [
			[1, 2],
			[3, 4]
		],
		fit: [
			[1, 2],
			[3, 4]
		],
		missing: ['end']
	},
	{ name: 'an infinite start', query: '?from_lat=1e999&from_lon=2&to_lat=3&to_lon=4', path: null, missing: ['start'] },
	{ name: 'an end beyond any map', query: '?from_lat=1&from_lon=2&to_lat=3&to_lon=-1e12', path: null, missing: ['end'] }
];

// ------------------------------------------------------------------ the tests

const bridge = await startBridge(await tempDir('map-data'));
const browser = await openMapBrowser();
test.after(async () => {
	await browser.close();
	await bridge.stop();
});

/**
 * Opens the map page with `query`. The bridge reads no request target
 * longer than 8 KB; for a longer query the page keeps its address while its
 * bytes are fetched from the bridge without the query (which plays no part
 * in the lookup).
 */
async function openMap(page, query) {
	browser.consoleLines.length = 0;
	browser.problems.length = 0;
	const url = `${bridge.url}/map-viewer.html${query}`;
	const long = url.length > 4000;
	if (long) {
		const served = await fetch(`${bridge.url}/map-viewer.html`);
		const body = Buffer.from(await served.arrayBuffer());
		const headers = Object.fromEntries(served.headers);
		await page.route(
			(u) => u.href === url,
			(route) => route.fulfill({ status: served.status, headers, body })
		);
	}
	try {
		const response = await page.goto(url);
		assert.equal(response.status(), 200);
		assert.equal(response.headers()['content-type'], 'text/html');
		return response;
	} finally {
		if (long) await page.unrouteAll();
	}
}

function assertClean(what) {
	assert.deepEqual(browser.problems, [], `${what}: uncaught errors`);
	assert.deepEqual(
		browser.consoleLines.filter((line) => line.type === 'error'),
		[],
		`${what}: console errors`
	);
	assert.deepEqual(browser.asked.refused, [], `${what}: requests that would have left the machine`);
}

test('the page loads the library from the network with its digests, and fills the page without a title', async () => {
	const { page, asked } = browser;
	await openMap(page, '?lat=1&lon=2');
	const head = await page.evaluate(() => ({
		title: document.title,
		hasTitle: document.querySelector('title') !== null,
		loaded: [...document.querySelectorAll('link[rel=stylesheet], script')].map((e) => ({
			tag: e.tagName.toLowerCase(),
			src: e.getAttribute('href') ?? e.getAttribute('src'),
			integrity: e.getAttribute('integrity'),
			crossOrigin: e.getAttribute('crossorigin')
		}))
	}));
	assert.equal(head.title, '');
	assert.equal(head.hasTitle, false);
	// The style sheet, then the library's script, then the page's own script.
	assert.deepEqual(head.loaded, [
		{ tag: 'link', src: `${CDN}leaflet.css`, integrity: 'sha256-p4NxAoJBhIIN+hmNHrzRCf9tD/miZyoHS5obTRR9BMY=', crossOrigin: 'anonymous' },
		{ tag: 'script', src: `${CDN}leaflet.js`, integrity: 'sha256-20nQCchB9co0qIjJZRGuk2/Z9VM+kNiyxNV1lvTlZBo=', crossOrigin: 'anonymous' },
		{ tag: 'script', src: null, integrity: null, crossOrigin: null }
	]);
	// Fetched in the anonymous cross-origin mode: with an origin, without credentials.
	for (const name of ['leaflet.css', 'leaflet.js']) {
		const request = asked.library.find((r) => r.url === `${CDN}${name}`);
		assert.ok(request, `${name} was asked for`);
		assert.equal(request.headers.origin, bridge.url);
	}
	assert.equal(await page.evaluate(() => typeof L !== 'undefined' && L.version), '1.9.4');

	// The map fills the page, without margins or scroll bars.
	const box = await page.evaluate(() => {
		const r = document.getElementById('map').getBoundingClientRect();
		const root = document.documentElement;
		return {
			map: [r.left, r.top, r.width, r.height],
			window: [innerWidth, innerHeight],
			scroll: [root.scrollWidth, root.scrollHeight],
			overflow: getComputedStyle(document.body).overflow
		};
	});
	assert.deepEqual(box.map, [0, 0, ...box.window]);
	assert.deepEqual(box.scroll, box.window);
	assert.equal(box.overflow, 'hidden');

	// The zoom buttons and the attribution line at the library's places; tiles from the tile server.
	await tilesLoaded(page);
	assert.equal(await page.locator('.leaflet-top.leaflet-left .leaflet-control-zoom').count(), 1);
	const attribution = await page.locator('.leaflet-bottom.leaflet-right .leaflet-control-attribution').textContent();
	assert.match(attribution, /© OpenStreetMap contributors/);
	const zoom = (await mapState(page)).view.zoom;
	assert.ok(asked.tiles.length > 0);
	for (const url of asked.tiles) assert.match(url, new RegExp(`^https://tile\\.openstreetmap\\.org/${zoom}/\\d+/\\d+\\.png$`));
	assertClean('the page');
});

test('map mode: each query shows its place, zoom and marker', async () => {
	const { page } = browser;
	for (const c of PLACES) {
		await openMap(page, c.query);
		const state = await mapState(page);
		assert.deepEqual(
			state && { maps: state.maps, view: state.view, layers: state.layers },
			{ maps: 1, view: { center: c.center, zoom: c.zoom }, layers: [TILES, place(c.center, c.title)] },
			c.name
		);
		assertClean(c.name);
	}
	// The label with markup is the marker's title text and nothing else: no element, no script run.
	await openMap(page, `?label=${encodeURIComponent(MARKUP)}`);
	const marker = await page.evaluate(() => {
		const icon = document.querySelector('.leaflet-marker-pane .leaflet-marker-icon');
		return {
			title: icon.getAttribute('title'),
			children: icon.children.length,
			pwned: window.__pwned ?? null,
			stray: document.querySelectorAll('img[src="x"], b').length
		};
	});
	assert.deepEqual(marker, { title: MARKUP, children: 0, pwned: null, stray: 0 });
});

test('map mode: a place as the user sees it', async () => {
	const { page, asked } = browser;
	await openMap(page, '?lat=48.8584&lon=2.2945&zoom=15&label=Eiffel+Tower');
	await tilesLoaded(page);
	// The standard marker's image comes from the library's published files.
	await eventually(
		() => page.evaluate(() => document.querySelector('.leaflet-marker-icon')?.complete === true),
		'the marker image'
	);
	assert.ok(asked.library.some((r) => r.url === `${CDN}images/marker-icon.png`));
	assert.equal(await page.locator('.leaflet-marker-icon').getAttribute('title'), 'Eiffel Tower');
	assert.equal(await rightClickSuppressed(page), true);
	await screenshot(page, 'map-place');
	assertClean('a place');
});

/**
 * Opens a route case and checks what the library holds: the tiles, the two
 * lines along `c.path` (none when it is null), then `markers`; a view fitted
 * to `c.fit`, or else the view `c.center` and `c.zoom` (none at all when
 * those are absent too).
 */
async function drawnRoute(page, c, markers) {
	await openMap(page, c.query);
	const state = await mapState(page);
	const lines = c.path ? [routeLine(c.path), secondLine(c.path)] : [];
	assert.deepEqual(state.layers, [TILES, ...lines, ...markers], c.name);
	if (c.fit) assertFitted(await fitOf(page, c.fit), c.name);
	else if (c.center) assert.deepEqual(state.view, { center: c.center, zoom: c.zoom }, c.name);
	else assert.equal(state.view, null, `${c.name}: no view was set`);
}

test('route mode: each query draws its lines, fits its view and marks its start and end', async () => {
	const { page } = browser;
	for (const c of ROUTES) {
		await drawnRoute(page, c, routeMarkers(c.start, c.end));
		assertClean(c.name);
	}
});

test('in a 400-pixel frame, as the chat shows it, the map fills the frame', async () => {
	const { page } = browser;
	browser.problems.length = 0;
	const url = `${bridge.url}/map-viewer.html?lat=52.52&lon=13.405&label=Berlin`;
	await page.setContent(`<iframe src="${url}" style="display: block; width: 600px; height: 400px; border: 0"></iframe>`);
	const frame = await eventually(() => page.frames().find((f) => f.url() === url), 'the map frame');
	await frame.waitForLoadState('load');
	const state = await mapState(frame);
	assert.deepEqual(
		{ size: state.size, view: state.view, layers: state.layers },
		{ size: [600, 400], view: { center: [52.52, 13.405], zoom: 13 }, layers: [TILES, place([52.52, 13.405], 'Berlin')] }
	);
	assert.deepEqual(browser.problems, []);
});

test('route mode: a route as the user sees it', async () => {
	const { page } = browser;
	await openMap(page, ROUTES[0].query);
	await tilesLoaded(page);

	// The second line is drawn after the route line, so over it.
	const strokes = await page.evaluate(() =>
		[...document.querySelectorAll('.leaflet-overlay-pane path')].map((p) => [
			p.getAttribute('stroke'),
			p.getAttribute('stroke-width'),
			p.getAttribute('stroke-opacity')
		])
	);
	assert.deepEqual(strokes, [
		['#24c8db', '5', '0.8'],
		['#1a1a1a', '8', '0.3']
	]);

	// The start and end are circles alone, centred on their points, without the library's box.
	const circles = page.locator('.leaflet-marker-pane .leaflet-marker-icon');
	assert.equal(await circles.count(), 2);
	for (const [index, fill] of [
		[0, '#22c55e'],
		[1, '#ef4444']
	]) {
		const box = circles.nth(index);
		assert.deepEqual(
			await box.evaluate((e) => ({
				libraryBox: e.classList.contains('leaflet-div-icon'),
				background: getComputedStyle(e).backgroundColor,
				border: getComputedStyle(e).borderTopStyle
			})),
			{ libraryBox: false, background: 'rgba(0, 0, 0, 0)', border: 'none' }
		);
		const circle = await box.locator(':scope > *').evaluate((e) => {
			const s = getComputedStyle(e);
			const r = e.getBoundingClientRect();
			return {
				size: [r.width, r.height],
				background: s.backgroundColor,
				ring: [s.borderTopWidth, s.borderTopStyle, s.borderTopColor],
				radius: s.borderTopLeftRadius,
				shadow: s.boxShadow
			};
		});
		assert.deepEqual(circle, {
			size: [14, 14],
			background: cssColor(fill),
			ring: ['2px', 'solid', cssColor('#fff')],
			radius: '50%',
			shadow: 'rgba(0, 0, 0, 0.4) 0px 1px 4px 0px'
		});
		const [point, centre] = await page.evaluate((index) => {
			const map = window.__maps[0];
			const markers = [];
			map.eachLayer((l) => l instanceof L.Marker && markers.push(l));
			const p = map.latLngToContainerPoint(markers[index].getLatLng());
			const r = markers[index].getElement().firstElementChild.getBoundingClientRect();
			return [
				[p.x, p.y],
				[r.left + r.width / 2, r.top + r.height / 2]
			];
		}, index);
		assert.ok(Math.abs(point[0] - centre[0]) <= 0.5 && Math.abs(point[1] - centre[1]) <= 0.5, `${point} vs ${centre}`);
	}

	// The tooltips show only while the pointer rests on a marker, 8 pixels above it.
	assert.equal(await page.locator('.leaflet-tooltip').count(), 0);
	await circles.nth(0).hover();
	const tooltip = page.locator('.leaflet-tooltip');
	await eventually(async () => (await tooltip.count()) === 1, 'the start tooltip');
	assert.equal(await tooltip.textContent(), 'Start');
	assert.match(await tooltip.getAttribute('class'), /leaflet-tooltip-top/);
	const [tip, marker] = await Promise.all([tooltip.boundingBox(), circles.nth(0).boundingBox()]);
	assert.ok(tip.y + tip.height < marker.y, 'the tooltip stands above the marker');
	await screenshot(page, 'map-route');
	await page.mouse.move(5, 690);
	await eventually(async () => (await tooltip.count()) === 0, 'the tooltip to go');
	await circles.nth(1).hover();
	await eventually(async () => (await tooltip.count()) === 1 && (await tooltip.textContent()) === 'End', 'the end tooltip');

	assert.equal(await rightClickSuppressed(page), true);
	assertClean('a route');
});

test('route mode without a start or end stops where it is first needed, and says what was missing', async () => {
	const { page } = browser;
	for (const c of UNFINISHED) {
		await drawnRoute(page, c, []);
		assert.deepEqual(browser.problems, [], `${c.name}: no uncaught error`);
		const errors = browser.consoleLines.filter((line) => line.type === 'error').map((line) => line.text);
		assert.equal(errors.length, 1, `${c.name}: ${JSON.stringify(errors)}`);
		for (const part of ['start', 'end']) {
			assert.equal(errors[0].includes(part), c.missing.includes(part), `${c.name}: ${errors[0]}`);
		}
		// The page stopped before it suppressed the context menu.
		assert.equal(await rightClickSuppressed(page), false, c.name);
	}
});

test('a library file that fails its digest is refused', async (t) => {
	const marked = (bytes) => Buffer.concat([bytes, Buffer.from('\n;window.__tampered = true;\n')]);

	await t.test('a changed script: nothing of it runs and the page stays blank', async () => {
		const tampered = await openMapBrowser({ tamper: { 'leaflet.js': marked } });
		try {
			const { page } = tampered;
			await page.goto(`${bridge.url}/map-viewer.html?lat=1&lon=2&label=x`);
			await page.waitForLoadState('load');
			assert.ok(tampered.asked.library.some((r) => r.url === `${CDN}leaflet.js`), 'the script was asked for');
			assert.deepEqual(
				await page.evaluate(() => ({
					tampered: window.__tampered ?? null,
					library: typeof window.L,
					map: document.getElementById('map').outerHTML,
					drawn: document.querySelectorAll('.leaflet-container, img').length
				})),
				{ tampered: null, library: 'undefined', map: '<div id="map"></div>', drawn: 0 }
			);
			assert.deepEqual(tampered.asked.tiles, []);
			assert.deepEqual(tampered.problems, [], 'no uncaught error');
			const errors = tampered.consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
			assert.ok(errors.some((e) => /integrity/i.test(e)), JSON.stringify(errors));
			assert.ok(errors.some((e) => /map library did not load/.test(e)), JSON.stringify(errors));
			await screenshot(page, 'map-refused');
		} finally {
			await tampered.close();
		}
	});

	await t.test('a changed style sheet: the map is drawn without the library layout', async () => {
		const tampered = await openMapBrowser({ tamper: { 'leaflet.css': (b) => Buffer.concat([b, Buffer.from('\nbody{display:none}\n')]) } });
		try {
			const { page } = tampered;
			await page.goto(`${bridge.url}/map-viewer.html?lat=1&lon=2`);
			const looks = await page.evaluate(() => ({
				body: getComputedStyle(document.body).display,
				pane: getComputedStyle(document.querySelector('.leaflet-pane')).position,
				maps: window.__maps?.length ?? 0
			}));
			assert.deepEqual(looks, { body: 'block', pane: 'static', maps: 1 });
			const errors = tampered.consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
			assert.ok(errors.some((e) => /integrity/i.test(e)), JSON.stringify(errors));
			assert.deepEqual(tampered.problems, []);
		} finally {
			await tampered.close();
		}
	});
});
