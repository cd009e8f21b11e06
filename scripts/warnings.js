// Whether the add-on's builds treat warnings as errors: under CI=true or QUON_WERROR=1
// (QUON_WERROR=0 turns it off), but never in the build of a user's `npm install`, where a newer
// compiler's new warning must not fail it.
'use strict';

function warningsAreErrors(env = process.env) {
  if (env.npm_lifecycle_event === 'install') return false;
  if (env.QUON_WERROR !== undefined) return env.QUON_WERROR === '1';
  return env.CI === 'true';
}

module.exports = { warningsAreErrors };
