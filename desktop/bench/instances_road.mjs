// Measures `instances` for a month through the whole road: the page's invoke, the shell's bridge, the
// dispatcher, the engine, the result writer and the reply back into the page, in the real program and
// window under Xvfb; beside it, in the same run, the engine call alone (and with the JSON writing) as
// instances_road_seed times it on the same data folder. Not a test: it prints a table. Columns: the
// stored events, the occurrences found, the reply's size, the engine call alone and with the JSON
// writing (in the seeding process), the whole road from the page, the road less the engine call, their
// ratio, and the page's JSON.parse of a reply of that size (part of the road).
//
//   node desktop/bench/instances_road.mjs [build folder] [event counts...]
//   (defaults: build, 10000 100000)

import { execFileSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { startDriver } from '../e2e/webdriver.mjs';

const build = path.resolve(process.argv[2] ?? 'build');
const counts = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [10000, 100000];
const program = path.join(build, 'desktop', 'zeltocalendar');
const seeder = path.join(build, 'bench', 'instances_road_seed');
const runs = 15;
const month = { from: '2026-03-01T00:00:00.000Z', to: '2026-04-01T00:00:00.000Z' };

// Runs in the page: one call to warm up, then `runs` timed calls one after the other.
const pageScript = `
  const [args, runs, done] = arguments;
  (async () => {
    const first = await window.__zcShell.invoke('instances', args);
    const ms = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      await window.__zcShell.invoke('instances', args);
      ms.push(performance.now() - t0);
    }
    ms.sort((a, b) => a - b);
    // The page's own share: parsing a reply of that size, which the bridge does for every answer.
    const text = JSON.stringify(first);
    const parse = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      JSON.parse(text);
      parse.push(performance.now() - t0);
    }
    parse.sort((a, b) => a - b);
    done({ ok: true, count: first.length, best: ms[0], median: ms[Math.floor(ms.length / 2)], parse: parse[0] });
  })().catch((error) => done({ ok: false, error: String(error) }));`;

async function measure(count) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'zc-road-'));
  const dataDir = path.join(root, 'datos');
  const env = { ZELTOCAL_DATA_DIR: dataDir, XDG_RUNTIME_DIR: root, ZELTOCAL_KEYRING: 'off', ZELTOCAL_NO_SYNC: '1',
    TZ: 'Europe/Madrid' };
  try {
    const engine = JSON.parse(execFileSync(seeder, [dataDir, String(count)],
      { env: { ...process.env, ...env }, encoding: 'utf8' }));
    const driver = await startDriver({ env });
    try {
      const session = await driver.newSession({ binary: program });
      await session.setTimeouts({ script: 120000 });
      await session.waitFor('return !!window.__zcShell', { timeout: 20000 });
      const page = await session.executeAsync(pageScript, [month, runs]);
      await session.close();
      if (!page.ok) throw new Error(page.error);
      if (page.count !== engine.instances) throw new Error(`page saw ${page.count}, engine ${engine.instances}`);
      return { count, engine, page };
    } finally {
      await driver.stop();
    }
  } finally {
    await rm(root, { recursive: true, force: true });
  }
}

const rows = [];
for (const count of counts) rows.push(await measure(count));

const f = (x) => x.toFixed(1).padStart(9);
console.log(`instances for March 2026, best (median) of ${runs} calls, ms`);
console.log(`${'events'.padStart(8)} ${'found'.padStart(6)} ${'KiB'.padStart(6)} ${'engine'.padStart(9)} ${'(med)'.padStart(9)}`
  + ` ${'+json'.padStart(9)} ${'(med)'.padStart(9)} ${'page'.padStart(9)} ${'(med)'.padStart(9)} ${'overhead'.padStart(9)}`
  + ` ${'x engine'.padStart(9)} ${'parse'.padStart(9)}`);
for (const { count, engine, page } of rows) {
  const overhead = page.best - engine.engineMs;
  console.log(`${String(count).padStart(8)} ${String(engine.instances).padStart(6)}`
    + ` ${String(Math.round(engine.jsonBytes / 1024)).padStart(6)} ${f(engine.engineMs)} ${f(engine.engineMedianMs)}`
    + ` ${f(engine.engineAndJsonMs)} ${f(engine.engineAndJsonMedianMs)} ${f(page.best)} ${f(page.median)}`
    + ` ${f(overhead)} ${(page.best / engine.engineMs).toFixed(2).padStart(9)} ${f(page.parse)}`);
}
