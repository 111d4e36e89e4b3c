// The interface's whole look as data: one row per (element, state, property)
// with the value it must compute to. The Chromium walker (look.test.mjs) and a
// WebDriver walker in WebKitGTK read these same rows; style-check.mjs holds the
// in-page check both engines run on each row.
//
// A row:
//   component  where the element lives (COMPONENTS gives the element that
//              shows the component is on the page; when it is missing the row
//              is skipped, never passed)
//   state      the page state the walker brings the page into (STATES)
//   selector   the element; with a trailing ::placeholder, the value that the
//              last rule for that pseudo-element of the element declares
//              (WebKit computes no style for it)
//   property   a CSS property as getComputedStyle names it, or a measure
//              (names beginning with "@", see style-check.mjs)
//   expected   the value as written in the design: colours in hex, lengths in
//              px, em, vw or vh, unitless line heights; { not: value } when the
//              value must differ
//   hover      a selector the pointer rests on while the row is read
//   focus      a selector that holds the focus while the row is read
//   source     "sheet" reads the declared value from the style sheet (for the
//              scroll bar's pseudo-elements, which have no computed style),
//              "keyframes" reads a step (keyframe) of a named animation
//   note       why a value is written as it is

export const INTERFACE_FONT = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';
export const CODE_FONT = '"Cascadia Code", "Fira Code", "JetBrains Mono", monospace';

/** The element whose presence shows each component is on the page. */
export const COMPONENTS = {
	page: 'body',
	CheckingScreen: '.setup-checking',
	SetupScreen: '.setup-title',
	MainLayout: '.app-layout',
	Sidebar: '.sidebar',
	ContextMenu: '.context-menu',
	DeleteDialog: '.modal-overlay',
	AccountPanel: '.settings-panel',
	ChatView: '.chat',
	MarkdownView: '.md-rendered',
	InputArea: '.input-area'
};

/**
 * The page states, in the order they are walked. Each names what it shows;
 * style-states.mjs brings the page there.
 */
export const STATES = {
	checking: 'the checking screen while the first setup check is held',
	'setup-download': 'the setup screen with the runtime present and the model download held part-way',
	'setup-error': 'the setup screen after a runtime download that could not reach its service',
	main: 'the main layout, signed out, with many conversations (the list scrolls) and the newest open: Markdown, a table, code, math, thinking, images and a map frame',
	renaming: 'the main layout with the newest conversation being renamed',
	'status-cloud': 'the main layout while the model server reports the cloud backend and a loaded model',
	'status-local': 'the main layout while the model server reports the local backend and a loaded model',
	'sidebar-closed': 'the main layout after the sidebar was closed',
	'context-menu': 'the main layout with the context menu of a conversation open',
	dialog: 'the main layout with the delete dialog open',
	'account-sign-in': 'the account panel, signed out, after a failed sign-in, with both fields filled',
	'account-sign-up': 'the account panel on its sign-up tab with no field filled',
	'pending-image': 'the main layout with an image attached to the next message',
	waiting: 'the main layout after a message was sent, before the first fragment of the answer',
	streaming: 'the main layout while an answer streams in: thinking and a tool call have arrived, no answer text',
	empty: 'the main layout with no conversation, signed out',
	'account-success': 'the account panel after a sign-up and a logout: the last success is shown',
	'account-signed-in': 'the account panel while signed in'
};

// ---- helpers that write several rows of one look --------------------------

const sides = ['top', 'right', 'bottom', 'left'];

function box(kind, t, r = t, b = t, l = r) {
	const values = [t, r, b, l];
	return Object.fromEntries(sides.map((s, i) => [`${kind}-${s}`, values[i]]));
}
const padding = (...v) => box('padding', ...v);
const margin = (...v) => box('margin', ...v);

function radius(r) {
	return Object.fromEntries(
		['top-left', 'top-right', 'bottom-right', 'bottom-left'].map((c) => [`border-${c}-radius`, r])
	);
}

/** A border on `which` sides ("all" or a list): width, style, colour; or no border. */
function border(which, width, style, color) {
	const list = which === 'all' ? sides : which;
	const props = {};
	for (const s of list) {
		props[`border-${s}-style`] = style;
		if (style !== 'none') {
			props[`border-${s}-width`] = width;
			props[`border-${s}-color`] = color;
		}
	}
	return props;
}
const noBorder = () => border('all', null, 'none');
const gap = (g) => ({ 'row-gap': g, 'column-gap': g });
const row = (extra = {}) => ({ display: 'flex', 'flex-direction': 'row', ...extra });
const column = (extra = {}) => ({ display: 'flex', 'flex-direction': 'column', ...extra });
const centred = { 'align-items': 'center' };
const centredBoth = { 'align-items': 'center', 'justify-content': 'center' };
const noShrink = { 'flex-shrink': '0' };
/** The accent-filled buttons of the setup screen and the input area. */
const primaryButton = {
	...radius('10px'),
	...noBorder(),
	'background-color': '#24c8db',
	color: '#0f0f0f',
	'font-weight': '600',
	'font-size': '14px',
	cursor: 'pointer',
	opacity: '1'
};
/** A coloured surface: background, text and a 1px border. */
const tint = (background, text, edge) => ({
	'background-color': background,
	color: text,
	...border('all', '1px', 'solid', edge)
});
const fills = { 'flex-grow': '1' };
const transition = (property, duration, easing) => ({
	...(property ? { 'transition-property': property } : {}),
	'transition-duration': duration,
	...(easing ? { 'transition-timing-function': easing } : {})
});
const animation = (name, duration, easing) => ({
	'animation-name': name,
	'animation-duration': duration,
	'animation-timing-function': easing
});

export const ROWS = [];

/** Adds one row per property of `look`. */
function look(component, state, selector, props, extra = {}) {
	for (const [property, expected] of Object.entries(props)) {
		ROWS.push({ component, state, selector, property, expected, ...extra });
	}
}

// ---- global rules ----------------------------------------------------------

for (const state of ['checking', 'main']) {
	look('page', state, 'html', { ...margin('0px'), ...padding('0px'), 'box-sizing': 'border-box' });
	look('page', state, 'body', {
		...margin('0px'),
		...padding('0px'),
		'box-sizing': 'border-box',
		'font-family': INTERFACE_FONT,
		'font-size': '14px',
		'background-color': '#0f0f0f',
		color: '#e0e0e0',
		height: '100vh',
		'overflow-x': 'hidden',
		'overflow-y': 'hidden'
	});
}
// Elements the web view would give margins of its own.
look('CheckingScreen', 'checking', 'p.setup-checking', { ...margin('0px'), 'box-sizing': 'border-box' });
look('SetupScreen', 'setup-error', 'h1.setup-title', { 'margin-top': '0px', 'box-sizing': 'border-box' });
look('AccountPanel', 'account-sign-in', 'p.auth-intro', { 'margin-top': '0px', 'margin-bottom': '0px' });

// ---- start screens ---------------------------------------------------------

for (const [component, state] of [
	['CheckingScreen', 'checking'],
	['SetupScreen', 'setup-error']
]) {
	look(component, state, '.setup-screen', {
		...row(centredBoth),
		height: '100vh',
		'background-color': '#0f0f0f'
	});
	look(component, state, '.setup-card', {
		'text-align': 'center',
		...padding('40px'),
		width: '400px',
		'max-width': '400px'
	}, { note: 'at 900 px the card is 90% of the window up to 400 px' });
	look(component, state, '.setup-logo', { width: '64px', height: '64px', ...radius('16px'), 'margin-bottom': '20px' });
}
look('CheckingScreen', 'checking', '.setup-checking', { color: '#888', 'font-size': '14px' });

look('SetupScreen', 'setup-error', '.setup-title', {
	'font-size': '22px',
	'font-weight': '600',
	color: '#fff',
	'margin-bottom': '8px'
});
look('SetupScreen', 'setup-error', '.setup-desc', { color: '#888', 'font-size': '14px', 'margin-bottom': '28px' });
look('SetupScreen', 'setup-error', '.setup-items', { ...column(), ...gap('12px'), 'margin-bottom': '28px' });
const setupItem = {
	...row(centred),
	...gap('12px'),
	...padding('12px', '16px'),
	'background-color': '#1a1a1a',
	...border('all', '1px', 'solid', '#2a2a2a'),
	...radius('10px'),
	'font-size': '14px',
	color: '#ccc'
};
look('SetupScreen', 'setup-error', '.setup-item:not(.done)', setupItem);
look('SetupScreen', 'setup-download', '.setup-item.done', {
	...setupItem,
	...border('all', '1px', 'solid', '#2a3a2a'),
	color: '#6bffb8'
});
look('SetupScreen', 'setup-download', '.setup-item.done .setup-check', { color: '#4ade80' });
look('SetupScreen', 'setup-error', '.setup-check', { 'font-size': '18px', width: '24px', 'text-align': 'center' });
look('SetupScreen', 'setup-download', '.setup-size', { '@at-row-end': 'yes', 'font-size': '12px', color: '#666' });
look('SetupScreen', 'setup-download', '.setup-progress-container', {
	'@full-width': 'yes',
	height: '8px',
	'background-color': '#1a1a1a',
	...radius('4px'),
	'overflow-x': 'hidden',
	'overflow-y': 'hidden',
	...border('all', '1px', 'solid', '#2a2a2a'),
	'margin-bottom': '12px'
});
look('SetupScreen', 'setup-download', '.setup-progress-bar', {
	'@full-height': 'yes',
	'background-color': '#24c8db',
	...radius('4px'),
	...transition('width', '0.3s', 'ease')
});
look('SetupScreen', 'setup-download', '.setup-status', { color: '#888', 'font-size': '13px', 'margin-bottom': '12px' });
look('SetupScreen', 'setup-error', '.setup-error', {
	...padding('8px', '12px'),
	...radius('6px'),
	...tint('#2a1a1a', '#ff6b6b', '#3a1a1a'),
	'font-size': '12px',
	'margin-bottom': '12px'
});
look('SetupScreen', 'setup-error', '.setup-btn', {
	'@full-width': 'yes',
	...padding('12px', '16px'),
	...primaryButton,
	...transition('opacity', '0.15s')
});
look('SetupScreen', 'setup-error', '.setup-btn', { opacity: '0.85' }, { hover: '.setup-btn' });

// ---- main layout and header ------------------------------------------------

look('MainLayout', 'main', '.app-layout', {
	...row(),
	height: '100vh',
	'overflow-x': 'hidden',
	'overflow-y': 'hidden'
});
look('MainLayout', 'main', '.main-content', {
	...column(fills),
	'min-width': '0px',
	height: '100vh'
});
look('MainLayout', 'main', 'header', {
	...row(centred),
	'justify-content': 'space-between',
	...padding('10px', '16px'),
	'background-color': '#1a1a1a',
	...border(['bottom'], '1px', 'solid', '#2a2a2a'),
	...noShrink
});
look('MainLayout', 'main', '.header-left', { ...row(centred), ...gap('10px') });
look('MainLayout', 'main', '.header-right', { ...row(centred), ...gap('8px') });
const squareButton = {
	width: '32px',
	height: '32px',
	...centredBoth,
	...border('all', '1px', 'solid', '#3a3a3a'),
	...radius('6px'),
	'background-color': 'transparent',
	color: '#ccc',
	'font-size': '16px',
	'line-height': '1',
	...padding('0px'),
	cursor: 'pointer',
	...transition(null, '0.15s')
};
for (const button of ['.hamburger-btn', '.settings-btn']) {
	look('MainLayout', 'main', button, squareButton);
	look('MainLayout', 'main', button, { ...border('all', '1px', 'solid', '#24c8db'), color: '#fff' }, { hover: button });
}
look('MainLayout', 'main', '.hamburger-btn', { 'background-color': 'transparent' }, { hover: '.hamburger-btn' });
look('MainLayout', 'main', '.settings-btn', { 'background-color': '#24c8db14' }, { hover: '.settings-btn' });
const clear = 'header .header-right button:not(.settings-btn)';
look('MainLayout', 'main', clear, {
	...padding('4px', '10px'),
	...radius('6px'),
	...border('all', '1px', 'solid', '#3a3a3a'),
	'background-color': '#1f1f1f',
	color: '#ccc',
	'font-size': '12px',
	cursor: 'pointer',
	...transition(null, '0.15s')
});
look('MainLayout', 'main', clear, { ...border('all', '1px', 'solid', '#24c8db'), color: '#fff' }, { hover: clear });
look('MainLayout', 'waiting', clear, { opacity: '0.4', cursor: 'not-allowed' });
look('MainLayout', 'main', '.logo', { width: '28px', height: '28px', 'object-fit': 'contain', ...radius('6px') });
look('MainLayout', 'main', 'header .title', { 'font-weight': '600', 'font-size': '15px', color: '#fff' });
look('MainLayout', 'main', '.backend-badge', {
	'font-size': '11px',
	'font-weight': '600',
	...padding('2px', '8px'),
	...radius('10px'),
	'text-transform': 'uppercase',
	'letter-spacing': '0.5px',
	...transition(null, '0.3s')
});
// With no model server answering the badge reads offline.
look('MainLayout', 'main', '.backend-badge.backend-offline', {
	...tint('#2a1a1a', '#f44', '#ff444444')
});
const modelBadge = { 'font-size': '11px', ...padding('2px', '8px'), ...radius('10px') };
look('MainLayout', 'main', 'header .status-badge:not(.loaded)', { ...modelBadge, 'background-color': '#2a2a2a', color: '#888' });
look('MainLayout', 'status-cloud', '.backend-badge.backend-cloud', {
	...tint('#1a2e2a', '#24c8db', '#24c8db44')
});
look('MainLayout', 'status-local', '.backend-badge.backend-local', {
	...tint('#1a2e1a', '#4ade80', '#4ade8044')
});
look('MainLayout', 'status-local', 'header .status-badge.loaded', {
	...modelBadge,
	...tint('#1a2e1a', '#4ade80', '#4ade8044')
});

// ---- sidebar ---------------------------------------------------------------

look('Sidebar', 'main', '.sidebar', {
	...column(),
	width: '220px',
	'min-width': '220px',
	'background-color': '#141414',
	...border(['right'], '1px', 'solid', '#1e1e1e'),
	'overflow-x': 'hidden',
	'overflow-y': 'hidden',
	'z-index': '10',
	opacity: '1',
	'pointer-events': 'auto',
	...transition('width, opacity', '0.25s, 0.2s', 'ease, ease')
});
look('Sidebar', 'sidebar-closed', '.sidebar', {
	width: '0px',
	'min-width': '0px',
	...border(['right'], null, 'none'),
	opacity: '0',
	'pointer-events': 'none'
});
look('Sidebar', 'main', '.sidebar-inner', { ...column(), '@full-height': 'yes', 'overflow-x': 'hidden', 'overflow-y': 'hidden' });
look('Sidebar', 'main', '.new-chat-btn', {
	...row(centred),
	...gap('8px'),
	...margin('12px'),
	...padding('10px', '12px'),
	...radius('8px'),
	...border('all', '1px', 'dashed', '#3a3a3a'),
	'background-color': 'transparent',
	color: '#ccc',
	'font-size': '13px',
	'font-weight': '500',
	...noShrink,
	cursor: 'pointer',
	...transition(null, '0.15s')
});
look('Sidebar', 'main', '.new-chat-btn', {
	...border('all', '1px', 'dashed', '#24c8db'),
	color: '#24c8db',
	'background-color': '#24c8db0f'
}, { hover: '.new-chat-btn' });
look('Sidebar', 'main', '.new-chat-icon', { 'font-size': '18px', 'font-weight': '300', 'line-height': '1' });
look('Sidebar', 'main', '.conv-list', {
	...column(fills),
	'overflow-y': 'auto',
	...padding('4px', '8px'),
	...gap('2px'),
	'@scrollbar-width': '4px'
});
look('Sidebar', 'main', '.conv-list::-webkit-scrollbar', { width: '4px' }, { source: 'sheet' });
look('Sidebar', 'main', '.conv-list::-webkit-scrollbar-track', { 'background-color': 'transparent' }, {
	source: 'sheet',
	note: 'a transparent track: "transparent" or a colour with alpha 0'
});
look('Sidebar', 'main', '.conv-list::-webkit-scrollbar-thumb', {
	'background-color': '#2a2a2a',
	...radius('2px')
}, { source: 'sheet' });
const convItem = '.conv-item:not(.active)';
look('Sidebar', 'main', convItem, {
	...row(centred),
	...gap('4px'),
	...padding('8px', '10px'),
	...radius('6px'),
	cursor: 'pointer',
	...border(['left'], '3px', 'solid', 'transparent'),
	'background-color': 'transparent',
	...transition(null, '0.12s')
});
look('Sidebar', 'main', '.conv-item:not(.active):nth-child(3)', { 'background-color': '#1e1e1e' }, {
	hover: '.conv-item:not(.active):nth-child(3)'
});
look('Sidebar', 'main', '.conv-item.active', {
	...border(['left'], '3px', 'solid', '#24c8db'),
	'background-color': '#1a1a1a'
});
look('Sidebar', 'main', '.conv-item.active .conv-title', { color: '#fff' });
look('Sidebar', 'main', '.conv-item-content', {
	...column(fills),
	'min-width': '0px',
	...gap('2px'),
	'overflow-x': 'hidden',
	'overflow-y': 'hidden'
});
look('Sidebar', 'main', `${convItem} .conv-title`, {
	'font-size': '13px',
	color: '#ddd',
	'white-space': 'nowrap',
	'text-overflow': 'ellipsis',
	'overflow-x': 'hidden',
	'line-height': '1.3'
});
look('Sidebar', 'main', '.conv-time', { 'font-size': '11px', color: '#666' });
look('Sidebar', 'empty', '.conv-empty', {
	color: '#555',
	'font-size': '12px',
	'text-align': 'center',
	...padding('20px', '10px')
});
look('Sidebar', 'main', `${convItem} .conv-actions`, {
	...row(),
	...gap('2px'),
	...noShrink,
	opacity: '0',
	...transition('opacity', '0.15s')
});
look('Sidebar', 'main', '.conv-item.active .conv-actions', { opacity: '1' });
look('Sidebar', 'main', '.conv-item:not(.active):nth-child(3) .conv-actions', { opacity: '1' }, {
	hover: '.conv-item:not(.active):nth-child(3)'
});
const actionButton = '.conv-item.active .conv-action-btn:not(.conv-action-delete)';
look('Sidebar', 'main', actionButton, {
	width: '24px',
	height: '24px',
	...row(centredBoth),
	...noBorder(),
	...radius('4px'),
	'background-color': 'transparent',
	color: '#888',
	'font-size': '13px',
	...padding('0px'),
	'line-height': '1',
	cursor: 'pointer',
	...transition(null, '0.12s')
});
look('Sidebar', 'main', actionButton, { 'background-color': '#2a2a2a', color: '#ccc' }, { hover: actionButton });
const deleteButton = '.conv-item.active .conv-action-delete';
look('Sidebar', 'main', deleteButton, { 'background-color': '#2a1a1a', color: '#ff6b6b' }, { hover: deleteButton });
look('Sidebar', 'renaming', '.rename-input', {
	'@full-width': 'yes',
	'background-color': '#0f0f0f',
	...border('all', '1px', 'solid', '#24c8db'),
	...radius('4px'),
	color: '#e0e0e0',
	'font-size': '13px',
	'font-family': INTERFACE_FONT,
	...padding('2px', '6px'),
	'outline-style': 'none'
});
look('Sidebar', 'main', '.sidebar-footer', {
	...padding('12px'),
	...border(['top'], '1px', 'solid', '#1e1e1e'),
	...noShrink
});
look('Sidebar', 'main', '.logout-btn', {
	'@full-width': 'yes',
	...padding('6px', '0px'),
	...radius('6px'),
	...border('all', '1px', 'solid', '#3a3a3a'),
	'background-color': 'transparent',
	color: '#999',
	'font-size': '12px',
	cursor: 'pointer',
	...transition(null, '0.15s')
});
look('Sidebar', 'main', '.logout-btn', { ...border('all', '1px', 'solid', '#ff6b6b'), color: '#ff6b6b' }, {
	hover: '.logout-btn'
});
// Controls keep the web view's control font unless a row says "inherit".
look('Sidebar', 'main', '.logout-btn', { 'font-family': { not: INTERFACE_FONT } });

// ---- context menu and delete dialog ----------------------------------------

look('ContextMenu', 'context-menu', '.context-menu', {
	position: 'fixed',
	'z-index': '1000',
	'background-color': '#1e1e1e',
	...border('all', '1px', 'solid', '#3a3a3a'),
	...radius('8px'),
	...padding('4px', '0px'),
	'min-width': '120px',
	'box-shadow': '#00000080 0px 8px 24px 0px',
	...animation('ctxFade', '0.1s', 'ease')
});
const ctxItem = '.ctx-item:not(.ctx-danger)';
look('ContextMenu', 'context-menu', ctxItem, {
	display: 'block',
	'@full-width': 'yes',
	...padding('8px', '14px'),
	...noBorder(),
	'background-color': 'transparent',
	color: '#ddd',
	'font-size': '13px',
	'font-family': INTERFACE_FONT,
	'text-align': 'left',
	cursor: 'pointer',
	...transition(null, '0.1s')
});
look('ContextMenu', 'context-menu', ctxItem, { 'background-color': '#2a2a2a' }, { hover: ctxItem });
look('ContextMenu', 'context-menu', '.ctx-danger', { color: '#ff6b6b' });
look('ContextMenu', 'context-menu', '.ctx-danger', { 'background-color': '#2a1a1a' }, { hover: '.ctx-danger' });

look('DeleteDialog', 'dialog', '.modal-overlay', {
	position: 'fixed',
	top: '0px',
	left: '0px',
	width: '100vw',
	height: '100vh',
	'background-color': '#0009',
	...row(centredBoth),
	'z-index': '2000',
	...animation('modalBgIn', '0.15s', 'ease')
});
look('DeleteDialog', 'dialog', '.modal-card', {
	'background-color': '#1a1a1a',
	...border('all', '1px', 'solid', '#2a2a2a'),
	...radius('12px'),
	...padding('24px'),
	width: '360px',
	'max-width': '360px',
	...animation('modalIn', '0.15s', 'ease')
}, { note: 'at 900 px the card is 90% of the window up to 360 px' });
look('DeleteDialog', 'dialog', '.modal-text', {
	color: '#ddd',
	'font-size': '14px',
	'line-height': '1.5',
	'margin-bottom': '20px'
});
look('DeleteDialog', 'dialog', '.modal-actions', { ...row(), ...gap('10px'), 'justify-content': 'flex-end' });
const modalButton = {
	...padding('8px', '18px'),
	...radius('8px'),
	'font-size': '13px',
	cursor: 'pointer',
	'font-family': INTERFACE_FONT,
	...transition(null, '0.15s')
};
look('DeleteDialog', 'dialog', '.modal-cancel', {
	...modalButton,
	'font-weight': '500',
	...border('all', '1px', 'solid', '#3a3a3a'),
	'background-color': 'transparent',
	color: '#ccc'
});
look('DeleteDialog', 'dialog', '.modal-cancel', { ...border('all', '1px', 'solid', '#555'), color: '#fff' }, {
	hover: '.modal-cancel'
});
look('DeleteDialog', 'dialog', '.modal-delete', {
	...modalButton,
	'font-weight': '600',
	...border('all', '1px', 'solid', '#ff6b6b'),
	'background-color': '#ff6b6b',
	color: '#0f0f0f',
	opacity: '1'
});
look('DeleteDialog', 'dialog', '.modal-delete', { opacity: '0.85' }, { hover: '.modal-delete' });

// ---- account panel ---------------------------------------------------------

look('AccountPanel', 'account-sign-in', '.settings-overlay', {
	position: 'fixed',
	top: '0px',
	left: '0px',
	width: '100vw',
	height: '100vh',
	'background-color': '#00000080',
	'z-index': '500',
	'justify-content': 'flex-end',
	...animation('modalBgIn', '0.15s', 'ease')
});
look('AccountPanel', 'account-sign-in', '.settings-panel', {
	...column(),
	width: '400px',
	'max-width': '90vw',
	height: '100vh',
	'background-color': '#1a1a1a',
	...border(['left'], '1px', 'solid', '#2a2a2a'),
	'overflow-y': 'auto',
	...animation('slideIn', '0.2s', 'ease')
});
look('AccountPanel', 'account-sign-in', '.settings-header', {
	...row(centred),
	'justify-content': 'space-between',
	...padding('16px', '20px'),
	...border(['bottom'], '1px', 'solid', '#2a2a2a'),
	...noShrink
});
look('AccountPanel', 'account-sign-in', '.settings-title', { 'font-weight': '600', 'font-size': '16px', color: '#fff' });
look('AccountPanel', 'account-sign-in', '.settings-close', {
	width: '28px',
	height: '28px',
	...radius('6px'),
	...border('all', '1px', 'solid', '#3a3a3a'),
	'background-color': 'transparent',
	color: '#999',
	'font-size': '14px',
	...row(centredBoth),
	cursor: 'pointer',
	'font-family': { not: INTERFACE_FONT }
});
look('AccountPanel', 'account-sign-in', '.settings-close', {
	...border('all', '1px', 'solid', '#ff6b6b'),
	color: '#ff6b6b'
}, { hover: '.settings-close' });
look('AccountPanel', 'account-sign-in', '.settings-body', {
	...column(fills),
	...padding('24px', '20px'),
	...gap('16px')
});
look('AccountPanel', 'account-sign-in', '.signed-in-status', { ...row(), 'justify-content': 'center' });
const signBadge = {
	display: 'flex',
	...centred,
	...gap('8px'),
	...padding('8px', '16px'),
	...radius('20px'),
	'font-size': '13px',
	'font-weight': '600'
};
const badgeNote = { note: 'an inline row; the centring flex parent makes its display "flex"' };
look('AccountPanel', 'account-sign-in', '.settings-body .status-badge.not-signed-in', {
	...signBadge,
	...tint('#2a1a1a', '#ff6b6b', '#3a1a1a')
}, badgeNote);
look('AccountPanel', 'account-signed-in', '.settings-body .status-badge.signed-in', {
	...signBadge,
	...tint('#1a2e1a', '#6bffb8', '#2a3a2a')
}, badgeNote);
const dot = { width: '8px', height: '8px', ...radius('50%'), ...noShrink };
look('AccountPanel', 'account-sign-in', '.not-signed-in .status-dot', { ...dot, 'background-color': '#f44' });
look('AccountPanel', 'account-signed-in', '.signed-in .status-dot', {
	...dot,
	'background-color': '#4ade80',
	'box-shadow': '#4ade8080 0px 0px 6px 0px'
});
const hint = { 'text-align': 'center', 'font-size': '14px', color: '#888', 'line-height': '1.5' };
look('AccountPanel', 'account-signed-in', '.signed-in-hint', hint);
look('AccountPanel', 'account-sign-in', '.auth-intro', hint);
look('AccountPanel', 'account-sign-in', '.auth-form', {
	...column(),
	...gap('10px'),
	...padding('14px'),
	'background-color': '#141420',
	...border('all', '1px', 'solid', '#2a2a3a'),
	...radius('10px'),
	'margin-top': '4px'
});
look('AccountPanel', 'account-sign-in', '.auth-tabs', {
	...row(),
	...gap('0px'),
	...radius('6px'),
	'overflow-x': 'hidden',
	'overflow-y': 'hidden',
	...border('all', '1px', 'solid', '#3a3a3a')
});
const tab = {
	...fills,
	...padding('8px', '12px'),
	...noBorder(),
	'font-size': '13px',
	'font-family': INTERFACE_FONT,
	cursor: 'pointer',
	...transition(null, '0.15s')
};
look('AccountPanel', 'account-sign-in', '.auth-tab:not(.active)', {
	...tab,
	'background-color': 'transparent',
	color: '#888',
	'font-weight': '500'
});
look('AccountPanel', 'account-sign-in', '.auth-tab.active', {
	...tab,
	'background-color': '#24c8db',
	color: '#0f0f0f',
	'font-weight': '600'
});
look('AccountPanel', 'account-sign-in', '.auth-tab:not(.active)', { 'background-color': '#ffffff0d', color: '#ccc' }, {
	hover: '.auth-tab:not(.active)'
});
look('AccountPanel', 'account-sign-in', '.auth-tab.active', { 'background-color': '#24c8db', color: '#0f0f0f' }, {
	hover: '.auth-tab.active',
	note: 'the active tab has no hover look'
});
const input = '.settings-input[type="password"]';
look('AccountPanel', 'account-sign-in', input, {
	...padding('10px', '14px'),
	...radius('8px'),
	...border('all', '1px', 'solid', '#3a3a3a'),
	'background-color': '#0f0f0f',
	color: '#e0e0e0',
	'font-size': '14px',
	'font-family': INTERFACE_FONT,
	'outline-style': 'none',
	...transition(null, '0.15s')
});
look('AccountPanel', 'account-sign-in', input, { ...border('all', '1px', 'solid', '#24c8db'), 'outline-style': 'none' }, {
	focus: input
});
look('AccountPanel', 'account-sign-up', '.settings-input::placeholder', { color: '#555' });
const message = { ...padding('8px', '12px'), ...radius('6px'), 'font-size': '12px' };
look('AccountPanel', 'account-sign-in', '.auth-error', {
	...message,
	...tint('#2a1a1a', '#ff6b6b', '#3a1a1a')
});
look('AccountPanel', 'account-success', '.auth-success', {
	...message,
	...tint('#1a2e1a', '#6bffb8', '#2a3a2a')
});
const submit = {
	...padding('10px', '16px'),
	...radius('8px'),
	...noBorder(),
	'background-color': '#24c8db',
	color: '#0f0f0f',
	'font-weight': '600',
	'font-size': '13px',
	'font-family': INTERFACE_FONT,
	...transition(null, '0.15s')
};
look('AccountPanel', 'account-sign-up', '.auth-submit-btn', { ...submit, opacity: '0.5', cursor: 'not-allowed' });
look('AccountPanel', 'account-sign-up', '.auth-submit-btn', { opacity: '0.5' }, {
	hover: '.auth-submit-btn',
	note: 'no hover look while disabled'
});
look('AccountPanel', 'account-sign-in', '.auth-submit-btn', { ...submit, opacity: '1', cursor: 'pointer' });
look('AccountPanel', 'account-sign-in', '.auth-submit-btn', { opacity: '0.85' }, { hover: '.auth-submit-btn' });

// ---- chat view ---------------------------------------------------------------

look('ChatView', 'main', '.chat', {
	...column(fills),
	'overflow-y': 'auto',
	...padding('16px'),
	...gap('12px')
});
look('ChatView', 'empty', '.empty-state', {
	...column(fills),
	...centredBoth,
	color: '#666',
	'text-align': 'center'
});
look('ChatView', 'empty', '.empty-state .hint:last-child', { 'margin-top': '8px', 'font-size': '12px', color: '#555' });
look('ChatView', 'empty', '.empty-state .hint:first-child', { color: '#ff6b6b', 'margin-bottom': '8px' }, {
	note: 'the signed-out hint sets its colour and margin inline'
});
look('ChatView', 'main', '.message.user', { ...column(), ...gap('4px'), 'max-width': '80%', 'align-self': 'flex-end' });
look('ChatView', 'main', '.message.agent', { ...column(), ...gap('4px'), 'max-width': '80%', 'align-self': 'flex-start' });
look('ChatView', 'main', '.message.agent .message-meta', { ...row(centred), ...gap('8px'), ...padding('0px', '4px') });
look('ChatView', 'main', '.message.user .message-meta', { 'justify-content': 'flex-end' });
look('ChatView', 'main', '.role-label', {
	'font-size': '11px',
	color: '#888',
	'text-transform': 'uppercase',
	'letter-spacing': '0.5px'
});
const bubble = {
	...padding('10px', '14px'),
	'line-height': '1.5',
	'overflow-wrap': 'break-word'
};
look('ChatView', 'main', '.message.user .message-content', {
	...bubble,
	'border-top-left-radius': '12px',
	'border-top-right-radius': '12px',
	'border-bottom-left-radius': '12px',
	'border-bottom-right-radius': '4px',
	'background-color': '#24c8db',
	color: '#0f0f0f',
	'white-space': 'pre-wrap'
});
look('ChatView', 'main', '.message.agent .message-content', {
	...bubble,
	'border-top-left-radius': '12px',
	'border-top-right-radius': '12px',
	'border-bottom-right-radius': '12px',
	'border-bottom-left-radius': '4px',
	'background-color': '#1e1e1e',
	color: '#e0e0e0'
});
look('ChatView', 'waiting', '.typing', { color: '#666', 'font-style': 'italic' });
look('ChatView', 'main', '.inline-image', {
	display: 'block',
	'max-width': '100%',
	'max-height': '300px',
	'object-fit': 'contain',
	...radius('6px')
});
look('ChatView', 'main', '.tool-image', {
	display: 'block',
	'margin-top': '6px',
	'max-width': '100%',
	'max-height': '300px',
	'object-fit': 'contain',
	...radius('6px'),
	...border('all', '1px', 'solid', '#333'),
	cursor: 'pointer'
});
look('ChatView', 'main', '.tool-image', { opacity: '0.9', ...border('all', '1px', 'solid', '#24c8db') }, {
	hover: '.tool-image'
});
look('ChatView', 'main', '.message.agent .message-images', { ...row(), 'flex-wrap': 'wrap', ...gap('8px'), 'margin-top': '10px' });
look('ChatView', 'main', '.message-images.user-images', { 'margin-top': '4px', 'margin-bottom': '4px' });
look('ChatView', 'main', '.map-embed', {
	display: 'block',
	'@full-width': 'yes',
	height: '400px',
	...radius('8px'),
	...border('all', '1px', 'solid', '#333'),
	'margin-top': '10px'
});
look('ChatView', 'main', '.map-embed', { ...border('all', '1px', 'solid', '#24c8db') }, { hover: '.map-embed' });
look('ChatView', 'main', '.thinking-block', {
	...margin('4px', '0px'),
	...border('all', '1px', 'solid', '#2a2a2a'),
	...radius('6px'),
	'font-size': '12px'
});
look('ChatView', 'main', '.thinking-block summary', {
	...padding('4px', '8px'),
	color: '#666',
	cursor: 'pointer',
	'user-select': 'none'
});
look('ChatView', 'main', '.thinking-block summary', { color: '#999' }, { hover: '.thinking-block summary' });
look('ChatView', 'main', '.thinking-block[open] .thinking-content', {
	...padding('6px', '8px'),
	color: '#555',
	'white-space': 'pre-wrap',
	'overflow-wrap': 'break-word',
	...border(['top'], '1px', 'solid', '#2a2a2a'),
	'max-height': '200px',
	'overflow-y': 'auto'
});
look('ChatView', 'streaming', '.tool-call-block', {
	...margin('4px', '0px'),
	...padding('6px', '10px'),
	'background-color': '#1a1a2a',
	...border('all', '1px', 'solid', '#2a2a3a'),
	...radius('6px'),
	'font-size': '12px'
});
look('ChatView', 'streaming', '.tool-name', { color: '#24c8db', 'font-weight': '600' });
look('ChatView', 'streaming', '.tool-args', {
	'margin-top': '4px',
	color: '#888',
	'font-size': '11px',
	'white-space': 'pre-wrap',
	'overflow-wrap': 'break-word',
	'max-height': '120px',
	'overflow-y': 'auto',
	'font-family': INTERFACE_FONT
});

// ---- rendered Markdown -----------------------------------------------------

const md = '.message.agent .md-rendered';
look('MarkdownView', 'main', md, { 'overflow-wrap': 'break-word' });
const heading = { 'margin-top': '1em', 'margin-bottom': '0.5em', 'font-weight': '600', 'line-height': '1.3' };
look('MarkdownView', 'main', `${md} h1`, { ...heading, 'font-size': '1.4em' });
look('MarkdownView', 'main', `${md} h2`, { ...heading, 'font-size': '1.25em' });
look('MarkdownView', 'main', `${md} h3`, { ...heading, 'font-size': '1.1em' });
look('MarkdownView', 'main', `${md} h4`, { ...heading, 'font-size': '1em' }, {
	note: 'level four keeps the web view\'s default size, the size of the text around it'
});
look('MarkdownView', 'main', `${md} p`, { ...margin('0.5em', '0px'), 'line-height': '1.6' });
look('MarkdownView', 'main', `${md} ul`, { ...margin('0.5em', '0px'), 'padding-left': '1.5em' });
look('MarkdownView', 'main', `${md} ol`, { ...margin('0.5em', '0px'), 'padding-left': '1.5em' });
look('MarkdownView', 'main', `${md} li`, { ...margin('0.25em', '0px'), 'line-height': '1.6' });
look('MarkdownView', 'main', `${md} strong`, { 'font-weight': '700' });
look('MarkdownView', 'main', `${md} em`, { 'font-style': 'italic' });
look('MarkdownView', 'main', `${md} :not(pre) > code`, {
	'background-color': '#ffffff14',
	...padding('0.15em', '0.4em'),
	...radius('4px'),
	'font-size': '0.9em',
	'font-family': CODE_FONT
});
look('MarkdownView', 'main', `${md} pre`, {
	'background-color': '#111',
	...border('all', '1px', 'solid', '#333'),
	...radius('8px'),
	...padding('1em'),
	...margin('0.75em', '0px'),
	'overflow-x': 'auto'
});
look('MarkdownView', 'main', `${md} pre code`, {
	'background-color': 'transparent',
	...padding('0px'),
	...radius('0px'),
	'font-size': '0.85em',
	'line-height': '1.5'
});
look('MarkdownView', 'main', `${md} blockquote`, {
	...border(['left'], '3px', 'solid', '#24c8db'),
	...margin('0.75em', '0px'),
	...padding('0.5em', '1em'),
	color: '#aaa',
	'background-color': '#ffffff08',
	'border-top-right-radius': '6px',
	'border-bottom-right-radius': '6px'
});
look('MarkdownView', 'main', `${md} hr`, {
	...border(['right', 'bottom', 'left'], null, 'none'),
	...border(['top'], '1px', 'solid', '#333'),
	...margin('1em', '0px')
});
look('MarkdownView', 'main', `${md} table`, {
	'border-collapse': 'collapse',
	...margin('0.75em', '0px'),
	'@full-width': 'yes'
});
look('MarkdownView', 'main', `${md} td`, {
	...border('all', '1px', 'solid', '#333'),
	...padding('0.5em', '0.75em'),
	'text-align': 'left'
});
look('MarkdownView', 'main', `${md} th`, {
	...border('all', '1px', 'solid', '#333'),
	...padding('0.5em', '0.75em'),
	'text-align': 'left',
	'background-color': '#ffffff0d',
	'font-weight': '600'
});
look('MarkdownView', 'main', `${md} a`, { color: '#24c8db', 'text-decoration-line': 'none' });
look('MarkdownView', 'main', `${md} a`, { 'text-decoration-line': 'underline' }, { hover: `${md} a` });
look('MarkdownView', 'main', `${md} .katex-display`, {
	...margin('0.75em', '0px'),
	...padding('0.5em', '0px'),
	'overflow-x': 'auto',
	'overflow-y': 'hidden'
});
look('MarkdownView', 'main', `${md} .katex`, { 'font-size': '1.05em' });
look('MarkdownView', 'math-error', `${md} .math-error`, {
	color: '#ff6b6b',
	'font-family': 'monospace',
	'background-color': '#ff00001a',
	...padding('0.1em', '0.3em'),
	...radius('3px')
}, { note: 'shown only when the math library throws although told not to; no message text makes it do so' });

// ---- input area --------------------------------------------------------------

look('InputArea', 'main', '.input-area', {
	...column(),
	...gap('8px'),
	...padding('12px', '16px'),
	'background-color': '#1a1a1a',
	...border(['top'], '1px', 'solid', '#2a2a2a'),
	...noShrink
});
look('InputArea', 'waiting', '.input-area .image-upload-btn', { opacity: '0.3', cursor: 'not-allowed' });
look('InputArea', 'waiting', '.input-area .send-btn', { opacity: '0.3', cursor: 'not-allowed' });
look('InputArea', 'main', '.input-row', { ...row(), ...gap('8px'), 'align-items': 'flex-end' });
look('InputArea', 'main', '.image-file-input', { display: 'none' });
look('InputArea', 'main', '.image-upload-btn', {
	...padding('10px', '12px'),
	...radius('10px'),
	...border('all', '1px', 'solid', '#3a3a3a'),
	'background-color': '#0f0f0f',
	color: '#e0e0e0',
	'font-size': '18px',
	'line-height': '1',
	cursor: 'pointer',
	...noShrink,
	...transition(null, '0.15s, 0.15s')
});
look('InputArea', 'main', '.image-upload-btn', {
	...border('all', '1px', 'solid', '#24c8db'),
	'background-color': '#1a2a2b'
}, { hover: '.image-upload-btn' });
look('InputArea', 'main', '.input-area textarea', {
	...fills,
	...padding('10px', '12px'),
	...radius('10px'),
	...border('all', '1px', 'solid', '#3a3a3a'),
	'background-color': '#0f0f0f',
	color: '#e0e0e0',
	'font-size': '14px',
	'font-family': INTERFACE_FONT,
	'line-height': '1.4',
	resize: 'none',
	'outline-style': 'none',
	'max-height': '120px',
	...transition(null, '0.15s')
});
look('InputArea', 'main', '.input-area textarea', { ...border('all', '1px', 'solid', '#24c8db') }, {
	focus: '.input-area textarea'
});
look('InputArea', 'main', '.input-area textarea::placeholder', { color: '#555' });
look('InputArea', 'pending-image', '.send-btn', {
	...padding('10px', '18px'),
	...primaryButton,
	...noShrink,
	...transition(null, '0.15s')
});
look('InputArea', 'pending-image', '.send-btn', { opacity: '0.85' }, { hover: '.send-btn' });
look('InputArea', 'pending-image', '.pending-image-wrap', {
	display: 'block',
	position: 'relative',
	'margin-bottom': '8px',
	...radius('8px'),
	'overflow-x': 'hidden',
	'overflow-y': 'hidden',
	...border('all', '2px', 'solid', 'rgba(255,255,255,.15)')
}, { note: 'an inline block; as an item of the input area\'s column its display computes to "block"' });
look('InputArea', 'pending-image', '.pending-image-preview', {
	display: 'block',
	'max-width': '200px',
	'max-height': '150px',
	'object-fit': 'contain',
	...radius('6px')
});
look('InputArea', 'pending-image', '.pending-image-remove', {
	position: 'absolute',
	top: '4px',
	right: '4px',
	width: '24px',
	height: '24px',
	...radius('50%'),
	...noBorder(),
	'background-color': '#0009',
	color: '#fff',
	'font-size': '14px',
	...centredBoth,
	'line-height': '1'
});
look('InputArea', 'pending-image', '.pending-image-remove', { 'background-color': '#ff3232cc' }, {
	hover: '.pending-image-remove'
});

// ---- motion: the four named animations -------------------------------------

function keyframes(name, step, props) {
	for (const [property, expected] of Object.entries(props)) {
		ROWS.push({ component: 'page', state: 'main', selector: `@keyframes ${name}`, keyframe: step, property, expected, source: 'keyframes' });
	}
}
keyframes('modalBgIn', 'from', { opacity: '0' });
keyframes('modalBgIn', 'to', { opacity: '1' });
keyframes('slideIn', 'from', { transform: 'translateX(100%)' });
keyframes('slideIn', 'to', { transform: 'translateX(0px)' });
for (const name of ['modalIn', 'ctxFade']) {
	keyframes(name, 'from', { opacity: '0', transform: 'scale(0.95)' });
	keyframes(name, 'to', { opacity: '1', transform: 'scale(1)' });
}

// ---- the palette: no other colour is painted, in any state ------------------

export const PALETTE = [
	...['#0f0f0f', '#141414', '#1a1a1a', '#1e1e1e', '#1f1f1f', '#111', '#2a2a2a', '#333', '#3a3a3a'],
	...['#24c8db', '#24c8db0f', '#24c8db14', '#24c8db44', '#1a2e2a', '#1a1a2a', '#2a2a3a', '#141420', '#1a2a2b'],
	...['#e0e0e0', '#fff', '#ddd', '#ccc', '#aaa', '#999', '#888', '#666', '#555'],
	...['#4ade80', '#4ade8044', '#4ade8080', '#6bffb8', '#1a2e1a', '#2a3a2a'],
	...['#ff6b6b', '#f44', '#ff444444', '#2a1a1a', '#3a1a1a', '#ff00001a', '#ff3232cc'],
	...['#00000080', '#0009', '#ffffff08', '#ffffff0d', '#ffffff14', 'rgba(255,255,255,.15)']
];
for (const state of Object.keys(STATES)) {
	ROWS.push({ component: 'page', state, selector: 'body', property: '@off-palette', expected: 'none', palette: PALETTE });
}

/** A row's name in reports. */
export function rowName(r) {
	const where = r.keyframe ? `${r.selector} ${r.keyframe}` : r.selector;
	const how = [r.hover && `hover ${r.hover}`, r.focus && `focus ${r.focus}`].filter(Boolean).join(', ');
	return `[${r.state}] ${where}${how ? ` (${how})` : ''} ${r.property}`;
}
