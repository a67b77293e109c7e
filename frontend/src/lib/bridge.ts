/**
 * The page's only way to reach the native core.
 *
 * The host (the desktop shell, or the end-to-end test server) injects a script before the page
 * loads that defines this global:
 *
 *   window.__OSTRILO__ = {
 *     invoke(name: string, args: object): Promise<unknown>,
 *     listen(event: string, handler: (payload: unknown) => void): Promise<() => void>,
 *   }
 *
 * - `invoke` calls one of the core's commands by name with one JSON object of arguments (camel-case
 *   keys). It resolves with the command's JSON answer (null for commands that answer nothing) and
 *   rejects with the core's error text as a plain string. A rejection with anything other than a
 *   string (an `Error`) means the host itself failed to deliver the call.
 * - `listen` subscribes to a named event (for example "restore://progress"); the handler receives
 *   each event's JSON payload. It resolves, once the subscription is in place, with a function that
 *   ends the subscription.
 *
 * The screens tell the two kinds of failure apart: a string is the core's own error text, an
 * `Error` is a failure raised inside the page (or its host) and shows its message.
 */
export interface OstriloHost {
  invoke(name: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __OSTRILO__?: OstriloHost;
  }
}

function host(): OstriloHost {
  const bridge = window.__OSTRILO__;
  if (!bridge) throw new Error("The Ostrilo core bridge is not available in this window");
  return bridge;
}

// A host that rejects with something other than a string or an Error still gives the page a
// failure it can show; it is treated as the host's own failure, not as a core error text.
function normalizeRejection(reason: unknown): string | Error {
  if (typeof reason === "string" || reason instanceof Error) return reason;
  return new Error(typeof reason === "object" ? JSON.stringify(reason) : String(reason));
}

export async function invoke<T = unknown>(name: string, args: object = {}): Promise<T> {
  const bridge = host();
  try {
    return (await bridge.invoke(name, args)) as T;
  } catch (reason) {
    throw normalizeRejection(reason);
  }
}

export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const bridge = host();
  try {
    return await bridge.listen(event, (payload) => handler(payload as T));
  } catch (reason) {
    throw normalizeRejection(reason);
  }
}
