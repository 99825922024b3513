// Reports uncaught errors and unhandled promise rejections to the native side. A page
// imports it first, so it covers everything after it.
import { sendToHost } from './host.js';

window.addEventListener('error', (event) => {
  const error = event.error;
  const detail = error && error.stack ? String(error.stack) : [event.filename || '', event.lineno || 0, event.colno || 0].join(':');
  sendToHost({ type: 'web-error', message: String(event.message || 'unknown error'), detail });
});

window.addEventListener('unhandledrejection', (event) => {
  const reason = event.reason;
  const message = reason && reason.message ? String(reason.message) : String(reason);
  const detail = reason && reason.stack ? String(reason.stack) : '';
  sendToHost({ type: 'web-unhandledrejection', message, detail });
});
