// Generated agent answers for the page benchmarks: Markdown with code
// blocks, tables, lists, inline and display formulas, the same text on
// every run (a seeded generator), so runs compare.

/** A small seeded generator (mulberry32): numbers in [0, 1). */
function seeded(seed) {
	let state = seed >>> 0;
	return () => {
		state = (state + 0x6d2b79f5) >>> 0;
		let t = state;
		t = Math.imul(t ^ (t >>> 15), t | 1);
		t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
		return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
	};
}

const WORDS = (
	'the model answer stream frame block table value error window render token vector matrix ' +
	'function result sample measure integral series limit bound proof lemma case step order ' +
	'field index buffer cache parser layout engine script thread timer gap budget slice tail'
).split(' ');

const INLINE = [
	'x^2 + y^2 = r^2',
	'\\alpha_i \\le \\beta_{i+1}',
	'\\frac{a}{b}',
	'\\sqrt{n}',
	'O(n \\log n)',
	'e^{i\\pi} + 1 = 0',
	'\\sum_{k=1}^{n} k',
	'\\mathbb{R}^3',
	'f(x) = \\sin x',
	'\\lambda_{\\max}'
];

const DISPLAY = [
	'\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}',
	'\\sum_{n=1}^{\\infty} \\frac{1}{n^2} = \\frac{\\pi^2}{6}',
	'\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix} \\begin{pmatrix} x \\\\ y \\end{pmatrix} = \\begin{pmatrix} ax + by \\\\ cx + dy \\end{pmatrix}',
	'\\left( \\frac{\\partial f}{\\partial x} \\right)^2 + \\mathcal{L}(\\theta) \\le \\epsilon',
	'\\lim_{h \\to 0} \\frac{f(x + h) - f(x)}{h} = f\'(x)'
];

const CODE = [
	['ts', (n) => `function step${n}(text: string): number {\n\tlet count = 0;\n\tfor (const ch of text) if (ch === '$') count++;\n\treturn count * ${n};\n}\n`],
	['python', (n) => `def frame_${n}(items):\n    total = 0\n    for i, item in enumerate(items):\n        total += i * item  # weight ${n}\n    return total\n`],
	['cpp', (n) => `int slice_${n}(const std::vector<int>& v) {\n  int best = 0;\n  for (int x : v) best = std::max(best, x * ${n});\n  return best;\n}\n`],
	['sh', (n) => `for f in *.json; do\n  echo "file $f ${n}" | grep -c '|'\ndone\n`]
];

/** A generated agent answer of about `size` characters, from `seed`. */
export function generatedAnswer(size, seed = 1) {
	const random = seeded(seed);
	const pick = (list) => list[Math.floor(random() * list.length)];
	const words = (n) => Array.from({ length: n }, () => pick(WORDS)).join(' ');
	const sentence = () => {
		const parts = [];
		for (let i = 0; i < 3; i++) {
			parts.push(words(3 + Math.floor(random() * 6)));
			const r = random();
			if (r < 0.17) parts.push(`$${pick(INLINE)}$`);
			else if (r < 0.3) parts.push(`**${words(2)}**`);
			else if (r < 0.4) parts.push(`\`${pick(WORDS)}()\``);
		}
		const text = parts.join(' ');
		return text[0].toUpperCase() + text.slice(1) + '.';
	};
	const paragraph = () => Array.from({ length: 2 + Math.floor(random() * 3) }, sentence).join(' ');
	const table = () => {
		const columns = 3 + Math.floor(random() * 2);
		const row = (cell) => `| ${Array.from({ length: columns }, cell).join(' | ')} |`;
		const lines = [row(() => pick(WORDS)), row(() => '---')];
		for (let r = 0; r < 4 + Math.floor(random() * 4); r++) {
			lines.push(row(() => (random() < 0.25 ? `$${pick(INLINE)}$` : `${words(1)} ${Math.floor(random() * 1000)}`)));
		}
		return lines.join('\n');
	};
	const list = () => {
		const numbered = random() < 0.5;
		return Array.from({ length: 3 + Math.floor(random() * 3) }, (_, i) => `${numbered ? `${i + 1}.` : '-'} ${sentence()}`).join('\n');
	};

	const blocks = [];
	let length = 0;
	let n = 0;
	while (length < size) {
		n++;
		let block;
		const r = random();
		if (n % 12 === 1) block = `## ${words(3)} ${n}`;
		else if (r < 0.4) block = paragraph();
		else if (r < 0.48) {
			const [language, code] = pick(CODE);
			block = `\`\`\`${language}\n${code(n)}\`\`\``;
		} else if (r < 0.61) block = table();
		else if (r < 0.74) block = `$$${pick(DISPLAY)}$$`;
		else if (r < 0.88) block = list();
		else block = `> ${sentence()}`;
		blocks.push(block);
		length += block.length + 2;
	}
	return blocks.join('\n\n') + '\n';
}

/** How many of each kind of block `answer` has (for the benchmark's description). */
export function answerShape(answer) {
	const display = answer.match(/\$\$/g)?.length ?? 0;
	return {
		chars: answer.length,
		codeBlocks: (answer.match(/^```\w/gm) ?? []).length,
		tables: (answer.match(/^\| ---/gm) ?? []).length,
		displayFormulas: display / 2,
		inlineFormulas: ((answer.match(/\$/g)?.length ?? 0) - display * 2) / 2
	};
}
