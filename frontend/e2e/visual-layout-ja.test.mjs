// The page's layout at every size, in Japanese (see visual-layout.mjs).
import { layoutSuite } from './visual-layout.mjs';

layoutSuite('ja');
