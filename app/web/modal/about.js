// The about dialog: name, version, tagline, rights notice and the link to the web site.
import { sendToHost } from '../common/host.js';
import { registerKind, byId, afterTwoFrames, textOr } from './framework.js';

let aboutToken = 0;
let siteUrl = '';

function render(message) {
  aboutToken = Number(message.token) || 0;
  siteUrl = typeof message.siteUrl === 'string' ? message.siteUrl : '';
  byId('about-name').textContent = textOr(message.appName, 'Sorvandel');
  byId('about-version').textContent = typeof message.version === 'string' ? message.version : '';
  byId('about-copyright').textContent = typeof message.copyright === 'string' ? message.copyright : '';
  const icon = byId('about-icon');
  if (typeof message.iconUrl === 'string' && message.iconUrl !== '') {
    icon.src = message.iconUrl;
    icon.hidden = false;
  }
  const link = byId('about-link');
  link.textContent = siteUrl;
  link.hidden = siteUrl === '';
  byId('about-panel').hidden = false;
  afterTwoFrames(() => byId('about-close').focus());
}

function close() {
  sendToHost({ type: 'modal:about:close', token: aboutToken });
}

function openLink() {
  if (siteUrl === '') return;
  sendToHost({ type: 'modal:about:open-link', token: aboutToken, url: siteUrl });
}

export function installAboutKind() {
  registerKind('about', { panelId: 'about-panel', render, escape: close });
  byId('about-close').addEventListener('click', close);
  byId('about-link').addEventListener('click', openLink);
}
