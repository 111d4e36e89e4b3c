// Every test file's page gets a render queue of its own whose worker runs
// in the test's thread (jsdom has no workers).

import { beforeEach } from 'vitest';
import { RenderQueue, useRenders } from '../markdown';
import { inProcessWorker } from './markdown-worker';

beforeEach(() => useRenders(new RenderQueue(inProcessWorker)));
