// The desktop layer for the front end, as an ES module over window.__ZENTHO__ (which the
// layer injects into every page of the app scheme before the page's own scripts run).
//
//   import { invoke, listen, emit, currentWindow, createWindow, dialog, clipboard, Store } from './api.js'

const bridge = () => {
  const z = window.__ZENTHO__;
  if (!z) throw new Error('the Zentho bridge is not available in this page');
  return z;
};

// A named command of the back end: one argument object (or a Uint8Array of bytes); the
// promise gives the JSON result or a Uint8Array, or is rejected with the error text.
export function invoke(cmd, args = {}) {
  return bridge().invoke(cmd, args);
}

// Events from the back end or other windows. Resolves to the function that stops listening;
// rejected with the refusal in a window that may not listen.
export async function listen(event, handler) {
  await invoke('plugin:event|listen', { event });
  return bridge().listen(event, handler);
}

export async function once(event, handler) {
  await invoke('plugin:event|listen', { event });
  const stop = bridge().listen(event, (e) => { stop(); handler(e); });
  return stop;
}

export function emit(event, payload) { return bridge().emit(event, payload); }
export function emitTo(label, event, payload) { return bridge().emitTo(label, event, payload); }

// Windows by label.
export class AppWindow {
  constructor(label) { this.label = label; }
  #call(cmd, extra = {}) { return invoke('plugin:window|' + cmd, { label: this.label, ...extra }); }
  show() { return this.#call('show'); }
  hide() { return this.#call('hide'); }
  setFocus() { return this.#call('set_focus'); }
  unminimize() { return this.#call('unminimize'); }
  center() { return this.#call('center'); }
  close() { return this.#call('close'); }
  destroy() { return this.#call('destroy'); }
  isVisible() { return this.#call('is_visible'); }
  isAlwaysOnTop() { return this.#call('is_always_on_top'); }
  setAlwaysOnTop(value) { return this.#call('set_always_on_top', { value: !!value }); }
  emit(event, payload) { return emitTo(this.label, event, payload); }
  // The handler runs when the user closes the window; the window closes afterwards unless
  // the handler calls event.preventDefault().
  async onCloseRequested(handler) {
    await this.#call('intercept_close', { value: true });
    return bridge().listen('zentho://close-requested', async () => {
      let prevented = false;
      await handler({ preventDefault() { prevented = true; } });
      if (!prevented) await this.destroy();
    });
  }
  // Files dropped on the window: { paths: [...], position: { x, y } }.
  async onDragDrop(handler) {
    return bridge().listen('zentho://drag-drop', (e) => handler(e.payload));
  }
}

export function currentWindow() { return new AppWindow(bridge().label); }

// options: url, title, width, height, minWidth, minHeight, visible, center, resizable,
// maximizable, minimizable, decorations, alwaysOnTop, parent, focus.
export async function createWindow(label, options = {}) {
  await invoke('plugin:webview|create_webview_window', { label, ...options });
  return new AppWindow(label);
}

export async function getAllWindows() {
  const labels = await invoke('plugin:window|get_all_windows');
  return labels.map((l) => new AppWindow(l));
}

export async function getWindow(label) {
  const labels = await invoke('plugin:window|get_all_windows');
  return labels.includes(label) ? new AppWindow(label) : null;
}

// Native dialogs.
export const dialog = {
  message: (message, options = {}) => invoke('plugin:dialog|message', { message, ...options }),
  ask: (message, options = {}) => invoke('plugin:dialog|ask', { message, ...options }),
  confirm: (message, options = {}) => invoke('plugin:dialog|confirm', { message, ...options }),
  // options: title, defaultPath, filters [{ name, extensions }], multiple, directory
  open: (options = {}) => invoke('plugin:dialog|open', options),
  save: (options = {}) => invoke('plugin:dialog|save', options),
};

export const clipboard = {
  readText: () => invoke('plugin:clipboard-manager|read_text'),
  writeText: (text) => invoke('plugin:clipboard-manager|write_text', { text: String(text) }),
};

// http(s), mailto and tel links in the system's default handler.
export function openUrl(url) { return invoke('plugin:shell|open', { path: String(url) }); }

export const app = {
  getVersion: () => invoke('plugin:app|version'),
  getName: () => invoke('plugin:app|name'),
  getIdentifier: () => invoke('plugin:app|identifier'),
};

// A file of the resource or data folders as an address the page can load.
export function convertFileSrc(path) {
  return 'asset://localhost/' + encodeURIComponent(path);
}

// A JSON key-value store file of the per-user folder, shared by all windows and the back
// end; changes are written 100 ms after the last one unless saved explicitly.
export class Store {
  constructor(path) { this.path = path; }
  static async load(path) { await invoke('plugin:store|load', { path }); return new Store(path); }
  #call(cmd, extra = {}) { return invoke('plugin:store|' + cmd, { path: this.path, ...extra }); }
  get(key) { return this.#call('get', { key }); }
  set(key, value) { return this.#call('set', { key, value }); }
  has(key) { return this.#call('has', { key }); }
  delete(key) { return this.#call('delete', { key }); }
  clear() { return this.#call('clear'); }
  reset() { return this.#call('reset'); }
  keys() { return this.#call('keys'); }
  values() { return this.#call('values'); }
  entries() { return this.#call('entries'); }
  length() { return this.#call('length'); }
  reload() { return this.#call('reload'); }
  save() { return this.#call('save'); }
}
