// A page's line to its native view. Outside the program (no bridge) the page writes what
// it would send to the console instead.
export function sendToHost(message) {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) {
    console.log('[host]', JSON.stringify(message));
    return;
  }
  webview.postMessage(JSON.stringify(message));
}

export function onHostMessage(handler) {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  webview.addEventListener('message', (event) => handler(event.data));
}

// The message a native view sent: an object with a string type. Anything else throws.
export function readHostMessage(data) {
  const message = typeof data === 'string' ? JSON.parse(data) : data;
  if (!message || typeof message !== 'object' || Array.isArray(message) || typeof message.type !== 'string') {
    throw new Error('invalid host message');
  }
  return message;
}
