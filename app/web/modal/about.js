// The about dialog: name, version, tagline and rights notice.
import { sendToHost } from '../common/host.js';
import { registerKind, byId, afterTwoFrames, textOr } from './framework.js';

let aboutToken = 0;

function render(message) {
  aboutToken = Number(message.token) || 0;
  byId('about-name').textContent = textOr(message.appName, 'Sorvandel');
  byId('about-version').textContent = typeof message.version === 'string' ? message.version : '';
  byId('about-copyright').textContent = typeof message.copyright === 'string' ? message.copyright : '';
  const icon = byId('about-icon');
  if (typeof message.iconUrl === 'string' && message.iconUrl !== '') {
    icon.src = message.iconUrl;
    icon.hidden = false;
  }
  byId('about-panel').hidden = false;
  afterTwoFrames(() => byId('about-close').focus());
}

function close() {
  sendToHost({ type: 'modal:about:close', token: aboutToken });
}

export function installAboutKind() {
  registerKind('about', { panelId: 'about-panel', render, escape: close });
  byId('about-close').addEventListener('click', close);
}
