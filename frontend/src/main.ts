// The page's entry point: the script module the markup loads.
import { boot } from './frame';

void boot();
