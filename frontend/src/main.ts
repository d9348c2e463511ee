// The page's entry point: the script module the markup loads. The views
// that the frame calls through its hooks install them before it starts.
import { loadOrchestration, renderChat, startChat } from './chat';
import { renderSwitcher, startComposer, startEgress, startSnippets } from './composer';
import { on } from './bus';
import { boot } from './frame';
import { views } from './hooks';
import { startPanel } from './panel';
import { startModelPicker } from './pickers';
import { startTaskModules } from './task-modules';
import { startTerminal } from './terminal';
import { loginConsole, openApiDialog, openSubscriptionDialog } from './windows/accounts';
import { openMailWindow, openNetworkDialog } from './windows/mail';
import { openManagementDialog, startIdentityWatcher } from './windows/management';
import { startWorkbench } from './workbench';

views.renderChat = renderChat;
views.loadOrchestration = loadOrchestration;
views.renderSwitcher = renderSwitcher;
views.startComposer = () => {
  startChat();
  startComposer();
};
views.startModelPicker = startModelPicker;
views.startEgress = startEgress;
views.startSnippets = startSnippets;
views.startPanel = () => {
  startPanel();
  startTaskModules();
};
views.startTerminal = startTerminal;
views.loginConsole = loginConsole;
const windows: Readonly<Record<string, () => void>> = {
  subscriptions: openSubscriptionDialog,
  api: openApiDialog,
  mail: openMailWindow,
  network: openNetworkDialog,
  management: openManagementDialog,
};
on('window:open', (name: string) => windows[name]?.());
views.startIdentityWatcher = startIdentityWatcher;
views.startWorkbench = startWorkbench;

void boot();
