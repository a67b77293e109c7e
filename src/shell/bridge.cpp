#include "shell/bridge.hpp"

#include "core/json.hpp"

namespace ostrilo::shell {

std::string_view bridge_page_script()
{
    // Kept small and self-contained: it runs before every page load. A call crosses to the
    // bridge's world as a cancelable "ostrilo:call" event on the document, "<id>\n<message>",
    // which that world takes by cancelling it; the outcome comes back as an "ostrilo:answer"
    // event, the JSON text [id, text, failure name, failure message]. Only texts cross: a value
    // made in one world reaches the other as null. The shell answers every call as the message
    // of a rejection ("1" or "0" and JSON, see `reply_text`); a rejection of any other form is
    // the web view's own failure and reaches the page as an error of the same kind and message.
    // Errors raised inside a listener are rethrown asynchronously so that one faulty handler
    // neither stops the others nor breaks the delivery loop.
    static constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.__OSTRILO__) return;
  const errors = { Error, TypeError, RangeError, SyntaxError, ReferenceError };
  const calls = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextId = 1;
  document.addEventListener("ostrilo:answer", (event) => {
    let answer;
    try {
      answer = JSON.parse(event.detail);
    } catch (_) {
      return;
    }
    const call = calls.get(answer[0]);
    if (!call) return;
    calls.delete(answer[0]);
    try {
      call.resolve(settle(answer[1], answer[2], answer[3]));
    } catch (error) {
      call.reject(error);
    }
  });
  // The web view injects the scripts of different worlds in no fixed order: calls made before the
  // bridge's world is there (by another injected script) wait for its "ostrilo:ready", which
  // comes within the same injection. Once that has run, a call nobody takes fails.
  let waiting = [];
  function started() {
    const early = waiting || [];
    waiting = null;
    for (const detail of early) post(detail);
  }
  document.addEventListener("ostrilo:ready", started);
  setTimeout(started);
  function post(detail) {
    if (!document.dispatchEvent(new CustomEvent("ostrilo:call", { detail, cancelable: true }))) return;
    if (waiting) {
      waiting.push(detail);
      return;
    }
    const id = detail.slice(0, detail.indexOf("\n"));
    const call = calls.get(id);
    calls.delete(id);
    if (call) call.reject(new TypeError("the shell's bridge is missing from this page"));
  }
  function invoke(name, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return new Promise((resolve, reject) => {
      const id = String(nextCall++);
      calls.set(id, { resolve, reject });
      post(id + "\n" + message);
    });
  }
  // `text` is the shell's answer, "1" or "0" and JSON; anything else is the web view's own
  // failure, which the page gets as an error of its kind.
  function settle(text, name, message) {
    const kind = typeof text === "string" ? text[0] : "";
    if (kind !== "0" && kind !== "1") throw failure(name, message);
    let value;
    try {
      value = JSON.parse(text.slice(1));
    } catch (_) {
      throw failure(name, message);
    }
    if (kind === "1") return value;
    throw value;
  }
  function failure(name, message) {
    return Object.hasOwn(errors, name) ? new errors[name](message) : new DOMException(message, name);
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject(new TypeError("listen needs a handler function"));
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return invoke("plugin:event|listen", { event: String(event), handler: id }).then(
      () => () => {
        if (listeners.delete(id)) invoke("plugin:event|unlisten", { event: String(event), eventId: id }).catch(() => {});
      },
      (error) => {
        listeners.delete(id);
        throw error;
      });
  }
  function deliver(event, payload) {
    for (const entry of listeners.values()) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }
  Object.defineProperty(window, "__OSTRILO_EVENT__", { value: deliver });
  Object.defineProperty(window, "__OSTRILO__", { value: Object.freeze({ invoke, listen }), enumerable: true });
})();
)JS";
    return script;
}

std::string_view bridge_world_script()
{
    // The only script of the bridge's world: it carries the page's calls to the shell's handler
    // and their outcomes back, and reads nothing else of the page.
    static constexpr std::string_view script = R"JS((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ostrilo_bridge;
  const PageError = Error;
  function answer(id, text, name, message) {
    const detail = JSON.stringify([id, typeof text === "string" ? text : null, String(name), String(message)]);
    document.dispatchEvent(new CustomEvent("ostrilo:answer", { detail }));
  }
  document.addEventListener("ostrilo:call", (event) => {
    const detail = event.detail;
    const split = typeof detail === "string" ? detail.indexOf("\n") : -1;
    if (split < 1) return;
    event.preventDefault();
    const id = detail.slice(0, split);
    let sent;
    try {
      sent = channel.postMessage(detail.slice(split + 1));
    } catch (error) {
      sent = Promise.reject(error);
    }
    sent.then(
      (reply) => answer(id, reply, "TypeError", "the shell answered a call without its text"),
      (reason) => reason instanceof PageError
        ? answer(id, reason.message, reason.name, reason.message)
        : answer(id, null, "Error", reason));
  });
  document.dispatchEvent(new CustomEvent("ostrilo:ready"));
})();
)JS";
    return script;
}

Result<PageCall> parse_page_call(std::string_view message)
{
    nlohmann::json call = nlohmann::json::parse(message, nullptr, false);
    if (call.is_discarded() || !call.is_object()) return fail("the page sent a message that is not a command call");
    auto name = call.find("cmd");
    if (name == call.end() || !name->is_string()) return fail("the page sent a command call without a command name");
    PageCall page_call{name->get<std::string>(), nlohmann::json::object()};
    if (auto args = call.find("args"); args != call.end()) page_call.args = std::move(*args);
    return page_call;
}

std::string reply_text(bool ok, std::string_view json)
{
    std::string text;
    text.reserve(json.size() + 1);
    text += ok ? '1' : '0';
    text.append(json);
    return text;
}

bool is_valid_event_name(std::string_view name)
{
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void append_event_delivery(std::string& script, std::string_view event, std::string_view payload_json)
{
    script.append("window.__OSTRILO_EVENT__(").append(json::quote(event)).append(",").append(payload_json).append(");");
}

bool split_shell_command(std::string_view name, std::string_view& family, std::string_view& command)
{
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix)) return false;
    std::string_view rest = name.substr(prefix.size());
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    family = rest.substr(0, bar);
    command = rest.substr(bar + 1);
    return true;
}

} // namespace ostrilo::shell
