// The check of one row of style-table.mjs, run inside the page. Each function
// here is self-contained (it uses nothing from outside its own body), so a
// driver can send its source: Playwright's page.evaluate(checkRow, row), or a
// WebDriver client's executeScript(`return (${checkRow})(arguments[0])`, [row]).

/**
 * Reads the row's value on the page and compares it with the expected one.
 * Returns { status: 'ok' | 'fail' | 'skip', actual, reason }.
 */
export function checkRow(row) {
	// ---- values written alike in both engines ----
	const colourPattern = /#[0-9a-fA-F]{3,8}\b|rgba?\([^)]*\)|\btransparent\b/g;
	function hex2(n) {
		return Math.max(0, Math.min(255, Math.round(n))).toString(16).padStart(2, '0');
	}
	/** Any colour text as "#rrggbbaa". */
	function canonicalColour(text) {
		const t = text.toLowerCase();
		if (t === 'transparent') return '#00000000';
		if (t.startsWith('#')) {
			let d = t.slice(1);
			if (d.length <= 4) d = [...d].map((c) => c + c).join('');
			return `#${d.length === 6 ? `${d}ff` : d}`;
		}
		const parts = t.replace(/rgba?\(|\)/g, '').split(/[\s,/]+/).filter(Boolean);
		const [r, g, b] = parts.slice(0, 3).map(Number);
		let a = parts.length > 3 ? parts[3] : '1';
		a = a.endsWith('%') ? parseFloat(a) / 100 : Number(a);
		return `#${hex2(r)}${hex2(g)}${hex2(b)}${hex2(a * 255)}`;
	}
	function tokens(text) {
		return String(text)
			.replace(colourPattern, (c) => ` ${canonicalColour(c)} `)
			// A one-axis translation is written either way (style sheet minifiers pick the shorter).
			.replace(/translateX\(/gi, 'translate(')
			.replace(/["']/g, '')
			.toLowerCase()
			.split(/[\s,()]+/)
			.filter(Boolean);
	}

	// ---- where the value comes from ----
	function sheetRules() {
		const found = [];
		const walk = (rules) => {
			for (const rule of rules) {
				found.push(rule);
				if (rule.cssRules && !(rule instanceof CSSKeyframesRule)) walk(rule.cssRules);
			}
		};
		for (const sheet of document.styleSheets) {
			try {
				walk(sheet.cssRules);
			} catch {
				// a sheet of another origin: not ours
			}
		}
		return found;
	}
	/** The selector as written in the source, without the scoping classes the build adds. */
	function unscoped(selector) {
		return selector.replace(/\.svelte-[a-z0-9]+/g, '').replace(/\s+/g, ' ').trim();
	}

	const [, elementPart, pseudo] = /^(.*?)(::[\w-]+)?$/.exec(row.selector);
	let actual;
	let element = null;
	if (row.source === 'keyframes') {
		const name = row.selector.replace(/^@keyframes\s+/, '');
		const rule = sheetRules().find((r) => r instanceof CSSKeyframesRule && r.name === name);
		if (!rule) return { status: 'fail', actual: null, reason: `no animation named ${name}` };
		const keys = row.keyframe === 'from' ? ['from', '0%'] : ['to', '100%'];
		const step = [...rule.cssRules].find((k) => keys.includes(k.keyText));
		if (!step) return { status: 'fail', actual: null, reason: `${name} has no ${row.keyframe} step` };
		actual = step.style.getPropertyValue(row.property);
	} else if (row.source === 'sheet') {
		const rules = sheetRules().filter((r) => r.selectorText && unscoped(r.selectorText).split(/\s*,\s*/).includes(row.selector));
		const withValue = rules.map((r) => r.style.getPropertyValue(row.property)).filter((v) => v !== '');
		if (withValue.length === 0) return { status: 'fail', actual: null, reason: `no rule for ${row.selector} sets ${row.property}` };
		actual = withValue[withValue.length - 1];
		// A shorthand that leaves the colour at its initial value ("background: 0 0") reads "initial".
		if (actual === 'initial' && row.property === 'background-color') actual = 'transparent';
	} else {
		element = document.querySelector(elementPart);
		if (!element) return { status: 'fail', actual: null, reason: `no element matches ${elementPart}` };
		const style = getComputedStyle(element);
		const box = () => element.getBoundingClientRect();
		const px = (v) => parseFloat(v) || 0;
		const parentContent = () => {
			const parent = element.parentElement;
			const ps = getComputedStyle(parent);
			return {
				width: parent.clientWidth - px(ps.paddingLeft) - px(ps.paddingRight),
				height: parent.clientHeight - px(ps.paddingTop) - px(ps.paddingBottom),
				right: parent.getBoundingClientRect().right - px(ps.borderRightWidth) - px(ps.paddingRight)
			};
		};
		const near = (a, b) => Math.abs(a - b) < 0.6;
		switch (row.property) {
			case '@full-width': // as wide as its parent's content box
				actual = near(box().width, parentContent().width) ? 'yes' : `no (${box().width} of ${parentContent().width})`;
				break;
			case '@full-height':
				actual = near(box().height, parentContent().height) ? 'yes' : `no (${box().height} of ${parentContent().height})`;
				break;
			case '@at-row-end': // its right edge at the end of its parent's content box
				actual = near(box().right, parentContent().right) ? 'yes' : `no (${box().right} of ${parentContent().right})`;
				break;
			case '@scrollbar-width': // what the vertical scroll bar takes from the box
				if (element.scrollHeight <= element.clientHeight) return { status: 'fail', actual: null, reason: 'the element does not scroll' };
				actual = `${element.offsetWidth - element.clientWidth - px(style.borderLeftWidth) - px(style.borderRightWidth)}px`;
				break;
			case '@off-palette': {
				// Every colour painted in the element's subtree that the palette lacks.
				const palette = new Set(row.palette.map(canonicalColour));
				const off = new Set();
				const note = (el, what, value) => {
					for (const c of String(value).match(colourPattern) ?? []) {
						const canonical = canonicalColour(c);
						if (!canonical.endsWith('00') && !palette.has(canonical)) {
							const name = el.tagName.toLowerCase() + [...el.classList].filter((k) => !k.startsWith('svelte-')).map((k) => `.${k}`).join('');
							off.add(`${name} ${what} ${c}`);
						}
					}
				};
				for (const el of [element, ...element.querySelectorAll('*')]) {
					const s = getComputedStyle(el);
					if ([...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')) note(el, 'color', s.color);
					note(el, 'background-color', s.backgroundColor);
					for (const side of ['Top', 'Right', 'Bottom', 'Left']) {
						if (s[`border${side}Style`] !== 'none' && parseFloat(s[`border${side}Width`]) > 0) note(el, `border-${side.toLowerCase()}-color`, s[`border${side}Color`]);
					}
					if (s.boxShadow !== 'none') note(el, 'box-shadow', s.boxShadow);
				}
				actual = off.size === 0 ? 'none' : [...off].join('; ');
				break;
			}
			default:
				if (pseudo) {
					// WebKit computes no style for ::placeholder; in both engines the value
					// is the one the last rule for that pseudo-element of this element declares.
					const declared = sheetRules()
						.filter((r) => r.selectorText)
						.flatMap((r) =>
							r.selectorText
								.split(/\s*,\s*/)
								.filter((sel) => sel.endsWith(pseudo) && element.matches(sel.slice(0, -pseudo.length)))
								.map(() => r.style.getPropertyValue(row.property))
						)
						.filter((v) => v !== '');
					if (declared.length === 0) return { status: 'fail', actual: null, reason: `no rule for ${pseudo} of this element sets ${row.property}` };
					actual = declared[declared.length - 1];
				} else {
					actual = style.getPropertyValue(row.property);
					// An engine that knows a property only by its prefixed name computes it there.
					if (actual === '') actual = style.getPropertyValue(`-webkit-${row.property}`);
				}
		}
	}

	// ---- the comparison ----
	function fontSizeOf(el) {
		return el ? parseFloat(getComputedStyle(el).fontSize) : 16;
	}
	/** An expected token in the unit the engine computes. */
	function resolve(token) {
		const m = /^(-?[\d.]+)(px|em|vw|vh|ms|s|%)?$/.exec(token);
		if (!m) return token;
		const n = Number(m[1]);
		switch (m[2]) {
			case 'em':
				return `${n * (row.property === 'font-size' ? fontSizeOf(element?.parentElement) : fontSizeOf(element))}px`;
			case 'vw':
				return `${(n * innerWidth) / 100}px`;
			case 'vh':
				return `${(n * innerHeight) / 100}px`;
			case 'ms':
				return `${n / 1000}s`;
			case undefined:
				return row.property === 'line-height' && element ? `${n * fontSizeOf(element)}px` : token;
			default:
				return token;
		}
	}
	function same(a, e) {
		if (a === e) return true;
		const an = /^(-?[\d.]+)(px|s|%)?$/.exec(a);
		const en = /^(-?[\d.]+)(px|s|%)?$/.exec(e);
		if (!an || !en) return false;
		if (Number(an[1]) === 0 && Number(en[1]) === 0) return true;
		// Lengths may carry layout rounding; opacities, scales and times may not.
		const unit = an[2] ?? '';
		return unit === (en[2] ?? '') && Math.abs(Number(an[1]) - Number(en[1])) < (unit === 'px' ? 0.05 : 0.0005);
	}
	function matches(value, expected) {
		// An engine may write times in ms; expected values are resolved to the units engines compute.
		const a = tokens(value).map((t) => (/^-?[\d.]+ms$/.test(t) ? `${parseFloat(t) / 1000}s` : t));
		const e = tokens(expected).map(resolve);
		return a.length === e.length && a.every((t, i) => same(t, e[i]));
	}
	const negated = typeof row.expected === 'object' && row.expected !== null;
	const wanted = negated ? row.expected.not : row.expected;
	const ok = matches(actual ?? '', wanted) !== negated;
	return { status: ok ? 'ok' : 'fail', actual, reason: ok ? '' : negated ? `must not be ${wanted}` : '' };
}

/**
 * Resolves once no transition or finite animation runs, so the computed values
 * read after it are the resting ones, however slowly the machine draws. Asking
 * for the document's animations brings its style up to date first, so a
 * transition that a state change has only just started is among them. Endless
 * animations (a spinner) never come to rest and are left out.
 */
export async function settled() {
	const running = () =>
		document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
	for (;;) {
		const now = running();
		if (now.length > 0) {
			// A transition replaced by another rejects its promise: look again either way.
			await Promise.all(now.map((a) => a.finished.catch(() => null)));
			continue;
		}
		// WebKit may end a transition before the style it shows has taken its
		// end value: let the next frame apply it, then look again.
		await new Promise((resolve) => requestAnimationFrame(() => resolve()));
		if (running().length === 0) return true;
	}
}

/**
 * A script (its source, for Playwright and WebDriver alike) whose value is the
 * resting computed values of `properties` for the first match of `selector`:
 * it waits for `settled` and reads in the same turn, so nothing can start a
 * transition between the two.
 */
export function settledStyleScript(selector, properties) {
	return `(async () => {
		await (${settled})();
		const element = document.querySelector(${JSON.stringify(selector)});
		if (!element) throw new Error(${JSON.stringify(`no element matches ${selector}`)});
		const style = getComputedStyle(element);
		return Object.fromEntries(${JSON.stringify(properties)}.map((name) => [name, style.getPropertyValue(name)]));
	})()`;
}

/**
 * A script (its source, for Playwright and WebDriver alike) whose value is
 * checkRow's result for each of `rows`, checked in the same turn as `settled`
 * resolves, so no transition or animation can start between the two.
 */
export function checkRowsScript(rows) {
	return `(async () => {
		await (${settled})();
		return (${JSON.stringify(rows)}).map(${checkRow});
	})()`;
}

/**
 * Elements the window cuts off: outside the window, and neither inside a
 * scrolling box, a box that is designed to cut its content, nor a faded-out one.
 */
export function cutByWindow() {
	const out = [];
	const frame = { right: innerWidth + 0.5, bottom: innerHeight + 0.5 };
	const sheltered = (el) => {
		for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
			const s = getComputedStyle(a);
			if (s.opacity === '0') return true;
			if (a.classList.contains('app-layout')) continue;
			if (s.overflowX !== 'visible' || s.overflowY !== 'visible') return true;
		}
		return false;
	};
	for (const el of document.body.querySelectorAll('*')) {
		const r = el.getBoundingClientRect();
		if (r.width === 0 || r.height === 0) continue;
		if (r.left >= -0.5 && r.top >= -0.5 && r.right <= frame.right && r.bottom <= frame.bottom) continue;
		if (sheltered(el)) continue;
		const name = `${el.tagName.toLowerCase()}${[...el.classList].filter((c) => !c.startsWith('svelte-')).map((c) => `.${c}`).join('')}`;
		out.push(`${name} [${Math.round(r.left)}, ${Math.round(r.top)}, ${Math.round(r.right)}, ${Math.round(r.bottom)}]`);
	}
	const doc = document.scrollingElement;
	if (doc.scrollWidth > innerWidth || doc.scrollHeight > innerHeight) out.push(`the page scrolls: ${doc.scrollWidth} x ${doc.scrollHeight}`);
	return out;
}
