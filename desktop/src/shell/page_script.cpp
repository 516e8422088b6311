/*
 * Assembles the JavaScript text that links a page to the shell and holds the rules for what may go
 * into it. bridge_script joins three raw-string pieces around the call key and the resize event
 * name, giving one closure that installs window.__zcShell. dispatch_script later builds the calls
 * that reach that object's listeners, so the bridge has to run in a page before an event can
 * arrive there. The address tests are plain prefix checks, and the functions share nothing but
 * constants.
 */
#include "shell/page_script.h"

#include <zeltocal/text.h>

#include <array>

#include <nlohmann/json.hpp>

namespace zeltocal_desktop_lib::shell {

namespace {

// Quotes, backslashes and line breaks are not in this set, which is what lets dispatch_script put
// a name between quotes unescaped. Widening the set would need escaping there.
bool is_event_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/'
        || c == ':' || c == '_';
}

// The bridge. Everything the page could tamper with later (the message port, JSON, the key) is taken
// into this closure before any script of the page runs; the page sees only the frozen object. Replies
// arrive as JSON texts; a refused call arrives as an error whose text becomes the rejection value, a
// plain string, whatever form the engine gives it.
constexpr std::string_view k_bridge_head = R"js((() => {
'use strict';
const KEY = ")js";

// Opens with the quote that closes the KEY literal and ends inside the listen(" call of onResized.
// A second run in the same page returns early, keeping the first bridge. invoke sends buffers and
// views as base64 in bytes and other arguments as JSON text in args, with undefined becoming "{}".
// The base64 step works in slices of 0x8000 bytes because apply passes each byte as an argument
// and engines limit their number. dispatch walks a copy of the set, so handlers may unsubscribe
// meanwhile, and rethrows errors from a timer so that the remaining handlers still run.
constexpr std::string_view k_bridge_body = R"js(";
const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zc;
if (!port || window.__zcShell) return;
const post = port.postMessage.bind(port);
const parse = JSON.parse;
const stringify = JSON.stringify;
const freeze = Object.freeze;
const listeners = new Map();
const asText = (error) => {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
};
const send = (message) => post(message).then(
  (reply) => (typeof reply === 'string' ? parse(reply) : null),
  (error) => { throw asText(error); });
const fromCharCode = String.fromCharCode;
const toBase64 = window.btoa.bind(window);
const base64 = (bytes) => {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return toBase64(binary);
};
const invoke = (cmd, args) => {
  if (typeof cmd !== 'string') return Promise.reject('invalid command name');
  if (args instanceof ArrayBuffer)
    return send({ key: KEY, kind: 'invoke', cmd, bytes: base64(new Uint8Array(args)) });
  if (ArrayBuffer.isView(args))
    return send({ key: KEY, kind: 'invoke', cmd,
                  bytes: base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) });
  let text;
  try {
    text = stringify(args === undefined ? {} : args);
  } catch (error) {
    return Promise.reject(asText(error));
  }
  return send({ key: KEY, kind: 'invoke', cmd, args: text });
};
const listen = (event, handler) => {
  if (typeof handler !== 'function') throw new TypeError('handler must be a function');
  const entry = (payload) => handler({ event, payload });
  let set = listeners.get(event);
  if (!set) listeners.set(event, set = new Set());
  set.add(entry);
  return () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(entry);
    if (current.size === 0) listeners.delete(event);
  };
};
const dispatch = (event, payload) => {
  const set = listeners.get(event);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry(payload);
    } catch (error) {
      setTimeout(() => { throw error; });
    }
  }
};
const op = (name) => () => send({ key: KEY, kind: 'window', op: name });
const windowApi = freeze({
  minimize: op('minimize'),
  toggleMaximize: op('toggleMaximize'),
  internalToggleMaximize: op('internalToggleMaximize'),
  close: op('close'),
  isMaximized: op('isMaximized'),
  startDragging: op('startDragging'),
  show: op('show'),
  setFocus: op('setFocus'),
  onResized: (handler) => listen(")js";

// Completes the listen call, then publishes the object. The click rule takes over a link only for
// the primary button and when it targets _blank or Ctrl or Shift is held; other clicks keep their
// normal course. The outside list repeats the schemes of is_external_link, so the two must change
// together.
constexpr std::string_view k_bridge_tail = R"js(", handler),
});
Object.defineProperty(window, '__zcShell', {
  value: freeze({ invoke, listen, dispatch, window: windowApi }),
  writable: false, configurable: false, enumerable: false,
});
const outside = ['http:', 'https:', 'mailto:', 'tel:'];
window.addEventListener('click', (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
  const link = event.composedPath().find(
    (node) => (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) && node.hasAttribute('href'));
  if (!link) return;
  let url;
  try {
    url = new URL(link.href, document.baseURI);
  } catch (error) {
    return;
  }
  if (!outside.includes(url.protocol)) return;
  const base = document.querySelector('base[target]');
  const target = link.target || (base ? base.target : '');
  if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
  event.preventDefault();
  post({ key: KEY, kind: 'open', url: url.href }).catch((error) => console.error(asText(error)));
});
})();
)js";

} // namespace

bool is_own_origin(std::string_view uri)
{
    return uri.starts_with(k_origin_prefix);
}

bool is_valid_event_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        if (!is_event_name_char(c))
            return false;
    }
    return true;
}

bool is_external_link(std::string_view url)
{
    // The colon is part of each entry, so "httpx:" matches none of them.
    static constexpr std::array<std::string_view, 4> schemes = { "http:", "https:", "mailto:", "tel:" };
    for (auto scheme : schemes) {
        if (zeltocal::text::istarts_with_ascii(url, scheme))
            return true;
    }
    return false;
}

std::optional<std::string> dispatch_script(std::string_view event, std::string_view payload_json)
{
    if (!is_valid_event_name(event))
        return std::nullopt;
    // The parser refuses malformed UTF-8 as well, so the literal below is always valid script text.
    if (!nlohmann::json::accept(payload_json))
        return std::nullopt;
    // The guard before the call makes the script do nothing in a page without the bridge. For
    // event "a:b" and payload {"n":1} the call ends as dispatch("a:b", JSON.parse("{\"n\":1}")).
    std::string script = "window.__zcShell && window.__zcShell.dispatch(\"";
    script += event;
    script += "\", JSON.parse(";
    // A JSON string is a valid script string literal: the payload cannot end the literal early.
    zeltocal::text::append_json_string(script, payload_json);
    script += "));";
    return script;
}

std::string bridge_script(std::string_view key)
{
    std::string script;
    script.reserve(k_bridge_head.size() + key.size() + k_bridge_body.size() + k_resized_event.size()
        + k_bridge_tail.size());
    script += k_bridge_head;
    // Inserted unescaped into a string literal; a quote or backslash in the key would break the
    // whole script.
    script += key;
    script += k_bridge_body;
    // Lands between the quotes left open by the body and closed by the tail, giving
    // listen("zc-shell:resized", handler).
    script += k_resized_event;
    script += k_bridge_tail;
    return script;
}

} // namespace zeltocal_desktop_lib::shell
