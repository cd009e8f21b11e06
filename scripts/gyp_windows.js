// Reads binding.gyp's Windows build of the add-on: its sources, defines, libraries and MSVC
// settings, merged as gyp merges them (included variables, lists append, "<@(list)" expands,
// "name!" lists remove), so that the MSVC-ABI
// test build (scripts/build_win32_msvc.js) compiles exactly what node-gyp would on Windows.
'use strict';

const fs = require('fs');
const path = require('path');

// gyp files are Python literals: '#' comments, either quote, trailing commas. Turned into JSON.
function pythonLiteralToJson(text) {
  let out = '';
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '#') {
      while (i < text.length && text[i] !== '\n') i++;
      out += '\n';
    } else if (c === '"' || c === "'") {
      let value = '';
      for (i++; text[i] !== c; i++) {
        if (i >= text.length) throw new Error('binding.gyp: unterminated string');
        if (text[i] === '\\') value += JSON.parse(`"\\${text[++i]}"`);
        else value += text[i];
      }
      out += JSON.stringify(value);
    } else {
      out += c;
    }
  }
  return out.replace(/,(\s*[\]}])/g, '$1');
}

// A gyp condition ("OS=='win' and quon_werror==1") over the given variables.
function conditionHolds(condition, variables) {
  const tokens = condition.match(/\s*(==|!=|\(|\)|"[^"]*"|'[^']*'|[A-Za-z_][A-Za-z0-9_]*|-?\d+)/g);
  if (!tokens || tokens.join('').replace(/\s/g, '') !== condition.replace(/\s/g, '')) {
    throw new Error(`binding.gyp: cannot read the condition ${condition}`);
  }
  const js = tokens.map((raw) => {
    const token = raw.trim();
    if (token === 'and') return '&&';
    if (token === 'or') return '||';
    if (token === 'not') return '!';
    if (/^[A-Za-z_]/.test(token)) {
      if (!(token in variables)) throw new Error(`binding.gyp: unknown variable ${token}`);
      return JSON.stringify(variables[token]);
    }
    if (token[0] === "'") return JSON.stringify(token.slice(1, -1));
    return token;
  }).join(' ');
  return Boolean(Function(`"use strict"; return (${js});`)());
}

function mergeInto(target, source) {
  for (const [key, value] of Object.entries(source)) {
    if (key === 'conditions') continue;
    if (Array.isArray(value)) {
      target[key] = [...(target[key] || []), ...value];
    } else if (value && typeof value === 'object') {
      target[key] = mergeInto(target[key] || {}, value);
    } else {
      target[key] = value;
    }
  }
  return target;
}

// Applies "name!" removal lists throughout, after every merge, as gyp does.
function applyRemovals(settings) {
  for (const key of Object.keys(settings)) {
    const value = settings[key];
    if (key.endsWith('!')) {
      const base = key.slice(0, -1);
      if (Array.isArray(settings[base])) settings[base] = settings[base].filter((item) => !value.includes(item));
      delete settings[key];
    } else if (value && typeof value === 'object' && !Array.isArray(value)) {
      applyRemovals(value);
    }
  }
  return settings;
}

function resolveConditions(block, variables, settings) {
  mergeInto(settings, block);
  for (const [condition, whenTrue, whenFalse] of block.conditions || []) {
    const chosen = conditionHolds(condition, variables) ? whenTrue : whenFalse;
    if (chosen) resolveConditions(chosen, variables, settings);
  }
  return settings;
}

// "<@(name)" list items become the items of list variable `name`, and "<(name)" inside a string
// its value, as gyp expands them before it applies removals.
function expandVariables(value, variables) {
  const lookup = (name) => {
    if (!(name in variables)) throw new Error(`binding.gyp: unknown variable ${name}`);
    return variables[name];
  };
  if (Array.isArray(value)) {
    return value.flatMap((item) => {
      const list = typeof item === 'string' && /^<@\(([A-Za-z_][A-Za-z0-9_]*)\)$/.exec(item);
      return list ? expandVariables(lookup(list[1]), variables) : [expandVariables(item, variables)];
    });
  }
  if (typeof value === 'string') {
    return value.replace(/<\(([A-Za-z_][A-Za-z0-9_]*)\)/g, (_, name) => String(lookup(name)));
  }
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([key, item]) => [key, expandVariables(item, variables)]));
  }
  return value;
}

function readGyp(file) {
  return JSON.parse(pythonLiteralToJson(fs.readFileSync(file, 'utf8')));
}

// The target's settings for OS=win, over `base` (what node-gyp's own includes give every add-on),
// with the variable defaults of the file and of the files it includes, and `overrides`.
function windowsTarget(gypFile, targetName, { base = {}, overrides = {} } = {}) {
  const gyp = readGyp(gypFile);
  const variables = { OS: 'win' };
  const included = (gyp.includes || []).map((name) => readGyp(path.resolve(path.dirname(gypFile), name)));
  for (const file of [...included, gyp]) {
    for (const [name, value] of Object.entries(file.variables || {})) {
      variables[name.replace(/%$/, '')] = value;
    }
  }
  Object.assign(variables, overrides);
  const target = (gyp.targets || []).find((candidate) => candidate.target_name === targetName);
  if (!target) throw new Error(`binding.gyp has no target ${targetName}`);
  const settings = resolveConditions(target, variables, mergeInto({}, base));
  return applyRemovals(expandVariables(settings, variables));
}

module.exports = { windowsTarget };
