// Loaders that fill the page state from the core. They draw nothing; a
// failure rejects unless told otherwise.
import { AccountService, ChatService, FileService, LedgerService, ModelService, OrchestrationService, ProjectService, TaskService, TrailService, WorkModeService } from './api';
import { parseError } from './errors';
import { messagePage, withLatestPage, type Message } from './chat-model';
import { pageState, setProjectState, setState, taskById, type Account, type Catalog, type DirTree, type Model, type Project, type TaskView, type WorkModeView } from './state';
import { errorToast, failureToast } from './ui';

export async function loadProjects(): Promise<void> {
  setState('projects', ((await ProjectService.List()) ?? []) as unknown as Project[]);
}

export async function loadTasks(projectId: string): Promise<void> {
  setProjectState('tasks', projectId, ((await TaskService.List(projectId)) ?? []) as unknown as TaskView[]);
}

// The folder trees of a project; a failure shows the error toast and leaves
// the project without trees.
export async function loadTrees(projectId: string): Promise<void> {
  try {
    setProjectState('trees', projectId, ((await FileService.Trees(projectId)) ?? []) as unknown as DirTree[]);
  } catch (err) {
    failureToast(err);
    setProjectState('trees', projectId, []);
  }
}

// The work-mode view of a project; a failure shows the error toast and keeps
// the old view.
export async function loadWorkMode(projectId: string): Promise<void> {
  try {
    setProjectState('wm', projectId, (await WorkModeService.Get(projectId)) as unknown as WorkModeView);
  } catch (err) {
    failureToast(err);
  }
}

// The latest page of a task's conversation (nothing for no task).
export async function latestMessages(taskId: string): Promise<Message[]> {
  if (!taskId) return [];
  return ((await ChatService.ListBefore(taskId, 0, messagePage)) ?? []) as unknown as Message[];
}

// The latest page of a task's conversation joined to what is loaded of it,
// while the task is current.
export async function loadMessages(taskId: string): Promise<void> {
  const page = await latestMessages(taskId);
  if (pageState.curTask === taskId) setState('messages', withLatestPage(pageState.messages, page));
}

// Accounts, then the catalogue, then the user models, one after the other.
export async function loadAccounts(): Promise<void> {
  setState('accounts', ((await AccountService.List()) ?? []) as unknown as Account[]);
  setState('catalog', (await AccountService.Catalog()) as unknown as Catalog);
  setState('models', ((await ModelService.List()) ?? []) as unknown as Model[]);
}

// The project of a task, as loaded; '' when the task is in no loaded list.
export function projectOfTask(taskId: string): string {
  for (const [pid, list] of Object.entries(pageState.tasks)) {
    if (list.some((t) => t.id === taskId)) return pid;
  }
  return '';
}

// The task whose rounds a task shows: the owner of a visible task's
// collaboration, else the task itself.
export function orchestrationOwner(t: TaskView | undefined, taskId: string): string {
  const owner = t?.collaboration?.taskId;
  return typeof owner === 'string' && owner ? owner : taskId;
}

// The orchestration status, trail and ledger of a task (nothing for no
// task); a failure other than a missing round shows the error toast.
export async function loadOrchestration(taskId: string): Promise<void> {
  if (!taskId) {
    setState('orch', null);
    setState('trail', []);
    setState('ledger', null);
    return;
  }
  const owner = orchestrationOwner(taskById(taskId), taskId);
  try {
    const [orch, trail, ledger] = await Promise.all([OrchestrationService.Status(owner), TrailService.List(owner), LedgerService.Breakdown(owner)]);
    if (pageState.curTask !== taskId) return;
    setState('orch', orch);
    setState('trail', (trail ?? []) as unknown[]);
    setState('ledger', ledger);
  } catch (err) {
    if (pageState.curTask !== taskId) return;
    setState('orch', null);
    setState('trail', []);
    setState('ledger', null);
    const e = parseError(err);
    if (e.code !== 'ZEK_NOT_FOUND') errorToast(e.code, e.message);
  }
}
