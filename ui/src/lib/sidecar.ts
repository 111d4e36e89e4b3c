// The local model server's address: the page polls its status and streams
// its chat answers from here, and nowhere else names it.

export const SIDECAR_BASE_URL = 'http://127.0.0.1:9379/v1';
export const CHAT_URL = SIDECAR_BASE_URL + '/chat/completions';
export const STATUS_URL = SIDECAR_BASE_URL + '/status';
/** The model name every chat request asks for; the server serves one model. */
export const CHAT_MODEL = 'desktop';
