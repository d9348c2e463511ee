// The page's entry point: the script module the markup loads.
export {};
