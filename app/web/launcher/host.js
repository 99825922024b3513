// The page's line to the native launcher view. Outside the program (no bridge) the page
// writes what it would send to the console instead.
export function sendToHost(message) {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) {
    console.log('[launcher host]', JSON.stringify(message));
    return;
  }
  webview.postMessage(JSON.stringify(message));
}

export function onHostMessage(handler) {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  webview.addEventListener('message', (event) => handler(event.data));
}
