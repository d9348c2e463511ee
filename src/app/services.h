// The services the page calls, in the order the desktop program registers
// them. Each X(<Name>) entry is a service <Name> whose methods are added by
// `void Register<Name>(ServiceBuilder&)` in src/app/svc_<area>.cpp (see
// core.h). Adding a service is one line here, at its place in the order:
//   AppService, ProjectService, TaskService, WorkbenchService, ChatService,
//   AccountService, FileService, MaintenanceService, WorkModeService,
//   OrchestrationService, TrailService, LedgerService, ModelService,
//   AuthService, EgressService, NoteService, SnippetService, ReachService,
//   MailService, ManagementService, TerminalService.
#pragma once

#define ZEK_APP_SERVICES(X) \
  X(AppService)             \
  X(ProjectService)         \
  X(TaskService)            \
  X(WorkbenchService)       \
  X(ChatService)            \
  X(AccountService)         \
  X(FileService)            \
  X(MaintenanceService)     \
  X(WorkModeService)        \
  X(OrchestrationService)   \
  X(TrailService)           \
  X(LedgerService)          \
  X(ModelService)           \
  X(AuthService)            \
  X(EgressService)          \
  X(NoteService)            \
  X(SnippetService)         \
  X(ReachService)           \
  X(MailService)            \
  X(ManagementService)      \
  X(TerminalService)
