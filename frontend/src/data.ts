// Loaders that fill the page state from the core. They draw nothing; a
// failure rejects unless told otherwise.
import { AccountService, ChatService, FileService, ModelService, ProjectService, TaskService, WorkModeService } from './api';
import { messagePage, withLatestPage, type Message } from './chat-model';
import { pageState, type Account, type Catalog, type DirTree, type Model, type Project, type TaskView, type WorkModeView } from './state';
import { failureToast } from './ui';

export async function loadProjects(): Promise<void> {
  pageState.projects = ((await ProjectService.List()) ?? []) as unknown as Project[];
}

export async function loadTasks(projectId: string): Promise<void> {
  pageState.tasks[projectId] = ((await TaskService.List(projectId)) ?? []) as unknown as TaskView[];
}

// The folder trees of a project; a failure shows the error toast and leaves
// the project without trees.
export async function loadTrees(projectId: string): Promise<void> {
  try {
    pageState.trees[projectId] = ((await FileService.Trees(projectId)) ?? []) as unknown as DirTree[];
  } catch (err) {
    failureToast(err);
    pageState.trees[projectId] = [];
  }
}

// The work-mode view of a project; a failure shows the error toast and keeps
// the old view.
export async function loadWorkMode(projectId: string): Promise<void> {
  try {
    pageState.wm[projectId] = (await WorkModeService.Get(projectId)) as unknown as WorkModeView;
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
  if (pageState.curTask === taskId) pageState.messages = withLatestPage(pageState.messages, page);
}

// Accounts, then the catalogue, then the user models, one after the other.
export async function loadAccounts(): Promise<void> {
  pageState.accounts = ((await AccountService.List()) ?? []) as unknown as Account[];
  pageState.catalog = (await AccountService.Catalog()) as unknown as Catalog;
  pageState.models = ((await ModelService.List()) ?? []) as unknown as Model[];
}

// The project of a task, as loaded; '' when the task is in no loaded list.
export function projectOfTask(taskId: string): string {
  for (const [pid, list] of Object.entries(pageState.tasks)) {
    if (list.some((t) => t.id === taskId)) return pid;
  }
  return '';
}
