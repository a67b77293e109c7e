#include "shell/bridge.hpp"

#include "core/json.hpp"

namespace ostrilo::shell {

std::string_view bridge_page_script()
{
    // Kept small and self-contained: it runs before every page load. Every call is the page's key
    // (`page_key_length` characters, made here at each load from the system's random source and
    // kept in this closure) followed by the call's JSON text. The key reaches the shell once,
    // through the bridge's world (see `bridge_world_script`), as a cancelable "ostrilo:key" event
    // on the document that that world takes by cancelling it. The shell answers every call as the
    // message of a rejection ("1" or "0" and JSON, see `reply_text`); a rejection of any other
    // form is the web view's own failure and reaches the page unchanged. Errors raised inside a
    // listener are rethrown asynchronously so that one faulty handler neither stops the others
    // nor breaks the delivery loop.
    static constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.__OSTRILO__) return;
  const channel = window.webkit.messageHandlers.ostrilo;
  const PageError = Error;
  const key = Array.from(crypto.getRandomValues(new Uint8Array(32)), (byte) => byte.toString(16).padStart(2, "0")).join("");
  const listeners = new Map();
  let nextId = 1;
  // The web view injects the scripts of different worlds in no fixed order: when the bridge's
  // world is not there yet, its "ostrilo:ready" comes within the same injection, and calls made
  // meanwhile (by another injected script) wait for it. Messages reach the shell in the order they
  // are posted, so the key is there before any call.
  let waiting = [];
  function offer() {
    if (waiting && !document.dispatchEvent(new CustomEvent("ostrilo:key", { detail: key, cancelable: true }))) release();
  }
  function release() {
    const early = waiting || [];
    waiting = null;
    document.removeEventListener("ostrilo:ready", offer);
    for (const entry of early) entry.resolve(channel.postMessage(entry.message));
  }
  document.addEventListener("ostrilo:ready", offer);
  offer();
  setTimeout(release);
  function post(message) {
    if (!waiting) return channel.postMessage(message);
    return new Promise((resolve) => waiting.push({ message, resolve }));
  }
  function invoke(name, args) {
    let message;
    try {
      message = key + JSON.stringify({ cmd: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error);
    }
    return post(message).then(
      (reply) => settle(reply, new TypeError("the shell answered a call without its text")),
      (reason) => settle(reason instanceof PageError ? reason.message : undefined, reason));
  }
  // `text` is the shell's answer, "1" or "0" and JSON; anything else is the web view's own
  // `failure`, which the page gets as it is.
  function settle(text, failure) {
    const kind = typeof text === "string" ? text[0] : "";
    if (kind !== "0" && kind !== "1") throw failure;
    let value;
    try {
      value = JSON.parse(text.slice(1));
    } catch (_) {
      throw failure;
    }
    if (kind === "1") return value;
    throw value;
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
    // The only script of the bridge's world: it hands the first key the page offers to the shell
    // and reads nothing else of the page.
    static constexpr std::string_view script = R"JS((() => {
  "use strict";
  const channel = window.webkit.messageHandlers.ostrilo_bridge;
  function take(event) {
    if (typeof event.detail !== "string") return;
    document.removeEventListener("ostrilo:key", take);
    event.preventDefault();
    try {
      channel.postMessage(event.detail).catch(() => {});
    } catch (_) {
      // Without its handler the shell refuses the page's calls, which says enough.
    }
  }
  document.addEventListener("ostrilo:key", take);
  document.dispatchEvent(new CustomEvent("ostrilo:ready"));
})();
)JS";
    return script;
}

bool is_page_key(std::string_view text)
{
    if (text.size() != page_key_length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool same_key(std::string_view a, std::string_view b)
{
    if (a.size() != page_key_length || b.size() != page_key_length) return false;
    // Every byte is looked at whatever the others hold, so the time taken says nothing of how
    // much of a guess was right.
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < page_key_length; ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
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
