// The chat request's worker: one request, relayed to the page that started it.

import { relay, type RelayMessage, type RelayRequest } from './worker-fetch';

const scope = self as unknown as {
	onmessage: ((event: MessageEvent<RelayRequest>) => void) | null;
	postMessage(message: RelayMessage, transfer?: Transferable[]): void;
};

scope.onmessage = ({ data }) => {
	void relay(data, (url, init) => fetch(url, init), (message, transfer) => scope.postMessage(message, transfer ?? []));
};
