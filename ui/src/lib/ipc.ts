// The page's only way to the native side.
//
// Calls go to the WebKit script message handler "ipc", which is registered
// with reply: postMessage returns a promise of the native answer, an envelope
// {"ok": value} or {"err": "text"}. Events come the other way: the native side
// calls window.__zelkaIpc.emit(name, payload) for every event it sends.

import type { CommandArgs, CommandName, CommandResult } from './commands';
import { failureText } from './errors';

export type * from './commands';

export type EventHandler<T> = (payload: T) => void;
export type Unlisten = () => void;

interface ScriptMessageHandler {
	postMessage(message: string): Promise<unknown>;
}

interface EventHub {
	emit(name: string, payload: unknown): void;
}

declare global {
	interface Window {
		webkit?: { messageHandlers?: { ipc?: ScriptMessageHandler } };
		__zelkaIpc?: EventHub;
	}
}

const NO_BRIDGE = 'IPC bridge not available';
const BAD_REPLY = 'Malformed IPC reply';

// Built-in commands of the shell.
const EVENT_LISTEN = 'event:listen';
const EVENT_UNLISTEN = 'event:unlisten';
const OPEN_URL = 'opener:open_url';

/** Turns the native reply (JSON text or an already-built object) into a value or a thrown text. */
function unwrapReply(reply: unknown): unknown {
	let envelope = reply;
	if (typeof envelope === 'string') {
		try {
			envelope = JSON.parse(envelope);
		} catch {
			throw BAD_REPLY;
		}
	}
	if (typeof envelope !== 'object' || envelope === null || Array.isArray(envelope)) {
		throw BAD_REPLY;
	}
	if (Object.hasOwn(envelope, 'ok')) return (envelope as { ok: unknown }).ok;
	if (Object.hasOwn(envelope, 'err')) throw failureText((envelope as { err: unknown }).err);
	throw BAD_REPLY;
}

/**
 * Calls a command by name. Resolves with its answer; rejects with the error
 * text itself (a string, never an Error), so the caller can show it as is.
 */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	const handler = window.webkit?.messageHandlers?.ipc;
	if (!handler) throw NO_BRIDGE;
	let reply: unknown;
	try {
		reply = await handler.postMessage(JSON.stringify({ cmd, args }));
	} catch (error) {
		throw failureText(error);
	}
	return unwrapReply(reply) as T;
}

/** `invoke` with the argument and answer types of the application's own commands. */
export function call<K extends CommandName>(
	cmd: K,
	// The arguments may be left out when every one of them is optional.
	...args: Record<never, never> extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>]
): Promise<CommandResult<K>> {
	return invoke<CommandResult<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

// Handlers by event name. Each registration gets its own key so the same
// function can be registered twice and removed once.
const handlers = new Map<string, Map<number, EventHandler<unknown>>>();
let nextHandlerKey = 1;

function deliver(name: string, payload: unknown): void {
	const forName = handlers.get(name);
	if (!forName) return;
	// A handler may end its own or another subscription while we deliver.
	for (const handler of [...forName.values()]) {
		try {
			handler(payload);
		} catch (error) {
			// One faulty handler must not keep the event from the others.
			console.error(`handler for event "${name}" failed:`, error);
		}
	}
}

function installEventHub(): void {
	const hub = window.__zelkaIpc;
	if (hub?.emit === deliver) return;
	window.__zelkaIpc = Object.assign(hub ?? {}, { emit: deliver });
}

function removeHandler(name: string, key: number): void {
	const forName = handlers.get(name);
	if (!forName) return;
	forName.delete(key);
	if (forName.size === 0) handlers.delete(name);
}

/**
 * Subscribes to a native event. Resolves with the function that ends the
 * subscription once the native side has registered it; rejects with the error
 * text when it refuses.
 */
export async function listen<T>(name: string, handler: EventHandler<T>): Promise<Unlisten> {
	installEventHub();
	// Registered before the native side answers, so an event that it emits
	// between registering and replying is not lost.
	const key = nextHandlerKey++;
	let forName = handlers.get(name);
	if (!forName) {
		forName = new Map();
		handlers.set(name, forName);
	}
	forName.set(key, handler as EventHandler<unknown>);

	let id: number;
	try {
		id = await invoke<number>(EVENT_LISTEN, { event: name });
	} catch (error) {
		removeHandler(name, key);
		throw error;
	}

	let ended = false;
	return () => {
		if (ended) return;
		ended = true;
		removeHandler(name, key);
		// The handler is already gone here; a refusal leaves the caller nothing to do.
		invoke<null>(EVENT_UNLISTEN, { event: name, id }).catch(() => {});
	};
}

/** Opens an address in the desktop's default application. */
export async function openUrl(url: string): Promise<void> {
	await invoke<null>(OPEN_URL, { url });
}

/** Whether the page runs inside the application shell (or a bridge standing in for it). */
export function hasBridge(): boolean {
	return Boolean(window.webkit?.messageHandlers?.ipc);
}
