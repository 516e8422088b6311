// A scripted stand-in for the desktop shell's global, for the interface's tests: it records every
// command and window call in order, answers commands from a table (a function per command), and lets a
// test emit events and resizes.

import type { Shell } from '../lib/bridge';

export type Answer = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  /** Every command and window call, in the order made ("cmd" or "window:op"). */
  log: string[];
  /** The arguments of each command call, in order. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Answers by command; a missing command rejects with the framework's "not found" text. */
  answers: Record<string, Answer>;
  emit(event: string, payload: unknown): void;
  resize(): void;
  listening(): string[];
}

export function installFakeShell(answers: Record<string, Answer> = {}): FakeShell {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const resized = new Set<() => void>();
  const fake: FakeShell = {
    log: [],
    calls: [],
    answers,
    emit: (event, payload) => handlers.get(event)?.forEach((h) => h(payload)),
    resize: () => resized.forEach((h) => h()),
    listening: () => [...handlers.entries()].filter(([, set]) => set.size > 0).map(([name]) => name),
  };
  // Window operations answer from `answers` under "window:<op>" too; unanswered ones resolve with
  // `value`.
  const windowOp =
    <T = void>(name: string, value?: T) =>
    async (): Promise<T> => {
      fake.log.push(`window:${name}`);
      const answer = fake.answers[`window:${name}`];
      return (answer ? answer({}) : value) as T;
    };
  const shell: Shell = {
    invoke: async (cmd, args) => {
      fake.log.push(cmd);
      fake.calls.push({ cmd, args });
      const answer = fake.answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return answer(args);
    },
    listen: (event, handler) => {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
    window: {
      minimize: windowOp('minimize'),
      toggleMaximize: windowOp('toggleMaximize'),
      close: windowOp('close'),
      isMaximized: windowOp('isMaximized', false),
      startDragging: windowOp('startDragging'),
      internalToggleMaximize: windowOp('internalToggleMaximize'),
      show: windowOp('show'),
      setFocus: windowOp('setFocus'),
      onResized: (handler) => {
        resized.add(handler);
        return () => resized.delete(handler);
      },
    },
  };
  window.__zcShell = shell;
  return fake;
}

/** A promise with its resolve and reject at hand, to answer a command when the test decides. */
export function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (reason: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
