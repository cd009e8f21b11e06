#!/usr/bin/env node
// npm run bench: the benchmarks live in bench/ (see bench/run.js for what they measure).
'use strict';

require('../bench/run.js');
