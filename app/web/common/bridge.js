// window.chrome.webview for the program's own pages, carried over QWebChannel.
// The native view injects this file, preceded by Qt's qwebchannel.js, into its own page
// only, wrapped as
//   (function (expectedOrigin) { <qwebchannel.js> <this file> kolvaInstallBridge(QWebChannel, expectedOrigin); })("<origin>");
// so nothing but window.chrome.webview becomes visible to the page. Messages sent
// before the channel is up are queued and flushed in order once it is.
function kolvaInstallBridge(QWebChannelClass, expectedOrigin) {
  if (window.location.origin !== expectedOrigin) return;
  if (window.chrome && window.chrome.webview) return;

  const events = new EventTarget();
  const outbox = [];
  let host = null;

  const webview = Object.freeze({
    postMessage(message) {
      const text = typeof message === 'string' ? message : JSON.stringify(message);
      if (host) host.postMessage(text);
      else outbox.push(text);
    },
    addEventListener(type, listener, options) {
      events.addEventListener(type, listener, options);
    },
    removeEventListener(type, listener, options) {
      events.removeEventListener(type, listener, options);
    },
  });

  if (!window.chrome) window.chrome = {};
  Object.defineProperty(window.chrome, 'webview', { value: webview, enumerable: true });

  // The transport object may appear only after the document was created.
  function connect(triesLeft) {
    const transport = window.qt && window.qt.webChannelTransport;
    if (!transport) {
      if (triesLeft > 0) setTimeout(() => connect(triesLeft - 1), 5);
      return;
    }
    new QWebChannelClass(transport, (channel) => {
      const object = channel.objects.kolvaHost;
      object.message.connect((text) => {
        events.dispatchEvent(new MessageEvent('message', { data: text }));
      });
      host = object;
      for (const text of outbox.splice(0)) host.postMessage(text);
    });
  }
  connect(2000);
}
