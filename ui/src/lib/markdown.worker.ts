// The Markdown worker: converts the page's texts (see markdown-service.ts).

import { ConversionService, type ConvertReply, type ConvertRequest } from './markdown-service';

const scope = self as unknown as {
	onmessage: ((event: MessageEvent<ConvertRequest>) => void) | null;
	postMessage(message: ConvertReply): void;
};

const service = new ConversionService((reply) => scope.postMessage(reply));
scope.onmessage = ({ data }) => service.receive(data);
