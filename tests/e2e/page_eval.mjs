// Evaluates a script in the page of the real application window and prints its value, through
// WebKit's remote inspector: the program started with WEBKIT_INSPECTOR_HTTP_SERVER=ADDRESS (a
// debug build, which has the developer extras) lists its page at that address, and the page's
// socket takes the inspector's protocol. The value is the script's result as text.
//
//   node page_eval.mjs ADDRESS SCRIPT
//
// Exits 1 with the reason on standard error when the page cannot be reached or the script throws.

const [address, script] = process.argv.slice(2);
if (!address || script === undefined) {
  console.error("usage: page_eval.mjs ADDRESS SCRIPT");
  process.exit(2);
}
if (typeof WebSocket !== "function") {
  console.error("page_eval.mjs: this Node.js has no WebSocket (run it with --experimental-websocket)");
  process.exit(2);
}

function fail(reason) {
  console.error(`page_eval.mjs: ${reason}`);
  process.exit(1);
}

setTimeout(() => fail("no answer within 10 s"), 10_000).unref();

// The listing names the page's socket; a page loaded anew after its web process ended gets a new one.
let listing;
try {
  listing = await (await fetch(`http://${address}/`)).text();
} catch (error) {
  fail(`the inspector at ${address} does not answer: ${error.message}`);
}
const socket = listing.match(/\/socket\/\d+\/\d+\/WebPage/g)?.at(-1);
if (!socket) fail(`the inspector at ${address} lists no page`);

const connection = new WebSocket(`ws://${address}${socket}`);
const evaluation = 1;
connection.onerror = () => fail(`the page's socket ${socket} failed`);
connection.onmessage = ({ data }) => {
  const message = JSON.parse(data);
  if (message.method === "Target.targetCreated" && message.params.targetInfo.type === "page") {
    const inner = { id: evaluation, method: "Runtime.evaluate", params: { expression: script, returnByValue: true } };
    connection.send(
      JSON.stringify({
        id: 1,
        method: "Target.sendMessageToTarget",
        params: { targetId: message.params.targetInfo.targetId, message: JSON.stringify(inner) },
      }),
    );
  } else if (message.method === "Target.dispatchMessageFromTarget") {
    const answer = JSON.parse(message.params.message);
    if (answer.id !== evaluation) return;
    if (answer.error) fail(answer.error.message);
    const { result, wasThrown } = answer.result;
    if (wasThrown) fail(`the script threw: ${result.description ?? JSON.stringify(result.value)}`);
    console.log(typeof result.value === "string" ? result.value : JSON.stringify(result.value ?? null));
    process.exit(0);
  } else if (message.error) {
    fail(message.error.message);
  }
};
