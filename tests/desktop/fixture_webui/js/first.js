// The page's first script: records what it found before anything else ran.
window.__bridgeAtFirstScript = typeof window.__VELMARIN__;
