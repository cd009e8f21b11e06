// Whether the project's builds treat warnings as errors: in every build the project runs (the
// add-on, the CMake trees, the MSVC-ABI build; QUON_WERROR=0 turns it off), but never in the build
// of a user's `npm install`, where a newer compiler's new warning must not fail the install.
'use strict';

function warningsAreErrors(env = process.env) {
  if (env.npm_lifecycle_event === 'install') return false;
  if (env.QUON_WERROR !== undefined) return env.QUON_WERROR === '1';
  return true;
}

module.exports = { warningsAreErrors };
