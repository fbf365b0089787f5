// The desktop shell's server commands as the page's "Run on a server" screen
// calls them, scripted for the page suites: install it with fakeBridge
// (browser.mjs) as a page's init script.

/**
 * The shell's side: `window.__srv` holds what the commands answer; the
 * install, control and disconnect calls wait in `__srv.pending` until the
 * test settles them.
 */
export function serverBridge(cfg) {
  const S = (window.__srv = {
    info: cfg.info ?? null, key: cfg.key, keyError: cfg.keyError ?? null, log: '', simPort: cfg.simPort,
    legal: cfg.legal ?? { accepted: true }, unresolved: cfg.unresolved ?? null, pending: {},
    simDown: cfg.simDown ?? null,
  });
  const defer = (name) => new Promise((resolve, reject) => { S.pending[name] = { resolve, reject }; });
  window.__bridgeScript = {
    commands: {
      // `simDown`: the shell keeps the bots here from starting, and says why.
      get_endpoints: () => ({
        token: 'local',
        sim: S.simDown
          ? { running: false, port: null, url: null, start_error: S.simDown }
          : { running: true, port: S.simPort, url: null },
        live: S.simDown
          ? { running: false, port: null, url: null, start_error: S.simDown }
          : { running: false, port: null, url: null },
        data_dir: '/d', server: S.info,
      }),
      server_info: () => S.info,
      legal_status: () => S.legal,
      record_legal_acceptance: () => {
        S.legal = { accepted: true };
        return null;
      },
      server_key: () => (S.keyError ? Promise.reject(S.keyError) : S.key),
      server_log: () => S.log,
      server_install: () => defer('install'),
      server_control: () => defer('control'),
      server_disconnect: () => defer('disconnect'),
      server_pending: () => S.unresolved,
      server_resume: () => defer('resume'),
    },
  };
}
