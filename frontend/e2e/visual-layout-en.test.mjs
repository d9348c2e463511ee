// The page's layout at every size, in English (see visual-layout.mjs).
import { layoutSuite } from './visual-layout.mjs';

layoutSuite('en');
