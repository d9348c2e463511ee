// Put into a page under test (never into the product's bundle): the page's
// own bridge and service wrappers, reachable from the test as `zekTest`.
import * as api from '../src/api';
import * as bridge from '../src/bridge';

(globalThis as unknown as { zekTest: unknown }).zekTest = { api, bridge };
