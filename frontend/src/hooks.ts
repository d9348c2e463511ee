// The drawing entry points of the views that the frame, the sidebar, the
// documents and the menus call but do not own (the chat view, the switcher,
// the right panel, the model and route pickers, the account, mail and
// management windows, the workbench page). Each view installs its entries
// when it starts; until then they do nothing.

export interface Views {
  // Module starts, run at boot in this order after the documents (the menus
  // start between the right panel and egress).
  startComposer: () => void;
  startModelPicker: () => void;
  startPanel: () => void;
  startEgress: () => void;
  startSnippets: () => void;
  startTerminal: () => void;
  // The chat flow of the current task.
  renderChat: () => void;
  // The composer's switcher row and the status line's task segments.
  renderSwitcher: () => void;
  // The accounts quick list of the right panel.
  renderQuickList: () => void;
  // Lays the right panel out for a document type ("chat", "md", "text").
  layoutPanel: (type: string) => void;
  // Loads the orchestration status, trail and ledger of a task into the page state.
  loadOrchestration: (taskId: string) => Promise<void>;
  // Starts the workbench page; true when it chose the current task.
  startWorkbench: () => Promise<boolean>;
  // Starts the identity watcher; its first status call's failure rejects.
  startIdentityWatcher: () => Promise<void>;
  // The sign-in events ("auth:output", "auth:url", "auth:done") for the login console.
  loginConsole: (name: string, data: unknown) => void;
}

export const views: Views = {
  startComposer: () => {},
  startModelPicker: () => {},
  startPanel: () => {},
  startEgress: () => {},
  startSnippets: () => {},
  startTerminal: () => {},
  renderChat: () => {},
  renderSwitcher: () => {},
  renderQuickList: () => {},
  layoutPanel: () => {},
  loadOrchestration: async () => {},
  startWorkbench: async () => false,
  startIdentityWatcher: async () => {},
  loginConsole: () => {},
};
