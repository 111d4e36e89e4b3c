// Agent text to HTML: Markdown (GitHub flavour, single line breaks kept)
// with inline and display mathematics. Nothing here needs a document, so
// the conversion runs in a worker as well as on the page; the HTML is not
// sanitised yet (that needs a document: see markdown.ts).
//
// Mathematics is rendered as MathML alone. The page carries no KaTeX style
// sheet or fonts, and without them KaTeX's usual HTML-plus-MathML output
// shows every formula twice; MathML renders natively in the web view.
//
// A text is converted block by block by `IncrementalMarkdown`: top-level
// blocks that later text can no longer change are converted once and kept,
// and only the unfinished tail is converted again. Its result, sanitised
// block by block, is byte-identical to sanitising one full conversion of
// the same text, which tests check for every cut.

import katex from 'katex';
import { Marked, type MarkedExtension, type Token, type TokenizerAndRendererExtension, type Tokens } from 'marked';

interface MathToken extends Tokens.Generic {
	type: 'math';
	raw: string;
	text: string;
	displayMode: boolean;
}

// Display math: "$$", at least one character that is not the start of
// another "$$", the first "$$" after it.
const DISPLAY_MATH = /^\$\$((?:[^$]|\$(?!\$))+?)\$\$/;
// Inline math: "$", as few characters as possible, each either anything but
// "$" and the backslash or two backslashes and any one character, then a
// "$" not followed by another. A single backslash ends the attempt.
const INLINE_MATH = /^\$((?:[^$\\]|\\\\[\s\S])+?)\$(?!\$)/;

export function escapeHtml(text: string): string {
	return text
		.replaceAll('&', '&amp;')
		.replaceAll('<', '&lt;')
		.replaceAll('>', '&gt;')
		.replaceAll('"', '&quot;')
		.replaceAll("'", '&#39;');
}

/**
 * One formula as MathML; the math-error span when the library fails
 * outright. Display math keeps the `katex-display` wrapper that KaTeX's
 * usual output has, which the style sheet gives its margins and scrolling.
 */
export function renderMath(formula: string, displayMode: boolean): string {
	try {
		const html = katex.renderToString(formula, {
			displayMode,
			throwOnError: false,
			strict: false,
			trust: false,
			output: 'mathml'
		});
		return displayMode ? `<span class="katex-display">${html}</span>` : html;
	} catch {
		const delimiter = displayMode ? '$$' : '$';
		return `<span class="math-error">${delimiter}${escapeHtml(formula)}${delimiter}</span>`;
	}
}

export const mathExtension: TokenizerAndRendererExtension = {
	name: 'math',
	level: 'inline',
	start(src: string) {
		const at = src.indexOf('$');
		return at < 0 ? undefined : at;
	},
	tokenizer(src: string): MathToken | undefined {
		const display = DISPLAY_MATH.exec(src);
		if (display) return { type: 'math', raw: display[0], text: display[1].trim(), displayMode: true };
		const inline = INLINE_MATH.exec(src);
		if (inline) return { type: 'math', raw: inline[0], text: inline[1].trim(), displayMode: false };
		return undefined;
	},
	renderer(token) {
		const math = token as MathToken;
		return renderMath(math.text, math.displayMode);
	}
};

const options: MarkedExtension = { gfm: true, breaks: true, async: false, extensions: [mathExtension] };
const marked = new Marked(options);

/** Markdown to HTML, not yet sanitised. */
export function convert(text: string): string {
	if (text === '') return '';
	return marked.parse(text) as string;
}

// How much text the growing render lexes at a time: a few blocks, sized for
// the lexing to take about PIECE_MS. The first pieces of a page are small: code that
// has not run yet is slow in the window's engine.
const PIECE_MS = 2;
const FIRST_PIECE = 512;
const MIN_PIECE = 256;
const MAX_PIECE = 8192;
// A rest of text this short is converted in the step that reaches it,
// whatever its budget.
const SHORT_REST = 1024;
// How far past its length a piece may go to end after a blank line.
const PIECE_REACH = 2048;
// A budgeted step also stops once it has added this much HTML: the engine
// lays out what is drawn in the same frame, and that costs about as much as
// converting it (formulas' MathML most).
const STEP_HTML_LIMIT = 2048;

// Text that can change blocks before it: link reference definitions apply
// to the whole text, and carriage returns are rewritten before lexing.
const WHOLE_TEXT_MARKERS = /^ {0,3}\[[^\]\n]*\]:|\r/m;

/**
 * One step of a growing render: HTML to append to the finished part (all
 * of it, after a `restart`: the text was not an append) and the new
 * unfinished tail, or a whole new render. Not sanitised; HTML of
 * finished blocks sanitised piece by piece gives what sanitising it whole
 * gives, except with raw HTML in the text, when a step is always whole.
 */
export type RenderStep = { added: string; tail: string; restart?: true } | { whole: string };

interface Block {
	raw: string;
	html: string;
}

function hasRawHtml(tokens: readonly Token[]): boolean {
	let found = false;
	marked.walkTokens(tokens as Token[], (token) => {
		if (token.type === 'html') found = true;
	});
	return found;
}

/**
 * Converts a text that grows by appends, block by block. Each `update`
 * yields exactly what `convert` yields for the text it is given.
 */
export class IncrementalMarkdown {
	#text = '';
	#blocks: Block[] = [];
	#doneLength = 0;
	/** The finished blocks, converted, joined. */
	#doneHtml = '';
	// Raw HTML can open an element in one block that a later one closes;
	// then only sanitising the whole text gives the same result, so every
	// step is whole.
	#rawHtml = false;
	// The text holds a marker that makes every render a whole one.
	#wholeText = false;
	#steps = 0;
	#complete = true;
	/** The length of text a piece takes now (see PIECE_MS). */
	#piece = FIRST_PIECE;
	/** Blocks lexed as finished and not yet converted, in order. */
	#queue: Token[] = [];

	/** How many steps have been taken, by whoever took them. */
	get steps(): number {
		return this.#steps;
	}

	update(text: string): string {
		const step = this.step(text);
		return 'whole' in step ? step.whole : this.#doneHtml + step.tail;
	}

	/** The finished blocks as drawn so far (meaningful after a step that was not whole). */
	get finishedHtml(): string {
		return this.#doneHtml;
	}

	/** Whether the last step reached the end of its text (else it drew a shorter start of it). */
	get complete(): boolean {
		return this.#complete;
	}

	/**
	 * What changed since the last step. The finished part only grows between
	 * two steps that are not whole; the caller keeps what it drew of it.
	 *
	 * With a budget the step stops once the budget is spent or it has added
	 * STEP_HTML_LIMIT of HTML, after at least one finished block, and yields
	 * the finished blocks alone, without a tail (`complete` is false then);
	 * the next step goes on from there. The
	 * text is lexed a piece at a time, never whole: the lexer's cost grows
	 * faster than the text it is given.
	 */
	step(text: string, budgetMs = Infinity): RenderStep {
		this.#steps++;
		this.#complete = true;
		const restarted = !text.startsWith(this.#text) || this.#wholeText;
		// Only the appended text can bring a marker, from the start of the
		// line the text ended in before (the pattern looks at line starts).
		const from = restarted ? 0 : this.#text.lastIndexOf('\n') + 1;
		if (restarted) this.#reset();
		this.#text = text;
		if (WHOLE_TEXT_MARKERS.test(text.slice(from))) this.#wholeText = true;
		if (this.#wholeText) return { whole: convert(text) };

		const deadline = budgetMs === Infinity ? Infinity : performance.now() + budgetMs;
		let added = '';
		let tail: Token[] = [];
		let converted = false;
		for (;;) {
			let lexedToEnd = false;
			if (this.#queue.length === 0) {
				const lexed = this.#lexPiece(text);
				if (lexed === null) {
					this.#reset();
					this.#text = text;
					return { whole: convert(text) };
				}
				tail = lexed.tail;
				lexedToEnd = lexed.toEnd;
			}
			// Finished blocks one by one: one block with formulas or a long
			// table can take several milliseconds.
			while (this.#queue.length > 0) {
				if (converted && this.#outOfTime(text, deadline, added)) {
					this.#complete = false;
					break;
				}
				const token = this.#queue.shift() as Token;
				const html = marked.parser([token]);
				if (!this.#rawHtml && hasRawHtml([token])) this.#rawHtml = true;
				this.#blocks.push({ raw: token.raw, html });
				if (!this.#rawHtml) added += html;
				this.#doneLength += token.raw.length;
				converted = true;
			}
			if (!this.#complete || lexedToEnd) break;
			if (converted && this.#outOfTime(text, deadline, added)) {
				this.#complete = false;
				break;
			}
		}
		this.#doneHtml += added;

		// A step out of time draws its finished blocks alone.
		const drawnTail = this.#complete ? tail : [];
		const tailHtml = drawnTail.length > 0 ? marked.parser(drawnTail) : '';
		if (this.#rawHtml || hasRawHtml(drawnTail)) {
			return { whole: this.#blocks.map((b) => b.html).join('') + tailHtml };
		}
		// After a restart the finished part is all new, not an append.
		return restarted ? { added, tail: tailHtml, restart: true } : { added, tail: tailHtml };
	}

	/**
	 * Whether a budgeted step stops here, having `added` so much HTML: its
	 * time or its share of drawing is spent and more than a short rest of the
	 * text is left (a short rest is finished at once, so text arriving at a
	 * model's pace is drawn whole in every frame).
	 */
	#outOfTime(text: string, deadline: number, added: string): boolean {
		if (deadline === Infinity || text.length - this.#doneLength <= SHORT_REST) return false;
		return added.length >= STEP_HTML_LIMIT || performance.now() >= deadline;
	}

	/**
	 * Lexes the text after the finished part a piece at a time until a piece
	 * finishes a block or reaches the end of the text; queues the finished
	 * blocks. Answers the unfinished tokens and whether the piece reached the
	 * end (the tokens are the tail then), or null when the tokens do not
	 * cover the text.
	 */
	#lexPiece(text: string): { tail: Token[]; toEnd: boolean } | null {
		let piece = this.#piece;
		for (;;) {
			const started = performance.now();
			// A piece ends after a blank line where there is one close by, so
			// that its last blocks are whole and need no second lexing.
			let end = Math.min(text.length, this.#doneLength + piece);
			const blank = text.indexOf('\n\n', end);
			if (blank >= 0 && blank - end < PIECE_REACH) end = blank + 2;
			// Any start of the text is a start of the final answer too, so the
			// blocks of a piece that the rest cannot change are finished.
			const tokens = marked.lexer(text.slice(this.#doneLength, end));
			const finished = this.#finishedCount(tokens);
			let offset = this.#doneLength;
			for (let i = 0; i < finished; i++) {
				const raw = tokens[i].raw;
				// The lexer's tokens cover the text; should one not, keep nothing.
				if (text.slice(offset, offset + raw.length) !== raw) return null;
				offset += raw.length;
			}
			const toEnd = end === text.length;
			// A block longer than the piece: a longer piece, or the next
			// step would start from the same short piece again.
			if (finished === 0 && !toEnd) {
				piece *= 2;
				continue;
			}
			const spent = performance.now() - started;
			if (spent < PIECE_MS / 2) this.#piece = Math.min(MAX_PIECE, this.#piece * 2);
			else if (spent > PIECE_MS * 2) this.#piece = Math.max(MIN_PIECE, this.#piece / 2);
			this.#queue = tokens.slice(0, finished);
			return { tail: tokens.slice(finished), toEnd };
		}
	}

	/**
	 * How many leading tokens later text cannot change: all but the last two
	 * that are not blank space. The last one is still growing, and the one
	 * before may yet take the last in (an indented code block continues
	 * after blank lines, a list after a blank line and an indented line).
	 */
	#finishedCount(tokens: readonly Token[]): number {
		let seen = 0;
		for (let i = tokens.length - 1; i >= 0; i--) {
			if (tokens[i].type === 'space') continue;
			seen++;
			if (seen === 2) return i;
		}
		return 0;
	}

	#reset(): void {
		this.#text = '';
		this.#queue = [];
		this.#blocks = [];
		this.#doneLength = 0;
		this.#doneHtml = '';
		this.#rawHtml = false;
		this.#wholeText = false;
	}
}
