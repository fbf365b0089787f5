// The named steps of one window scenario, run in order as subtests of its
// test, so that a failure names the behaviour that failed.

/**
 * Answers `step(name, fn)`, which runs `fn` as the next subtest of `t`. Each
 * step starts from what the steps before it left in the window, so once one
 * fails the rest of the test's steps are skipped, naming it, instead of each
 * waiting out its deadline for a window that never got there and adding
 * failures of their own.
 */
export function stepsOf(t) {
  let failed = null;
  return (name, fn) => {
    if (failed) return t.test(name, { skip: `an earlier step failed: ${failed}` }, () => {});
    return t.test(name, async (s) => {
      try {
        await fn(s);
      } catch (error) {
        failed = name;
        throw error;
      }
    });
  };
}
