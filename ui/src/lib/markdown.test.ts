import katex from 'katex';
import { describe, expect, it, vi } from 'vitest';
import { sanitize } from './markdown';
import { convert, IncrementalMarkdown, renderMath } from './markdown-convert';
import { renderMarkdown } from './testing/whole-render';

function dom(html: string): HTMLElement {
	const div = document.createElement('div');
	div.innerHTML = html;
	return div;
}

describe('math', () => {
	const cases: [string, string, { inline?: string[]; display?: string[]; text?: string }][] = [
		['letters, digits and operators between single signs', 'so $a+b=2$ holds', { inline: ['a+b=2'] }],
		['a single backslash keeps the text as typed', 'the $\\alpha$ letter', { text: 'the $\\alpha$ letter' }],
		['two backslashes and a character are taken', 'a $x\\\\y$ b', { inline: ['x\\\\y'] }],
		['display math takes any backslashes', '$$\\frac{1}{2} + \\sqrt{x}$$', { display: ['\\frac{1}{2} + \\sqrt{x}'] }],
		['display math may hold single signs', '$$x \\$ y$$', { display: ['x \\$ y'] }],
		['display math stays inside its paragraph', 'before $$x^2$$ after', { display: ['x^2'], text: 'before  after' }],
		['two dollar amounts make one inline formula', 'It costs $5 and then $10 more.', { inline: ['5 and then'] }],
		['a sign followed by another does not close inline math', '$a$$b$', { inline: ['b'] }],
		['formulas are trimmed', '$  y  $', { inline: ['y'] }],
		['an empty pair is text', 'x $$ y', { text: 'x $$ y' }],
		['a lone sign is text', 'a $ b', { text: 'a $ b' }]
	];

	it.each(cases)('%s', (_name, source, expected) => {
		const view = dom(renderMarkdown(source));
		const formulas = (display: boolean) =>
			[...view.querySelectorAll('annotation')]
				.filter((a) => (a.closest('math')?.getAttribute('display') === 'block') === display)
				.map((a) => a.textContent);
		expect(formulas(false)).toEqual(expected.inline ?? []);
		expect(formulas(true)).toEqual(expected.display ?? []);
		if (expected.text !== undefined) {
			const copy = view.cloneNode(true) as HTMLElement;
			copy.querySelectorAll('.katex, .katex-display').forEach((k) => k.remove());
			expect(copy.textContent?.trim()).toBe(expected.text);
		}
		if (expected.display) expect(view.querySelector('p > .katex-display')).not.toBeNull();
	});

	it('renders MathML only, which the sanitiser keeps unchanged', () => {
		for (const [formula, display] of [
			['\\sum_{i=1}^n \\frac{a_i}{\\sqrt{b}}', true],
			['\\mathbb{R} \\to \\mathcal{C}', false],
			['\\begin{pmatrix}1&2\\\\3&4\\end{pmatrix}', true]
		] as const) {
			const html = renderMath(formula, display);
			expect(html).toContain('<math');
			expect(html).not.toContain('katex-html');
			expect(sanitize(html)).toBe(html);
		}
	});

	it("shows a formula that does not parse as KaTeX's own error element", () => {
		const view = dom(renderMarkdown('$$\\frac{1}{$$'));
		expect(view.querySelector('.katex-error')?.textContent).toContain('\\frac{1}{');
	});

	it('shows the math-error span when the math library throws', () => {
		const spy = vi.spyOn(katex, 'renderToString').mockImplementation(() => {
			throw new Error('broken');
		});
		try {
			expect(renderMarkdown('a $x<y$ b\n\n$$<b>&$$')).toBe(
				'<p>a <span class="math-error">$x&lt;y$</span> b</p>\n<p><span class="math-error">$$&lt;b&gt;&amp;$$</span></p>\n'
			);
		} finally {
			spy.mockRestore();
		}
	});

	it('never lets KaTeX emit links, also for \\href', () => {
		const view = dom(renderMarkdown('$$\\href{javascript:alert(1)}{x}$$ and $$\\url{javascript:alert(2)}$$'));
		expect(view.querySelectorAll('[href], [xlink\\:href]')).toHaveLength(0);
	});
});

describe('sanitising', () => {
	const hostile = [
		'<script>window.__ran = 1</script>',
		'<img src=x onerror="window.__ran = 1">',
		'[click](javascript:window.__ran=1)',
		'[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)',
		'<a href="javascript:window.__ran=1">a</a>',
		'<svg><script>window.__ran=1</script><a xlink:href="javascript:1"><text>x</text></a></svg>',
		'<svg onload="window.__ran=1"></svg>',
		'<math><mi xlink:href="javascript:1">x</mi><maction actiontype="statusline" href="javascript:1">y</maction></math>',
		'<iframe src="javascript:1"></iframe><object data="x"></object><embed src="x">',
		'<style>body { display: none }</style>',
		'<form action="https://example.org"><button>go</button></form>',
		'<details open ontoggle="window.__ran=1"><summary>s</summary></details>',
		'<div style="x" onclick="window.__ran=1">**md** in html</div>',
		'<a href="https://example.org" onmouseover="window.__ran=1">ok</a>',
		'<meta http-equiv="refresh" content="0;url=https://example.org"><base href="https://example.org/">',
		'<noscript><p title="</noscript><img src=x onerror=window.__ran=1>"></noscript>'
	];

	it.each(hostile)('leaves nothing that runs in %s', (source) => {
		const html = renderMarkdown(source);
		const view = dom(html);
		expect(view.querySelectorAll('script, iframe, object, embed, style, form, meta, base')).toHaveLength(0);
		for (const element of view.querySelectorAll('*')) {
			for (const attribute of element.attributes) {
				expect(attribute.name.startsWith('on'), `${attribute.name} in ${html}`).toBe(false);
				expect(attribute.value.replace(/\s/g, '').toLowerCase()).not.toMatch(/^(javascript|data:text)/);
			}
		}
	});

	it('keeps what Markdown and GitHub tables produce', () => {
		const source = [
			'# Title',
			'',
			'Some **bold**, *italic*, `code`, ~~gone~~ and a [link](https://example.org "t").',
			'',
			'| a | b |',
			'|:--|--:|',
			'| 1 | 2 |',
			'',
			'- [x] done',
			'- item',
			'',
			'> quote',
			'',
			'```js',
			'let x = "<b>";',
			'```',
			'',
			'---',
			'',
			'![alt](data:image/png;base64,iVBORw0KGgo=)'
		].join('\n');
		const view = dom(renderMarkdown(source));
		expect([...view.children].map((c) => c.tagName)).toEqual(['H1', 'P', 'TABLE', 'UL', 'BLOCKQUOTE', 'PRE', 'HR', 'P']);
		expect(view.querySelector('th')?.getAttribute('align')).toBe('left');
		expect(view.querySelector('a')?.getAttribute('href')).toBe('https://example.org');
		expect(view.querySelector('a')?.getAttribute('title')).toBe('t');
		expect(view.querySelector('input[type=checkbox]')?.hasAttribute('checked')).toBe(true);
		expect(view.querySelector('code.language-js')?.textContent).toBe('let x = "<b>";\n');
		expect(view.querySelector('del')?.textContent).toBe('gone');
		expect(view.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
	});

	it('turns single line breaks into breaks', () => {
		expect(renderMarkdown('one\ntwo')).toBe('<p>one<br>two</p>\n');
	});

	it('renders an empty text as nothing', () => {
		expect(renderMarkdown('')).toBe('');
	});
});

// Answers as a model writes them; each cut of them must render as the whole.
const CORPUS = [
	[
		'Here is a plan:',
		'',
		'1. First step with $x^2$ inline',
		'2. Second step',
		'   - nested item',
		'   - another with `code`',
		'',
		'   continued item text',
		'',
		'3. Third',
		'',
		'```python',
		'def f(x):',
		'    return x * 2  # $not math$',
		'',
		'',
		'print(f(3))',
		'```',
		'',
		'| Name | Value | Note |',
		'|------|------:|:----:|',
		'| a | $\\\\alpha$ | **bold** |',
		'| b | 2 | [link](https://example.org) |',
		'',
		'The sum is',
		'$$',
		'\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}',
		'$$',
		'and that is all.'
	].join('\n'),
	[
		'Setext heading',
		'==============',
		'',
		'    indented code',
		'',
		'    more indented code',
		'',
		'Paragraph',
		'---',
		'',
		'> quote line',
		'lazy continuation',
		'',
		'> - list in quote',
		'',
		'* * *',
		'',
		'- a',
		'',
		'- b',
		'',
		'      code in list',
		'text after',
		'~~~',
		'tilde fence',
		'~~~~',
		'trailing text with $$broken \\frac{1}{$$ formula and $5 and $10.'
	].join('\n'),
	[
		'Raw <b>html across',
		'',
		'paragraphs</b> <div>',
		'',
		'inside',
		'',
		'</div>',
		'',
		'Table after html:',
		'',
		'a | b',
		'--|--',
		'1 | 2',
		'3 | 4',
		'',
		'Done.'
	].join('\n')
];

// A full render at each of a few thousand cuts: about 2 s on an idle core, and
// many times that on two cores shared with a build, so its limit is generous.
const EVERY_CUT_LIMIT_MS = 120_000;

describe('converting block by block', () => {
	it.each(CORPUS.map((text, i) => [i, text] as const))(
		'matches one full render at every cut of answer %i',
		(_i, text) => {
			const renderer = new IncrementalMarkdown();
			for (let end = 0; end <= text.length; end++) {
				const prefix = text.slice(0, end);
				expect(renderer.update(prefix), `cut at ${end}: ${JSON.stringify(prefix.slice(-30))}`).toBe(convert(prefix));
			}
		},
		EVERY_CUT_LIMIT_MS
	);

	it.each([3, 17, 64])('ends byte-identical to one full render when fed %i characters at a time', (step) => {
		const text = CORPUS.join('\n\n');
		const renderer = new IncrementalMarkdown();
		let html = '';
		for (let end = step; end < text.length + step; end += step) html = renderer.update(text.slice(0, end));
		expect(html).toBe(convert(text));
	});

	it('takes a single 100 KB line of backslashes and dollar signs', () => {
		const line = ('$a\\b \\$ ' + '\\'.repeat(22)).repeat(3400).slice(0, 100_000);
		expect(line).toHaveLength(100_000);
		const renderer = new IncrementalMarkdown();
		let html = '';
		for (let end = 10_000; end <= line.length; end += 10_000) html = renderer.update(line.slice(0, end));
		// Compared as a flag: a difference would print the whole line.
		expect(html === convert(line)).toBe(true);
	});

	it('converts the whole text again when it is not an append', () => {
		const renderer = new IncrementalMarkdown();
		renderer.update('# one\n\ntwo\n\nthree');
		expect(renderer.update('# uno\n\ntwo')).toBe(convert('# uno\n\ntwo'));
		expect(renderer.update('')).toBe('');
		expect(renderer.update('x\r\ny')).toBe(convert('x\r\ny'));
	});

	it('follows link definitions that come after their links', () => {
		const renderer = new IncrementalMarkdown();
		const text = 'See [the site][s].\n\nMore text.\n\n[s]: https://example.org\n';
		let html = '';
		for (let end = 1; end <= text.length; end++) html = renderer.update(text.slice(0, end));
		expect(html).toBe(convert(text));
		expect(html).toContain('href="https://example.org"');
	});

	// Longer than the pieces the renderer lexes at a time, with a code block
	// longer than one piece.
	const LONG = [
		...Array.from({ length: 6 }, () => CORPUS[0]),
		'```js\n' + 'const line = "$x$ | a | b |";\n'.repeat(120) + '```',
		...Array.from({ length: 6 }, (_, i) => `${CORPUS[1]}\n\nParagraph ${i} with $y_${i}$.`)
	].join('\n\n');

	it('matches one full render at cuts of a text longer than its pieces', () => {
		expect(LONG.length).toBeGreaterThan(7_000);
		const renderer = new IncrementalMarkdown();
		for (let end = 0; end <= LONG.length + 700; end += 700) {
			const prefix = LONG.slice(0, end);
			expect(renderer.update(prefix) === convert(prefix), `cut at ${end}`).toBe(true);
		}
	});

	it('spreads the work over steps with a budget, each drawing a start of the text, and ends with the full render', () => {
		const renderer = new IncrementalMarkdown();
		const full = convert(LONG);
		let finished = '';
		let html = '';
		let partial = 0;
		const take = (text: string) => {
			const step = renderer.step(text, 0);
			if ('whole' in step) {
				finished = renderer.finishedHtml;
				html = step.whole;
			} else {
				finished += step.added;
				html = finished + step.tail;
			}
		};
		for (let end = 3_000; end < LONG.length; end += 3_000) {
			take(LONG.slice(0, end));
			if (!renderer.complete) partial++;
		}
		while (!renderer.complete) {
			take(LONG);
			partial++;
			// Short of the whole text, what is drawn is the render of a start of it.
			if (!renderer.complete) expect(html.length).toBeLessThan(full.length);
		}
		expect(partial).toBeGreaterThan(3);
		expect(html === full).toBe(true);
	});

	it('stops a budgeted step after a few kilobytes of HTML however much time is left', () => {
		// Sixty formulas, each a block of about 1 KB of MathML.
		const text = Array.from({ length: 60 }, (_, i) => `$$\\sum_{k=0}^{${i}} \\frac{x^k}{k!}$$`).join('\n\n');
		const renderer = new IncrementalMarkdown();
		const sizes: number[] = [];
		let drawn = '';
		for (let steps = 0; steps < 100; steps++) {
			const step = renderer.step(text, 60_000);
			if ('whole' in step) throw new Error('a plain append renders no whole');
			drawn += step.added;
			sizes.push(step.added.length);
			if (renderer.complete) {
				drawn += step.tail;
				break;
			}
		}
		expect(sizes.length).toBeGreaterThan(3);
		// Each step stops at the first block past the limit.
		const largestBlock = Math.max(...text.split('\n\n').map((block) => convert(block).length));
		for (const size of sizes.slice(0, -1)) expect(size).toBeLessThan(2048 + largestBlock);
		expect(drawn === convert(text)).toBe(true);
	});
});
