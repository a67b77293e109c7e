import { vi } from "vitest";
import type { OstriloHost } from "../lib/bridge";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeHost {
  // Every command call in order, with its argument object as the page sent it.
  calls: Array<{ name: string; args: Record<string, unknown> }>;
  callsOf(name: string): Array<Record<string, unknown>>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  // Order of bridge operations, e.g. "listen:restore://progress", "invoke:run_restore".
  log: string[];
  handlers: Record<string, Handler>;
  host: OstriloHost;
}

// A core error is a rejection with the plain error text, exactly as the bridge delivers it.
export function coreError(text: string): Promise<never> {
  return Promise.reject(text);
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const session = {
  user_id: "user-1",
  email: "ana@example.com",
  access_token: "secret-token-abcdefghijklmnopqrstuvwxyz",
};

// Stands in for the injected host script: commands go to the given handlers, and an unknown name is
// refused the way the shell refuses it.
export function installHost(handlers: Record<string, Handler> = {}): FakeHost {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeHost = {
    calls: [],
    log: [],
    handlers: { login: () => session, register: () => session, logout: () => null, ...handlers },
    callsOf: (name) => fake.calls.filter((call) => call.name === name).map((call) => call.args),
    emit: (event, payload) => {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    host: {
      invoke: vi.fn(async (name: string, args: object) => {
        fake.calls.push({ name, args: args as Record<string, unknown> });
        fake.log.push(`invoke:${name}`);
        const handler = fake.handlers[name];
        if (!handler) return Promise.reject(`Command ${name} not found`);
        return handler(args as Record<string, unknown>);
      }),
      listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
        fake.log.push(`listen:${event}`);
        const set = listeners.get(event) ?? new Set();
        set.add(handler);
        listeners.set(event, set);
        return () => {
          fake.log.push(`unlisten:${event}`);
          set.delete(handler);
        };
      }),
    },
  };
  window.__OSTRILO__ = fake.host;
  return fake;
}
