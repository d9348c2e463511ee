// The page's wrappers of the core's service methods: one per method the
// page calls, each sending its arguments positionally in the order of the
// method's parameters and resolving with the method's result. A method is
// named by its id, the FNV-1a (32-bit) hash of
// "zek/internal/app.<Service>.<Method>"; the program computes the same ids
// for its service table (`zekdev bridge methods` lists them).
//
// Records cross as JSON objects with the members the core writes. Most are
// declared here as open objects; a view that reads a record's members
// declares them where it needs them.
import { callMethod } from './bridge';

export type JsonObject = { [member: string]: unknown };

export type Account = JsonObject;
export type AccountInput = JsonObject;
export type ArbitrationReport = JsonObject;
export interface Binding {
  vendor: Vendor;
  model: string;
  speed: string;
  accountId: string;
}
export type Bootstrap = JsonObject;
export type Breakdown = JsonObject;
export type Catalog = JsonObject;
/** "api" or "sub". */
export type Channel = string;
export type Deliverable = JsonObject;
export type DirTree = JsonObject;
export type Doc = JsonObject;
export type EgressState = JsonObject;
export type FileRef = JsonObject;
export type KeyCheck = JsonObject;
export type LoginState = JsonObject;
export type MailMessage = JsonObject;
export type MailMessages = JsonObject;
export type MailReach = JsonObject;
export type MailState = JsonObject;
export type ManagementStatus = JsonObject;
export type Message = JsonObject;
export type Model = JsonObject;
export type ModelInput = JsonObject;
export type ModelsInput = JsonObject;
export type Note = JsonObject;
export type Project = JsonObject;
export type ProjectDir = JsonObject;
export type RawOutput = JsonObject;
export type ReachReport = JsonObject;
export type RefEntry = JsonObject;
export type RoundStatus = JsonObject;
/** A round route ("eco", "fast", "acc"), or empty. */
export type Route = string;
export type SMTPConfig = JsonObject;
export type SendResult = JsonObject;
export type SnapshotMeta = JsonObject;
export type SnapshotStatus = JsonObject;
export type Snippet = JsonObject;
export type Subtask = JsonObject;
export type TaskRouteView = JsonObject;
export type TaskView = JsonObject;
export type TermInfo = JsonObject;
export type TermSession = JsonObject;
export type TrailEntry = JsonObject;
/** A vendor id ("anthropic", "openai", ...). */
export type Vendor = string;
export type VendorStatus = JsonObject;
export type WizardStart = JsonObject;
/** "M0" or "M1". */
export type WorkMode = string;
export type WorkModeView = JsonObject;
export type WorkbenchCapabilities = JsonObject;
export type WorkbenchPreferences = JsonObject;
export type WorkbenchStart = JsonObject;
export type WorkflowAction = JsonObject;
export type WorkflowCommand = JsonObject;
export type WorkflowEvent = JsonObject;
export type WorkflowSnapshot = JsonObject;

/** The id of every method the page calls, by "<Service>.<Method>". */
export const methodIds = {
  'AppService.Bootstrap': 0x91b97521,
  'AppService.SetLocale': 0x7d42172d,
  'AppService.SetTheme': 0x45416114,
  'AppService.UIPerformance': 0x68ed610f,
  'ProjectService.AddDir': 0x78e4d8fd,
  'ProjectService.CreateWithMode': 0x1ea0eb04,
  'ProjectService.List': 0xd652da8b,
  'ProjectService.RemoveDir': 0x198de10e,
  'ProjectService.SetMainEngine': 0x54752a0e,
  'TaskService.Create': 0xd10b83d9,
  'TaskService.Delete': 0x469bec2e,
  'TaskService.List': 0x3c4f0855,
  'TaskService.SwitchEngine': 0x494bb90b,
  'TaskService.Transition': 0x8ab322ce,
  'WorkbenchService.Actions': 0xd9ec918a,
  'WorkbenchService.ArtifactChunk': 0x569510fe,
  'WorkbenchService.Capabilities': 0x833f2a2d,
  'WorkbenchService.Command': 0x0f33a674,
  'WorkbenchService.ConfigureMail': 0xa9a306d2,
  'WorkbenchService.ConfirmMailReceipt': 0x6cf21552,
  'WorkbenchService.Draft': 0x0f2be742,
  'WorkbenchService.Events': 0xc0b5a182,
  'WorkbenchService.ExportArtifact': 0x37e91013,
  'WorkbenchService.Get': 0x3215e4d1,
  'WorkbenchService.Preferences': 0xa3b6125b,
  'WorkbenchService.Reconcile': 0xc1590799,
  'WorkbenchService.SaveDraft': 0xd478dad1,
  'WorkbenchService.SavePreferences': 0x97c3f000,
  'WorkbenchService.Start': 0xf611960d,
  'ChatService.ListBefore': 0x7f9a9a11,
  'ChatService.SendWithRefs': 0xdbb3deaa,
  'ChatService.Stop': 0x99720bb2,
  'AccountService.Catalog': 0xfad1b9a0,
  'AccountService.ClearAPIKey': 0xcb1457e5,
  'AccountService.Delete': 0x5e76ff92,
  'AccountService.DeleteVendor': 0x0fd89c48,
  'AccountService.List': 0x576e0119,
  'AccountService.Reorder': 0x7f9f8400,
  'AccountService.Save': 0x13d77560,
  'AccountService.SetAPIKey': 0x4a4241f0,
  'AccountService.SetModels': 0xf04dc4a1,
  'AccountService.Vendors': 0x4207a3c8,
  'AccountService.VerifyAPIKey': 0x81847ad3,
  'FileService.Export': 0xb2209778,
  'FileService.FilterPreview': 0xb2c52590,
  'FileService.OpenDir': 0x5fc8fcc9,
  'FileService.OpenExternal': 0x439ac629,
  'FileService.PickDirectory': 0x7d6da7ca,
  'FileService.Read': 0xf2935342,
  'FileService.RefCandidates': 0x70433325,
  'FileService.RefPreview': 0x3d94bf05,
  'FileService.Save': 0xf1d71f07,
  'FileService.TreeMore': 0xabbaf0d7,
  'FileService.Trees': 0xd16cec7f,
  'MaintenanceService.CreateSnapshot': 0x01db0219,
  'MaintenanceService.SnapshotStatus': 0xe19dcb2b,
  'WorkModeService.Get': 0xc567c236,
  'WorkModeService.Set': 0x537604fa,
  'WorkModeService.SetTaskRoute': 0x69ae6b9c,
  'OrchestrationService.Arbitration': 0xa45a036c,
  'OrchestrationService.Cancel': 0x6272e8ad,
  'OrchestrationService.Pause': 0x27c4c463,
  'OrchestrationService.Resume': 0x8455d7b0,
  'OrchestrationService.Retry': 0xd5982183,
  'OrchestrationService.Status': 0x9dead87d,
  'TrailService.ExportMD': 0x63881d85,
  'TrailService.ExportTask': 0xb3c0cd09,
  'TrailService.List': 0xfb01de62,
  'TrailService.MarkMilestone': 0x0334bbe7,
  'TrailService.Raw': 0xe7cb3cc0,
  'LedgerService.Breakdown': 0xf2c2dbf8,
  'ModelService.Delete': 0xc54f50c0,
  'ModelService.List': 0x037facab,
  'ModelService.Reorder': 0xd5500dea,
  'ModelService.Save': 0xb84f043e,
  'ModelService.Suggest': 0x9fccd9ef,
  'AuthService.BeginLogin': 0xfd6ebf8c,
  'AuthService.Cancel': 0x74f75a50,
  'AuthService.Login': 0x4918c287,
  'AuthService.OpenAccountBrowser': 0xd2acca8f,
  'AuthService.OpenLoginWindow': 0xd3b1551f,
  'AuthService.OpenURL': 0x8c89ebb3,
  'AuthService.Probe': 0xeb99b8cc,
  'AuthService.Send': 0x77c9fc10,
  'EgressService.Confirm': 0xd6d503e9,
  'EgressService.Preview': 0xd895e169,
  'EgressService.SetProject': 0x6ed28b5e,
  'EgressService.SetRedact': 0x239a5a68,
  'EgressService.State': 0xde329b30,
  'NoteService.Get': 0x219d70e0,
  'NoteService.Save': 0x7c55c401,
  'SnippetService.Delete': 0x0c8f4508,
  'SnippetService.List': 0xa4054a03,
  'SnippetService.Save': 0x7a110796,
  'SnippetService.Use': 0xba466ffa,
  'ReachService.Check': 0x39d40c13,
  'MailService.CancelLogin': 0xc4e17f5e,
  'MailService.Check': 0x87944e31,
  'MailService.ConfigureOAuth': 0x82ed1090,
  'MailService.ConnectVPN': 0x4095a359,
  'MailService.DisconnectVPN': 0xbbe2b74f,
  'MailService.List': 0xdd0e5267,
  'MailService.Login': 0xec8f34d4,
  'MailService.Logout': 0x8d841a01,
  'MailService.Read': 0x3235af83,
  'MailService.Register': 0xc97c5ef2,
  'MailService.SetMode': 0x6d827032,
  'MailService.Status': 0xb8048d09,
  'ManagementService.Enroll': 0xf72f9b9f,
  'ManagementService.Refresh': 0xf4c5833e,
  'ManagementService.SignIn': 0xa57087c9,
  'ManagementService.SignOut': 0xa166f0ca,
  'ManagementService.Status': 0x0e87c00d,
  'TerminalService.Ack': 0x6a5358b9,
  'TerminalService.Close': 0x4e4382ac,
  'TerminalService.CloseProject': 0x0e2f4601,
  'TerminalService.Command': 0xc83fed11,
  'TerminalService.Info': 0xcf6298e4,
  'TerminalService.Interrupt': 0xf05f6dfb,
  'TerminalService.Open': 0x6dbcebe0,
  'TerminalService.Resize': 0xe68ad350,
  'TerminalService.Write': 0x61a0dc47,
} as const;

export type MethodName = keyof typeof methodIds;

function call<T>(name: MethodName, args: unknown[]): Promise<T> {
  return callMethod(methodIds[name], args) as Promise<T>;
}

export const AppService = {
  Bootstrap: (): Promise<Bootstrap> => call('AppService.Bootstrap', []),
  SetLocale: (locale: string): Promise<Record<string, string>> => call('AppService.SetLocale', [locale]),
  SetTheme: (theme: string): Promise<void> => call('AppService.SetTheme', [theme]),
  UIPerformance: (kind: string, ms: number): Promise<void> => call('AppService.UIPerformance', [kind, ms]),
};

export const ProjectService = {
  AddDir: (projectId: string, path: string): Promise<ProjectDir> => call('ProjectService.AddDir', [projectId, path]),
  CreateWithMode: (name: string, root: string, main: Binding, workMode: string, route: string, concurrency: number): Promise<Project> => call('ProjectService.CreateWithMode', [name, root, main, workMode, route, concurrency]),
  List: (): Promise<Project[]> => call('ProjectService.List', []),
  RemoveDir: (projectId: string, dirId: string): Promise<void> => call('ProjectService.RemoveDir', [projectId, dirId]),
  SetMainEngine: (projectId: string, binding: Binding): Promise<Project> => call('ProjectService.SetMainEngine', [projectId, binding]),
};

export const TaskService = {
  Create: (projectId: string, title: string): Promise<TaskView> => call('TaskService.Create', [projectId, title]),
  Delete: (taskId: string, confirm: boolean): Promise<void> => call('TaskService.Delete', [taskId, confirm]),
  List: (projectId: string): Promise<TaskView[]> => call('TaskService.List', [projectId]),
  SwitchEngine: (taskId: string, binding: Binding): Promise<TaskView> => call('TaskService.SwitchEngine', [taskId, binding]),
  Transition: (taskId: string, state: string): Promise<TaskView> => call('TaskService.Transition', [taskId, state]),
};

export const WorkbenchService = {
  Actions: (taskId: string): Promise<WorkflowAction[]> => call('WorkbenchService.Actions', [taskId]),
  ArtifactChunk: (taskId: string, version: number, name: string, offset: number): Promise<string> => call('WorkbenchService.ArtifactChunk', [taskId, version, name, offset]),
  Capabilities: (taskId: string): Promise<WorkbenchCapabilities> => call('WorkbenchService.Capabilities', [taskId]),
  Command: (command: WorkflowCommand): Promise<WorkflowSnapshot> => call('WorkbenchService.Command', [command]),
  ConfigureMail: (config: SMTPConfig): Promise<void> => call('WorkbenchService.ConfigureMail', [config]),
  ConfirmMailReceipt: (taskId: string, revision: number, requestId: string, messageId: string, evidence: string): Promise<WorkflowSnapshot> => call('WorkbenchService.ConfirmMailReceipt', [taskId, revision, requestId, messageId, evidence]),
  Draft: (taskId: string): Promise<string> => call('WorkbenchService.Draft', [taskId]),
  Events: (taskId: string, afterSeq: number): Promise<WorkflowEvent[]> => call('WorkbenchService.Events', [taskId, afterSeq]),
  ExportArtifact: (taskId: string, version: number, name: string): Promise<boolean> => call('WorkbenchService.ExportArtifact', [taskId, version, name]),
  Get: (taskId: string): Promise<WorkflowSnapshot | null> => call('WorkbenchService.Get', [taskId]),
  Preferences: (): Promise<WorkbenchPreferences> => call('WorkbenchService.Preferences', []),
  Reconcile: (taskId: string): Promise<WorkflowSnapshot> => call('WorkbenchService.Reconcile', [taskId]),
  SaveDraft: (taskId: string, draft: string): Promise<void> => call('WorkbenchService.SaveDraft', [taskId, draft]),
  SavePreferences: (preferences: WorkbenchPreferences): Promise<void> => call('WorkbenchService.SavePreferences', [preferences]),
  Start: (start: WorkbenchStart): Promise<WorkflowSnapshot> => call('WorkbenchService.Start', [start]),
};

export const ChatService = {
  ListBefore: (taskId: string, before: number, limit: number): Promise<Message[]> => call('ChatService.ListBefore', [taskId, before, limit]),
  SendWithRefs: (taskId: string, text: string, refs: FileRef[]): Promise<SendResult> => call('ChatService.SendWithRefs', [taskId, text, refs]),
  Stop: (taskId: string): Promise<void> => call('ChatService.Stop', [taskId]),
};

export const AccountService = {
  Catalog: (): Promise<Catalog> => call('AccountService.Catalog', []),
  ClearAPIKey: (accountId: string): Promise<Account> => call('AccountService.ClearAPIKey', [accountId]),
  Delete: (accountId: string): Promise<void> => call('AccountService.Delete', [accountId]),
  DeleteVendor: (vendor: Vendor, channel: Channel): Promise<number> => call('AccountService.DeleteVendor', [vendor, channel]),
  List: (): Promise<Account[]> => call('AccountService.List', []),
  Reorder: (accountIds: string[]): Promise<void> => call('AccountService.Reorder', [accountIds]),
  Save: (input: AccountInput): Promise<Account> => call('AccountService.Save', [input]),
  SetAPIKey: (accountId: string, key: string): Promise<Account> => call('AccountService.SetAPIKey', [accountId, key]),
  SetModels: (input: ModelsInput): Promise<Account> => call('AccountService.SetModels', [input]),
  Vendors: (channel: Channel): Promise<VendorStatus[]> => call('AccountService.Vendors', [channel]),
  VerifyAPIKey: (accountId: string): Promise<KeyCheck> => call('AccountService.VerifyAPIKey', [accountId]),
};

export const FileService = {
  Export: (projectId: string, dirId: string, relPath: string, format: string, content: string, overwrite: boolean): Promise<string> => call('FileService.Export', [projectId, dirId, relPath, format, content, overwrite]),
  FilterPreview: (projectId: string, ref: FileRef): Promise<JsonObject> => call('FileService.FilterPreview', [projectId, ref]),
  OpenDir: (projectId: string, dirId: string): Promise<void> => call('FileService.OpenDir', [projectId, dirId]),
  OpenExternal: (projectId: string, dirId: string, relPath: string): Promise<void> => call('FileService.OpenExternal', [projectId, dirId, relPath]),
  PickDirectory: (title: string): Promise<string> => call('FileService.PickDirectory', [title]),
  Read: (projectId: string, dirId: string, relPath: string): Promise<Doc> => call('FileService.Read', [projectId, dirId, relPath]),
  RefCandidates: (projectId: string, query: string): Promise<RefEntry[]> => call('FileService.RefCandidates', [projectId, query]),
  RefPreview: (projectId: string, refs: FileRef[]): Promise<JsonObject> => call('FileService.RefPreview', [projectId, refs]),
  Save: (projectId: string, dirId: string, relPath: string, content: string, eol: string, bom: boolean, expectedModTime: string): Promise<string> => call('FileService.Save', [projectId, dirId, relPath, content, eol, bom, expectedModTime]),
  TreeMore: (projectId: string, dirId: string, folder: string, from: number): Promise<JsonObject[]> => call('FileService.TreeMore', [projectId, dirId, folder, from]),
  Trees: (projectId: string): Promise<DirTree[]> => call('FileService.Trees', [projectId]),
};

export const MaintenanceService = {
  CreateSnapshot: (): Promise<SnapshotMeta> => call('MaintenanceService.CreateSnapshot', []),
  SnapshotStatus: (): Promise<SnapshotStatus> => call('MaintenanceService.SnapshotStatus', []),
};

export const WorkModeService = {
  Get: (projectId: string): Promise<WorkModeView> => call('WorkModeService.Get', [projectId]),
  Set: (projectId: string, mode: WorkMode, route: Route, concurrency: number, budgetCap: number, subtaskCap: number, confirm: boolean): Promise<WorkModeView> => call('WorkModeService.Set', [projectId, mode, route, concurrency, budgetCap, subtaskCap, confirm]),
  SetTaskRoute: (taskId: string, route: Route, budgetCap: number): Promise<TaskRouteView> => call('WorkModeService.SetTaskRoute', [taskId, route, budgetCap]),
};

export const OrchestrationService = {
  Arbitration: (runId: string): Promise<ArbitrationReport> => call('OrchestrationService.Arbitration', [runId]),
  Cancel: (subtaskId: string): Promise<Subtask> => call('OrchestrationService.Cancel', [subtaskId]),
  Pause: (runId: string): Promise<void> => call('OrchestrationService.Pause', [runId]),
  Resume: (runId: string): Promise<void> => call('OrchestrationService.Resume', [runId]),
  Retry: (subtaskId: string): Promise<Subtask> => call('OrchestrationService.Retry', [subtaskId]),
  Status: (taskId: string): Promise<RoundStatus> => call('OrchestrationService.Status', [taskId]),
};

export const TrailService = {
  ExportMD: (taskId: string): Promise<string> => call('TrailService.ExportMD', [taskId]),
  ExportTask: (taskId: string, dirId: string): Promise<Deliverable> => call('TrailService.ExportTask', [taskId, dirId]),
  List: (taskId: string): Promise<TrailEntry[]> => call('TrailService.List', [taskId]),
  MarkMilestone: (entryId: string, on: boolean): Promise<void> => call('TrailService.MarkMilestone', [entryId, on]),
  Raw: (subtaskId: string): Promise<RawOutput> => call('TrailService.Raw', [subtaskId]),
};

export const LedgerService = {
  Breakdown: (taskId: string): Promise<Breakdown> => call('LedgerService.Breakdown', [taskId]),
};

export const ModelService = {
  Delete: (modelId: string): Promise<void> => call('ModelService.Delete', [modelId]),
  List: (): Promise<Model[]> => call('ModelService.List', []),
  Reorder: (modelIds: string[]): Promise<void> => call('ModelService.Reorder', [modelIds]),
  Save: (input: ModelInput): Promise<Model> => call('ModelService.Save', [input]),
  Suggest: (vendor: Vendor): Promise<string[]> => call('ModelService.Suggest', [vendor]),
};

export const AuthService = {
  BeginLogin: (vendor: Vendor): Promise<WizardStart> => call('AuthService.BeginLogin', [vendor]),
  Cancel: (accountId: string): Promise<void> => call('AuthService.Cancel', [accountId]),
  Login: (accountId: string): Promise<LoginState> => call('AuthService.Login', [accountId]),
  OpenAccountBrowser: (accountId: string): Promise<void> => call('AuthService.OpenAccountBrowser', [accountId]),
  OpenLoginWindow: (title: string, url: string): Promise<void> => call('AuthService.OpenLoginWindow', [title, url]),
  OpenURL: (url: string): Promise<void> => call('AuthService.OpenURL', [url]),
  Probe: (accountId: string): Promise<LoginState> => call('AuthService.Probe', [accountId]),
  Send: (accountId: string, text: string): Promise<void> => call('AuthService.Send', [accountId, text]),
};

export const EgressService = {
  Confirm: (projectId: string, taskId: string): Promise<EgressState> => call('EgressService.Confirm', [projectId, taskId]),
  Preview: (text: string): Promise<JsonObject> => call('EgressService.Preview', [text]),
  SetProject: (projectId: string, policy: string): Promise<EgressState> => call('EgressService.SetProject', [projectId, policy]),
  SetRedact: (on: boolean, confirm: boolean): Promise<EgressState> => call('EgressService.SetRedact', [on, confirm]),
  State: (projectId: string, taskId: string): Promise<EgressState> => call('EgressService.State', [projectId, taskId]),
};

export const NoteService = {
  Get: (taskId: string): Promise<Note> => call('NoteService.Get', [taskId]),
  Save: (taskId: string, text: string): Promise<Note> => call('NoteService.Save', [taskId, text]),
};

export const SnippetService = {
  Delete: (snippetId: string): Promise<void> => call('SnippetService.Delete', [snippetId]),
  List: (projectId: string): Promise<Snippet[]> => call('SnippetService.List', [projectId]),
  Save: (snippet: Snippet): Promise<Snippet> => call('SnippetService.Save', [snippet]),
  Use: (snippetId: string): Promise<void> => call('SnippetService.Use', [snippetId]),
};

export const ReachService = {
  Check: (): Promise<ReachReport> => call('ReachService.Check', []),
};

export const MailService = {
  CancelLogin: (): Promise<void> => call('MailService.CancelLogin', []),
  Check: (target: string): Promise<MailReach> => call('MailService.Check', [target]),
  ConfigureOAuth: (clientJson: string): Promise<void> => call('MailService.ConfigureOAuth', [clientJson]),
  ConnectVPN: (account: string, password: string): Promise<void> => call('MailService.ConnectVPN', [account, password]),
  DisconnectVPN: (): Promise<void> => call('MailService.DisconnectVPN', []),
  List: (folder: string, pageToken: string): Promise<MailMessages> => call('MailService.List', [folder, pageToken]),
  Login: (): Promise<void> => call('MailService.Login', []),
  Logout: (): Promise<void> => call('MailService.Logout', []),
  Read: (messageId: string): Promise<MailMessage> => call('MailService.Read', [messageId]),
  Register: (): Promise<void> => call('MailService.Register', []),
  SetMode: (mode: string): Promise<void> => call('MailService.SetMode', [mode]),
  Status: (): Promise<MailState> => call('MailService.Status', []),
};

export const ManagementService = {
  Enroll: (server: string, code: string): Promise<void> => call('ManagementService.Enroll', [server, code]),
  Refresh: (): Promise<void> => call('ManagementService.Refresh', []),
  SignIn: (): Promise<void> => call('ManagementService.SignIn', []),
  SignOut: (): Promise<void> => call('ManagementService.SignOut', []),
  Status: (): Promise<ManagementStatus> => call('ManagementService.Status', []),
};

export const TerminalService = {
  Ack: (id: string, chars: number): Promise<void> => call('TerminalService.Ack', [id, chars]),
  Close: (id: string): Promise<void> => call('TerminalService.Close', [id]),
  CloseProject: (projectId: string): Promise<void> => call('TerminalService.CloseProject', [projectId]),
  Command: (id: string, line: string): Promise<void> => call('TerminalService.Command', [id, line]),
  Info: (): Promise<TermInfo> => call('TerminalService.Info', []),
  Interrupt: (id: string): Promise<void> => call('TerminalService.Interrupt', [id]),
  Open: (projectId: string, dirId: string, cols: number, rows: number): Promise<TermSession> => call('TerminalService.Open', [projectId, dirId, cols, rows]),
  Resize: (id: string, cols: number, rows: number): Promise<void> => call('TerminalService.Resize', [id, cols, rows]),
  Write: (id: string, data: string): Promise<void> => call('TerminalService.Write', [id, data]),
};
