// The modal page: one page that draws every dialog and progress window of the program
// over a still picture of the main frame.
import '../common/errors.js';
import { sendToHost, onHostMessage, readHostMessage } from '../common/host.js';
import {
  installFramework,
  openModal,
  closeModal,
  onProgress,
  onProgressDescription,
  onProgressNotice,
  applyTheme,
} from './framework.js';
import { installOptionKinds } from './options.js';
import { installConfirmKind } from './confirm.js';
import { installAboutKind } from './about.js';
import { installSelectionKinds } from './selection.js';
import { installGraphAliasKind } from './graph-alias.js';
import { installWorkSettingsKind } from './work-settings.js';
import { installEditorSettingsKind } from './editor-settings.js';
import { installImageCropKind } from './image-crop.js';

const handlers = new Map([
  ['modal:open', openModal],
  ['modal:close', closeModal],
  ['modal:progress', onProgress],
  ['modal:progress-description', onProgressDescription],
  ['modal:progress-notice', onProgressNotice],
  ['ui:theme', (message) => applyTheme(message.themeKind)],
]);

function dispatch(data) {
  try {
    const message = readHostMessage(data);
    const handler = handlers.get(message.type);
    if (!handler) {
      console.log('[modal unknown message]', message.type);
      return;
    }
    handler(message);
  } catch (error) {
    console.error(error);
    sendToHost({ type: 'modal:error', text: error && error.message ? error.message : String(error) });
  }
}

installFramework();
installOptionKinds(handlers);
installConfirmKind(handlers);
installAboutKind();
installSelectionKinds(handlers);
installGraphAliasKind(handlers);
installWorkSettingsKind(handlers);
installEditorSettingsKind(handlers);
installImageCropKind(handlers);
onHostMessage(dispatch);
sendToHost({ type: 'ready' });
