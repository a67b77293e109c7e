import { describe, expect, it, vi } from "vitest";
import { invoke, listen } from "./bridge";

describe("bridge", () => {
  it("answers the command's JSON value, null included", async () => {
    const host = { invoke: vi.fn(async () => null), listen: vi.fn() };
    window.__OSTRILO__ = host;
    await expect(invoke("logout", {})).resolves.toBeNull();
    expect(host.invoke).toHaveBeenCalledWith("logout", {});
  });

  it.each([
    ["the core's text stays a string", "Password or email is incorrect", "Password or email is incorrect"],
    ["a host Error stays an Error", new Error("socket closed"), new Error("socket closed")],
    ["anything else becomes an Error", { code: 7 }, new Error('{"code":7}')],
  ])("%s", async (_name, rejection, expected) => {
    window.__OSTRILO__ = { invoke: () => Promise.reject(rejection), listen: vi.fn() };
    await expect(invoke("login", {})).rejects.toStrictEqual(expected);
  });

  it("fails inside the page when no host is injected", async () => {
    await expect(invoke("scan_snapshot")).rejects.toBeInstanceOf(Error);
    await expect(listen("restore://progress", () => {})).rejects.toBeInstanceOf(Error);
  });

  it("hands each payload to the handler and returns the host's unlisten", async () => {
    const unlisten = vi.fn();
    let deliver: (payload: unknown) => void = () => {};
    window.__OSTRILO__ = {
      invoke: vi.fn(),
      listen: async (_event, handler) => {
        deliver = handler;
        return unlisten;
      },
    };
    const seen: unknown[] = [];
    const stop = await listen("restore://progress", (payload) => seen.push(payload));
    deliver({ step: "fetch" });
    expect(seen).toEqual([{ step: "fetch" }]);
    stop();
    expect(unlisten).toHaveBeenCalled();
  });
});
