// Reports uncaught errors and unhandled promise rejections to the editor view in its own
// plain-text form ("web-error:" message, a line feed, the stack). Imported first.
export function postRaw(text) {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) {
    console.log('[KOLVA] host <-', text);
    return;
  }
  webview.postMessage(String(text));
}

export function reportError(error) {
  const message = error && error.message ? String(error.message) : String(error || 'unknown error');
  const stack = error && error.stack ? String(error.stack) : '';
  console.error('[KOLVA]', error);
  postRaw(`web-error:${message}\n${stack}`);
}

window.addEventListener('error', (event) => {
  const error = event.error;
  const stack = error && error.stack ? String(error.stack) : [event.filename || '', event.lineno || 0, event.colno || 0].join(':');
  postRaw(`web-error:${String(event.message || 'unknown error')}\n${stack}`);
});

window.addEventListener('unhandledrejection', (event) => {
  const reason = event.reason;
  const message = reason && reason.message ? String(reason.message) : String(reason);
  const stack = reason && reason.stack ? String(reason.stack) : '';
  postRaw(`web-unhandledrejection:${message}\n${stack}`);
});
