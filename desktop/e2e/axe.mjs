// axe-core in the program's page: the serious and critical accessibility faults inside the given parts.

import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';

const axePath = createRequire(import.meta.url).resolve('../../ui/node_modules/axe-core/axe.min.js');

/**
 * The serious and critical violations inside the elements that match `selectors` (those not in the page are
 * left out), each as { id, nodes } with the start of each node's markup. Loads axe-core into the page first
 * when it is not there yet. The pointer is moved off the page's content first.
 */
export async function seriousViolations(session, selectors) {
  // The resting colours are what is checked here; where the pointer happens to rest after the last click
  // must not decide the outcome (the hovered colours have a table test of their own).
  await session.parkPointer();
  if (!(await session.executeSync('return typeof axe !== "undefined"'))) {
    await session.executeSync(`${await readFile(axePath, 'utf8')}; return true;`);
  }
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     axe.run({ include: arguments[0].filter((s) => document.querySelector(s)).map((s) => [s]) },
             { resultTypes: ['violations'] })
       .then((r) => done(r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
         .map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.html.slice(0, 120)) }))),
             (e) => done([{ id: 'axe failed', nodes: [String(e)] }]));`,
    [selectors]);
}
