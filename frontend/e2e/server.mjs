// Serves the built page the way the desktop shell does (unknown paths answer /index.html) and stands
// in for the shell's bridge: an injected script defines window.__OSTRILO__, whose calls come here
// over HTTP and whose events arrive over Server-Sent Events. Calls are forwarded to a child process,
// the core driver, that runs the real command handlers.
//
// Driver protocol: one JSON call per line on the driver's stdin,
//   {"id":1,"cmd":"scan_system","args":{}}
// and one JSON line per answer or event on the driver's file descriptor 3,
//   {"id":1,"ok":<answer>}   {"id":1,"err":"<text>"}   {"event":"<name>","payload":<value>}
//
// Page side: POST /__ostrilo__/invoke {"cmd","args"} answers 200 {"ok":value} or 200 {"err":text};
// any other status means the bridge itself failed and carries {"error":text}.
// GET /__ostrilo__/events is the event stream: each message is {"event","payload","seq"}, after a
// first {"seq"} that says how many events came before the stream opened.
//
// Like the shell, the page gets the events that a command sent before that command's answer: each
// answer carries "events", how many events the driver had sent before it, and the page's script
// settles the call only once its stream has delivered that many.

import { spawn } from "node:child_process";
import { createReadStream, existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createInterface } from "node:readline";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

const bridgeScript = `(() => {
  const base = "/__ostrilo__";
  const handlers = new Map();
  let opened = null;
  let seen = 0;
  let caughtUp = [];
  function arrived(seq) {
    seen = Math.max(seen, seq);
    caughtUp = caughtUp.filter((waiter) => (seen >= waiter.seq ? (waiter.resolve(), false) : true));
  }
  function eventsUpTo(seq) {
    if (!opened || seen >= seq) return Promise.resolve();
    return new Promise((resolve) => caughtUp.push({ seq, resolve }));
  }
  function stream() {
    if (opened) return opened;
    opened = new Promise((resolve, reject) => {
      const source = new EventSource(base + "/events");
      source.onopen = () => resolve();
      source.onerror = () => {
        if (source.readyState === EventSource.CLOSED) {
          opened = null;
          seen = 0;
          for (const waiter of caughtUp.splice(0)) waiter.resolve();
          reject(new Error("The event stream of the core bridge closed"));
        }
      };
      source.onmessage = (message) => {
        const { event, payload, seq } = JSON.parse(message.data);
        if (typeof event === "string") {
          for (const handler of [...(handlers.get(event) || [])]) {
            try { handler(payload); } catch (error) { console.error(error); }
          }
        }
        arrived(seq);
      };
    });
    return opened;
  }
  window.__OSTRILO__ = {
    async invoke(name, args) {
      let response;
      try {
        response = await fetch(base + "/invoke", {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ cmd: name, args: args || {} }),
        });
      } catch (error) {
        throw new Error("The core bridge is unreachable: " + error.message);
      }
      const body = await response.json().catch(() => ({}));
      if (response.ok && typeof body.events === "number") await eventsUpTo(body.events);
      if (response.ok && "ok" in body) return body.ok;
      if (response.ok && typeof body.err === "string") throw body.err;
      throw new Error(body.error || "The core bridge failed with HTTP " + response.status);
    },
    async listen(event, handler) {
      await stream();
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
  };
})();`;

const mediaTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".ico": "image/x-icon",
  ".woff2": "font/woff2",
};

// The core driver as a child process with its answers and events on file descriptor 3.
export function startDriver({ driverPath, driverArgs = [], env = process.env, stdout = "inherit", stderr = "inherit" }) {
  const child = spawn(driverPath, driverArgs, { stdio: ["pipe", stdout, stderr, "pipe"], env });
  const pending = new Map();
  const eventListeners = new Set();
  let nextId = 1;
  let eventCount = 0;
  let exited = null;

  const failAll = (text) => {
    for (const { reject } of pending.values()) reject(new Error(text));
    pending.clear();
  };
  child.on("error", (error) => {
    exited = `The core driver could not run: ${error.message}`;
    failAll(exited);
  });
  child.on("exit", (code, signal) => {
    exited = `The core driver ended (${signal ? `signal ${signal}` : `exit code ${code}`})`;
    failAll(exited);
  });
  child.stdin.on("error", () => {});

  const lines = createInterface({ input: child.stdio[3] });
  lines.on("line", (line) => {
    if (line.trim() === "") return;
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      console.error(`core driver wrote a line that is not JSON: ${line}`);
      return;
    }
    if (typeof message.event === "string") {
      eventCount += 1;
      for (const listener of eventListeners) listener(message.event, message.payload ?? null, eventCount);
      return;
    }
    const entry = pending.get(message.id);
    if (!entry) return;
    pending.delete(message.id);
    if ("err" in message) entry.resolve({ err: String(message.err), events: eventCount });
    else entry.resolve({ ok: message.ok ?? null, events: eventCount });
  });

  return {
    child,
    call(cmd, args) {
      if (exited) return Promise.reject(new Error(exited));
      const id = nextId++;
      return new Promise((resolvePromise, reject) => {
        pending.set(id, { resolve: resolvePromise, reject });
        child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
      });
    },
    // `listener(event, payload, seq)`, with seq counting the driver's events from 1.
    get eventCount() {
      return eventCount;
    },
    onEvent(listener) {
      eventListeners.add(listener);
      return () => eventListeners.delete(listener);
    },
    async stop() {
      if (exited) return;
      const ended = new Promise((done) => child.once("exit", done));
      child.stdin.end();
      const timer = setTimeout(() => child.kill("SIGTERM"), 2000);
      await ended;
      clearTimeout(timer);
    },
  };
}

function readBody(request) {
  return new Promise((resolvePromise, reject) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => resolvePromise(Buffer.concat(chunks).toString("utf8")));
    request.on("error", reject);
  });
}

function sendJson(response, status, value) {
  const body = JSON.stringify(value);
  response.writeHead(status, { "content-type": "application/json", "cache-control": "no-store" });
  response.end(body);
}

// Starts the page server in front of a driver. `onCall` sees every command name and its argument
// keys (never their values, which hold passwords and tokens).
export async function startServer({ distDir, driver, port = 0, host = "127.0.0.1", onCall = () => {} }) {
  const root = resolve(distDir);
  const indexPath = join(root, "index.html");
  if (!existsSync(indexPath)) throw new Error(`No built page at ${indexPath}: run npm run build first`);
  const clients = new Set();

  driver.onEvent((event, payload, seq) => {
    const data = `data: ${JSON.stringify({ event, payload, seq })}\n\n`;
    for (const client of clients) client.write(data);
  });

  const pageHtml = () =>
    readFileSync(indexPath, "utf8").replace(
      "<head>",
      `<head>\n    <script>${bridgeScript}</script>`,
    );

  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? "/", "http://localhost");

    if (url.pathname === "/__ostrilo__/invoke" && request.method === "POST") {
      let call;
      try {
        call = JSON.parse(await readBody(request));
      } catch {
        sendJson(response, 400, { error: "The call is not JSON" });
        return;
      }
      if (typeof call?.cmd !== "string") {
        sendJson(response, 400, { error: "The call names no command" });
        return;
      }
      const args = call.args && typeof call.args === "object" ? call.args : {};
      onCall(call.cmd, Object.keys(args));
      try {
        sendJson(response, 200, await driver.call(call.cmd, args));
      } catch (error) {
        sendJson(response, 502, { error: error.message });
      }
      return;
    }

    if (url.pathname === "/__ostrilo__/events" && request.method === "GET") {
      response.writeHead(200, {
        "content-type": "text/event-stream",
        "cache-control": "no-store",
        connection: "keep-alive",
      });
      clients.add(response);
      // The page treats the stream as subscribed once it opens, so open it at once.
      response.write(`data: ${JSON.stringify({ seq: driver.eventCount })}\n\n`);
      request.on("close", () => clients.delete(response));
      return;
    }

    if (request.method !== "GET" && request.method !== "HEAD") {
      response.writeHead(405).end();
      return;
    }

    // Like the shell: the path, then with ".html", then with "/index.html", then the page itself.
    const relative = normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, "");
    const candidates = [relative, `${relative}.html`, join(relative, "index.html")];
    let file = null;
    for (const candidate of candidates) {
      const path = resolve(root, candidate);
      if (path !== root && !path.startsWith(root + sep)) continue;
      if (existsSync(path) && statSync(path).isFile()) {
        file = path;
        break;
      }
    }
    if (file === null || file === indexPath) {
      response.writeHead(200, { "content-type": mediaTypes[".html"], "cache-control": "no-store" });
      response.end(pageHtml());
      return;
    }
    response.writeHead(200, { "content-type": mediaTypes[extname(file)] ?? "application/octet-stream" });
    createReadStream(file).pipe(response);
  });

  await new Promise((resolvePromise) => server.listen(port, host, resolvePromise));
  const address = server.address();
  return {
    url: `http://${host}:${address.port}`,
    async close() {
      for (const client of clients) client.end();
      clients.clear();
      await new Promise((resolvePromise) => server.close(resolvePromise));
    },
  };
}

// Manual use: OSTRILO_CORE_DRIVER=... node e2e/server.mjs --backend-url URL --api-key KEY [--port N]
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const option = (name, fallback) => {
    const at = args.indexOf(name);
    return at >= 0 ? args[at + 1] : fallback;
  };
  const driverPath = process.env.OSTRILO_CORE_DRIVER;
  if (!driverPath) {
    console.error("Set OSTRILO_CORE_DRIVER to the path of ostrilo-core-driver");
    process.exit(2);
  }
  const driverArgs = [];
  if (option("--backend-url")) driverArgs.push("--backend-url", option("--backend-url"));
  if (option("--api-key")) driverArgs.push("--api-key", option("--api-key"));
  const driver = startDriver({ driverPath, driverArgs });
  const distDir = fileURLToPath(new URL("../dist", import.meta.url));
  const server = await startServer({ distDir, driver, port: Number(option("--port", "4173")) });
  console.log(`serving ${distDir} on ${server.url}`);
  const stop = async () => {
    await server.close();
    await driver.stop();
    process.exit(0);
  };
  process.on("SIGINT", stop);
  process.on("SIGTERM", stop);
}
