// The start functions of the views that the frame runs at boot but does not
// own (the chat view and composer, the model picker, the right panel, the
// menus, egress, snippets, the terminal, the identity watcher, the workbench
// page). main.ts installs them before the boot; until then they do nothing.
// Once started, the views talk to each other over the bus.

export interface Views {
  // Module starts, run at boot in this order after the documents.
  startComposer: () => void;
  startModelPicker: () => void;
  startPanel: () => void;
  startMenus: () => void;
  startEgress: () => void;
  startSnippets: () => void;
  startTerminal: () => void;
  // Starts the workbench page; true when it chose the current task.
  startWorkbench: () => Promise<boolean>;
  // Starts the identity watcher; its first status call's failure rejects.
  startIdentityWatcher: () => Promise<void>;
}

export const views: Views = {
  startComposer: () => {},
  startModelPicker: () => {},
  startPanel: () => {},
  startMenus: () => {},
  startEgress: () => {},
  startSnippets: () => {},
  startTerminal: () => {},
  startWorkbench: async () => false,
  startIdentityWatcher: async () => {},
};
