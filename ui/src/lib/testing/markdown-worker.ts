// The Markdown worker's code run in the test's own thread: requests and
// answers are copied and go through timers, as they would between threads.

import type { ConversionWorker } from '../markdown';
import { ConversionService, type ConvertReply, type ConvertRequest } from '../markdown-service';

export interface InProcessWorker extends ConversionWorker {
	/** What the page asked, in order. */
	requests: ConvertRequest[];
	/** Fails as a worker that stops does: an error event, nothing more answered. */
	die(message: string): void;
	/** Whether the page terminated it. */
	terminated: boolean;
}

export function inProcessWorker(): InProcessWorker {
	let alive = true;
	const worker: InProcessWorker = {
		onmessage: null,
		onerror: null,
		requests: [],
		terminated: false,
		postMessage(request: ConvertRequest) {
			const copy = structuredClone(request);
			worker.requests.push(copy);
			setTimeout(() => alive && service.receive(copy), 0);
		},
		terminate() {
			alive = false;
			worker.terminated = true;
		},
		die(message: string) {
			alive = false;
			worker.onerror?.({ message, preventDefault() {} } as ErrorEvent);
		}
	};
	const service = new ConversionService(
		(reply) => {
			const copy = structuredClone(reply);
			setTimeout(() => alive && worker.onmessage?.({ data: copy } as MessageEvent<ConvertReply>), 0);
		},
		(fn) => setTimeout(() => alive && fn(), 0)
	);
	return worker;
}
