// The page's entry point: the script module the markup loads. It installs
// the views' start functions for the frame's boot and routes the bus's
// requests for the windows and the sign-in console.
import { startChat } from './chat';
import { startComposer, startEgress, startSnippets } from './composer';
import { on } from './bus';
import { boot } from './frame';
import { views } from './hooks';
import { startMenus } from './menus';
import { startPanel } from './panel';
import { startModelPicker } from './pickers';
import { startTaskModules } from './task-modules';
import { startTerminal } from './terminal';
import { loginConsole, openApiDialog, openSubscriptionDialog } from './windows/accounts';
import { openMailWindow, openNetworkDialog } from './windows/mail';
import { openManagementDialog, startIdentityWatcher } from './windows/management';
import { startWorkbench } from './workbench';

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
views.startMenus = startMenus;
views.startTerminal = startTerminal;
on('auth:event', (ev: { name: string; data: unknown }) => loginConsole(ev.name, ev.data));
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
