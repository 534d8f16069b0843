/*
 * Holds the script text that each page receives before its own scripts run: the page half of the
 * bridge whose other half is the GTK backend.
 */
#include "bridge_script.hpp"

namespace quorrel::framework::gtk {

// The script does nothing when appBridge already exists or the appBridge channel is missing.
// invoke numbers each call, keeps its resolve and reject in pending, and posts JSON: bytes from an
// ArrayBuffer or typed view go as base64 raw, anything else as payload, with undefined becoming
// {}. settle removes the entry and resolves parsed JSON or an ArrayBuffer for raw, or rejects on
// error. listen draws handler ids from the same counter and drops the handler again if registering
// fails; deliver runs each matching handler and logs its exceptions. toBase64 converts 32768 bytes
// per step.
const char* const kBridgeScript = R"JS(
(() => {
  'use strict';
  if (window.appBridge) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.appBridge;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(text);
  }

  function fromBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  function invoke(command, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      let message;
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = { id, cmd: String(command), raw: toBase64(bytes) };
      } else {
        message = { id, cmd: String(command), payload: args === undefined ? {} : args };
      }
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify(message));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }

  function settle(id, kind, data) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (kind === 'error') {
      call.reject(data);
    } else if (kind === 'raw') {
      call.resolve(fromBase64(data).buffer);
    } else {
      call.resolve(JSON.parse(data));
    }
  }

  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    try {
      await invoke('plugin:event|listen', { event: String(event), target: 'Any', handler: id });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
    };
  }

  function deliver(event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const [id, listener] of listeners) {
      if (listener.event !== event) continue;
      try {
        listener.handler({ event, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function confirm(message, options) {
    return invoke('plugin:dialog|confirm', Object.assign({}, options || {}, { message: String(message) }));
  }

  Object.defineProperty(window, '__appBridgeInternals', { value: Object.freeze({ settle, deliver }) });
  Object.defineProperty(window, 'appBridge', { value: Object.freeze({ invoke, listen, confirm }), enumerable: true });
})();
)JS";

}  // namespace quorrel::framework::gtk
