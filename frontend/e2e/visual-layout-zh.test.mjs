// The page's layout at every size, in Chinese (see visual-layout.mjs).
import { layoutSuite } from './visual-layout.mjs';

layoutSuite('zh');
