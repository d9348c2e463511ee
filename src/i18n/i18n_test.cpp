/*
 * Checks the compiled-in locale documents against fixed tables of keys, families and exact texts,
 * and then the code that decodes, loads and serves them. The document test reads each text twice:
 * once as raw members, where order and repeats are still visible, and once through the shared
 * dictionary that callers get. Loading errors are provoked with an in-memory source, so they leave
 * the per-process dictionaries alone. Those are loaded once and shared by the tests run in one
 * process, which is why the load count can be checked whatever test ran before.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "version/version.h"

namespace zek::i18n {
namespace {

// Every key of the dictionaries, in document order.
constexpr std::string_view kKeys[] = {
    // acct (4)
    "acct.none",
    "acct.loggedOutTip",
    "acct.noCliTip",
    "acct.noModelsTip",
    // boot (1)
    "boot.failed",
    // c (7)
    "c.assistant",
    "c.copy",
    "c.ctxKept",
    "c.me",
    "c.openInViewer",
    "c.regen",
    "c.snapshot",
    // catalog (1)
    "catalog.sample",
    // ch (4)
    "ch.api",
    "ch.apiTip",
    "ch.sub",
    "ch.subTip",
    // cost (14)
    "cost.actual",
    "cost.diff",
    "cost.est",
    "cost.noCf",
    "cost.estTip",
    "cost.lines",
    "cost.main",
    "cost.none",
    "cost.split",
    "cost.tier",
    "cost.total",
    "cost.uncovered",
    "cost.unknown",
    "cost.vsMain",
    // d (7)
    "d.edit",
    "d.editHint",
    "d.preview",
    "d.save",
    "d.saved",
    "d.split",
    "d.unsaved",
    // dlg (20)
    "dlg.cancel",
    "dlg.create",
    "dlg.delete",
    "dlg.deleteMsg",
    "dlg.deleteTitle",
    "dlg.deleteWarn",
    "dlg.dontSave",
    "dlg.save",
    "dlg.unsavedMsg",
    "dlg.unsavedTitle",
    "dlg.close",
    "dlg.add",
    "dlg.edit",
    "dlg.rename",
    "dlg.up",
    "dlg.down",
    "dlg.confirmDeleteAcct",
    "dlg.confirmDeleteModel",
    "dlg.confirmDeleteVendor",
    "dlg.ok",
    // doc (2)
    "doc.external",
    "doc.externalHint",
    // empty (3)
    "empty.files",
    "empty.projects",
    "empty.tasks",
    // engine (8)
    "engine.failed",
    "engine.fake",
    "engine.none",
    "engine.notConnected",
    "engine.orchestrating",
    "engine.running",
    "engine.stop",
    "engine.stopped",
    // err (3)
    "err.busy",
    "err.generic",
    "err.needConfirm",
    // file (3)
    "file.binary",
    "file.conflict",
    "file.tooLarge",
    // i (6)
    "i.attach",
    "i.est",
    "i.mask",
    "i.ref",
    "i.send",
    "i.tool",
    // inherit (1)
    "inherit",
    // m (8)
    "m.edit",
    "m.file",
    "m.help",
    "m.model",
    "m.project",
    "m.task",
    "m.tools",
    "m.view",
    // orch (35)
    "orch.alert",
    "orch.cancel",
    "orch.canceled",
    "orch.confirmCancel",
    "orch.failure",
    "orch.gateB",
    "orch.gateC",
    "orch.gates",
    "orch.isolation",
    "orch.leadQuota",
    "orch.m0",
    "orch.noRun",
    "orch.pause",
    "orch.paused",
    "orch.planInvalid",
    "orch.q.cancel",
    "orch.q.done",
    "orch.q.fail",
    "orch.q.queued",
    "orch.q.run",
    "orch.queue",
    "orch.resume",
    "orch.retried",
    "orch.retry",
    "orch.rules",
    "orch.state.cancelled",
    "orch.state.closing",
    "orch.state.collecting",
    "orch.state.dispatching",
    "orch.state.done",
    "orch.state.failed",
    "orch.state.idle",
    "orch.state.planning",
    "orch.stopMain",
    "orch.subCap",
    // p (3)
    "p.mainModel",
    "p.cfgTitle",
    "p.noMainTip",
    // panel (20)
    "panel.accounts",
    "panel.comments",
    "panel.context",
    "panel.cost",
    "panel.docinfo",
    "panel.export",
    "panel.extract",
    "panel.filter",
    "panel.models",
    "panel.orch",
    "panel.outline",
    "panel.pages",
    "panel.reach",
    "panel.settings",
    "panel.sheets",
    "panel.terminal",
    "panel.tools",
    "panel.quota",
    "panel.notes",
    "panel.snippets",
    // ph (1)
    "ph",
    // proj (7)
    "proj.name",
    "proj.new",
    "proj.root",
    "proj.pickDir",
    "proj.clearDir",
    "proj.rootPh",
    "proj.dir",
    // q (2)
    "q.context",
    "q.quota",
    // quota (11)
    "quota.allModels",
    "quota.auto",
    "quota.balance",
    "quota.exhausted",
    "quota.next",
    "quota.refresh",
    "quota.reset",
    "quota.title",
    "quota.unsupported",
    "quota.updated",
    "quota.window",
    // r (7)
    "r.acc",
    "r.accD",
    "r.eco",
    "r.ecoD",
    "r.fast",
    "r.fastD",
    "r.follow",
    // route (3)
    "route.inheritOpt",
    "route.pick",
    "route.switched",
    // s (3)
    "s.archived",
    "s.files",
    "s.tasks",
    // sb (7)
    "sb.connected",
    "sb.engine",
    "sb.mode",
    "sb.noTask",
    "sb.project",
    "sb.today",
    "sb.cli",
    // snap (2)
    "snap.create",
    "snap.hint",
    // sp (6)
    "sp.deep",
    "sp.deepD",
    "sp.fast",
    "sp.fastD",
    "sp.std",
    "sp.stdD",
    // st (5)
    "st.archived",
    "st.done",
    "st.running",
    "st.stopped",
    "st.defaulted",
    // sw (11)
    "sw.keep",
    "sw.memo",
    "sw.projLevel",
    "sw.projNote",
    "sw.route",
    "sw.speed",
    "sw.speedNA",
    "sw.title",
    "sw.titleProj",
    "sw.default",
    "sw.usingDefault",
    // t (7)
    "t.chat",
    "t.docx",
    "t.log",
    "t.md",
    "t.pdf",
    "t.text",
    "t.xlsx",
    // tab (6)
    "tab.close",
    "tab.closeAll",
    "tab.closeLeft",
    "tab.closeOthers",
    "tab.closeRight",
    "tab.pinned",
    // task (2)
    "task.new",
    "task.title",
    // th (10)
    "th.dark",
    "th.fuji",
    "th.hakuji",
    "th.highcontrast",
    "th.konjo",
    "th.shakudo",
    "th.shinsui",
    "th.sumi",
    "th.tensei",
    "th.yonagi",
    // tip (45)
    "tip.archive",
    "tip.archived",
    "tip.attach",
    "tip.callTool",
    "tip.closePanel",
    "tip.closeTab",
    "tip.closeWin",
    "tip.collapse",
    "tip.copy",
    "tip.delete",
    "tip.deleted",
    "tip.expand",
    "tip.external",
    "tip.find",
    "tip.lang",
    "tip.mainModel",
    "tip.max",
    "tip.min",
    "tip.newTask",
    "tip.openViewer",
    "tip.pinned",
    "tip.projSwitched",
    "tip.redact",
    "tip.refFile",
    "tip.refresh",
    "tip.regen",
    "tip.route",
    "tip.save",
    "tip.saved",
    "tip.send",
    "tip.settings",
    "tip.snapshot",
    "tip.split",
    "tip.start",
    "tip.started",
    "tip.stop",
    "tip.stopped",
    "tip.switchModel",
    "tip.textEdit",
    "tip.theme",
    "tip.unarchive",
    "tip.unarchived",
    "tip.wm",
    "tip.projCfg",
    "tip.taskCfg",
    // tok (3)
    "tok.est",
    "tok.estTip",
    "tok.recounted",
    // trail (22)
    "trail.cost",
    "trail.ev",
    "trail.export",
    "trail.exportOk",
    "trail.fail",
    "trail.failV",
    "trail.milestone",
    "trail.ms",
    "trail.noRaw",
    "trail.noSilent",
    "trail.none",
    "trail.note",
    "trail.pass",
    "trail.raw",
    "trail.round",
    "trail.round.of",
    "trail.sub",
    "trail.switch",
    "trail.title",
    "trail.toMain",
    "trail.unmilestone",
    "trail.verdictNote",
    // wm (35)
    "wm.affect",
    "wm.blockRun",
    "wm.budget",
    "wm.cancel",
    "wm.conc",
    "wm.concNote",
    "wm.confirm",
    "wm.confirmMsg",
    "wm.default",
    "wm.dialogTitle",
    "wm.inherit",
    "wm.inheritTip",
    "wm.m0",
    "wm.m0D",
    "wm.m1",
    "wm.m1D",
    "wm.main",
    "wm.noCap",
    "wm.ok",
    "wm.override",
    "wm.overrideTip",
    "wm.pool",
    "wm.riskV15",
    "wm.route",
    "wm.routeDefault",
    "wm.subCap",
    "wm.switched",
    "wm.title",
    "wm.decision",
    "wm.decisionRules",
    "wm.decisionInvalid",
    "wm.decisionTessly",
    "wm.writeScope",
    "wm.writeNone",
    "wm.writeInvalid",
    // x (20)
    "x.cross",
    "x.cur",
    "x.dGo",
    "x.dKeep",
    "x.dNoCarrier",
    "x.dNone",
    "x.dPlug",
    "x.dSkill",
    "x.dTitle",
    "x.distill",
    "x.estHint",
    "x.estToast",
    "x.nocross",
    "x.noplug",
    "x.noskill",
    "x.note",
    "x.only",
    "x.plug",
    "x.skill",
    "x.extractNA",
    // mm (5)
    "mm.sub",
    "mm.login",
    "mm.api",
    "mm.topup",
    "mm.topupNA",
    // mv (4)
    "mv.showAll",
    "mv.reset",
    "mv.sidebar",
    "mv.min",
    // mt (7)
    "mt.settings",
    "mt.lang",
    "mt.theme",
    "mt.maint",
    "mt.export",
    "mt.snippets",
    "mt.notes",
    // mh (2)
    "mh.about",
    "mh.keys",
    // about (3)
    "about.title",
    "about.engine",
    "about.secret",
    // keys (8)
    "keys.title",
    "keys.switch",
    "keys.sidebar",
    "keys.closeTab",
    "keys.nextTask",
    "keys.save",
    "keys.send",
    "keys.esc",
    // am (83)
    "am.subTitle",
    "am.subNote",
    "am.apiTitle",
    "am.apiNote",
    "am.loginTitle",
    "am.loginNote",
    "am.addAccount",
    "am.addApiAccount",
    "am.addModel",
    "am.noAccounts",
    "am.noModels",
    "am.name",
    "am.plan",
    "am.vendor",
    "am.alias",
    "am.model",
    "am.modelHint",
    "am.speeds",
    "am.order",
    "am.actions",
    "am.saved",
    "am.deleted",
    "am.setKey",
    "am.keyPrompt",
    "am.keyHint",
    "am.noKey",
    "am.verify",
    "am.verified",
    "am.clearKey",
    "am.devplain",
    "am.state.logged_in",
    "am.state.logged_out",
    "am.state.unknown",
    "am.state.no_cli",
    "am.probe",
    "am.probeAll",
    "am.login",
    "am.loginRunning",
    "am.openUrl",
    "am.pasteCode",
    "am.send",
    "am.cancelLogin",
    "am.loginDone",
    "am.manualHint",
    "am.checked",
    "am.notReal",
    "am.noLoginCmd",
    "am.subOnly",
    "am.contextK",
    "am.price",
    "am.custom",
    "am.sampleAcct",
    "am.wizTitle",
    "am.wizPick",
    "am.wizAuth",
    "am.wizAuthBtn",
    "am.wizAuthing",
    "am.wizSaved",
    "am.wizFailed",
    "am.wizRetry",
    "am.wizDone",
    "am.wizGone",
    "am.cliOk",
    "am.cliMissing",
    "am.noDriver",
    "am.noSub",
    "am.engineOff",
    "am.dupIdentity",
    "am.identity",
    "am.planUnknown",
    "am.models",
    "am.default",
    "am.defaultSpeed",
    "am.noDefault",
    "am.enabled",
    "am.deleteVendor",
    "am.relogin",
    "am.catalogNote",
    "am.noVendors",
    "am.realName",
    "am.openHere",
    "am.loginWindowOpened",
    "am.loginWindowFail",
    // rp (4)
    "rp.min",
    "rp.restore",
    "rp.close",
    "rp.closedToast",
    // dir (15)
    "dir.add",
    "dir.addTitle",
    "dir.remove",
    "dir.removeConfirm",
    "dir.openExplorer",
    "dir.refresh",
    "dir.none",
    "dir.noneHint",
    "dir.added",
    "dir.removed",
    "dir.missing",
    "dir.pathPh",
    "dir.pickNA",
    "dir.more",
    "dir.link",
    // otl (1)
    "otl.none",
    // exp (6)
    "exp.write",
    "exp.htmlTip",
    "exp.beside",
    "exp.done",
    "exp.overwrite",
    "exp.overwriteBtn",
    // flt (6)
    "flt.lines",
    "flt.chars",
    "flt.find",
    "flt.findPh",
    "flt.hits",
    "flt.noHit",
    // eg (20)
    "eg.title",
    "eg.redactOn",
    "eg.redactOff",
    "eg.offTitle",
    "eg.offMsg",
    "eg.offWarn",
    "eg.off",
    "eg.on",
    "eg.willRedact",
    "eg.nothing",
    "eg.preview",
    "eg.projTitle",
    "eg.forbidden",
    "eg.ask",
    "eg.allowed",
    "eg.forbiddenTip",
    "eg.askTip",
    "eg.allowedTip",
    "eg.blocked",
    "eg.cloudSync",
    // ref (15)
    "ref.search",
    "ref.none",
    "ref.size",
    "ref.title",
    "ref.filterBtn",
    "ref.filterTitle",
    "ref.filterPattern",
    "ref.filterMax",
    "ref.filterNote",
    "ref.filterTry",
    "ref.filtering",
    "ref.filterStat",
    "ref.filterCapped",
    "ref.filterPartial",
    "ref.filtered",
    // note (2)
    "note.ph",
    "note.hint",
    // sn (11)
    "sn.none",
    "sn.new",
    "sn.edit",
    "sn.title",
    "sn.body",
    "sn.onlyHere",
    "sn.thisProject",
    "sn.insert",
    "sn.saved",
    "sn.delTitle",
    "sn.hint",
    // dl (3)
    "dl.title",
    "dl.done",
    "dl.noDir",
    // net (10)
    "net.check",
    "net.checking",
    "net.never",
    "net.hint",
    "net.summary",
    "net.ok",
    "net.blocked",
    "net.proxy",
    "net.noProxy",
    "net.noProxySet",
    // term (12)
    "term.hint",
    "term.toChat",
    "term.noProject",
    "term.open",
    "term.opening",
    "term.closed",
    "term.closeBtn",
    "term.find",
    "term.snippet",
    "term.where",
    "term.fillParams",
    "term.modeTip",
    // m1 (5)
    "m1.dependencies",
    "m1.plan",
    "m1.expected",
    "m1.state",
    "m1.attempt",
    // arb (20)
    "arb.title",
    "arb.open",
    "arb.scope",
    "arb.check",
    "arb.differences",
    "arb.reason",
    "arb.evidence",
    "arb.sourceEvidence",
    "arb.noDecision",
    "arb.original",
    "arb.selected",
    "arb.receipts",
    "arb.state.applied",
    "arb.state.prepared",
    "arb.state.staged",
    "arb.state.abstained",
    "arb.state.rolled_back",
    "arb.state.applying",
    "arb.state.recovery_conflict",
    "arb.state.unknown",
    // gm (59)
    "gm.title",
    "gm.disconnected",
    "gm.connect",
    "gm.close",
    "gm.folders",
    "gm.compose",
    "gm.inbox",
    "gm.sent",
    "gm.draft",
    "gm.mail",
    "gm.unconfigured",
    "gm.notLoaded",
    "gm.connectFirst",
    "gm.reader",
    "gm.readHere",
    "gm.readHint",
    "gm.to",
    "gm.subject",
    "gm.body",
    "gm.send",
    "gm.sendUnavailable",
    "gm.temporary",
    "gm.privacy",
    "gm.setupNeeded",
    "gm.login",
    "gm.logout",
    "gm.email",
    "gm.signedOut",
    "gm.purpose",
    "gm.network",
    "gm.vpnAccount",
    "gm.vpnPassword",
    "gm.vpnConnect",
    "gm.vpnDisconnect",
    "gm.useDirect",
    "gm.vpnScope",
    "gm.vpnOn",
    "gm.directOn",
    "gm.register",
    "gm.importOAuth",
    "gm.endLogin",
    "gm.loginSession",
    "gm.refresh",
    "gm.loading",
    "gm.noSubject",
    "gm.emptyInbox",
    "gm.next",
    "gm.readOnly",
    "gm.configSaved",
    "gm.vpnConfigMissing",
    "gm.vpnRequired",
    "gm.vpnDenied",
    "gm.loginAgain",
    "gm.permissionDenied",
    "gm.networkFailed",
    "gm.browserMissing",
    "gm.operationFailed",
    "gm.serviceDenied",
    "gm.browserOpened",
    // mg (38)
    "mg.title",
    "mg.hint",
    "mg.endpointMismatch",
    "mg.endpoint",
    "mg.code",
    "mg.close",
    "mg.refresh",
    "mg.enroll",
    "mg.revision",
    "mg.pending",
    "mg.failed",
    "mg.state.not_configured",
    "mg.state.enrolling",
    "mg.state.pending",
    "mg.state.approved",
    "mg.state.revoked",
    "mg.codeRequired",
    "mg.codeInvalid",
    "mg.unreachable",
    "mg.credentialInvalid",
    "mg.alreadyRegistered",
    "mg.revokedHint",
    "mg.working",
    "mg.statusUnavailable",
    "mg.connected",
    "mg.registered",
    "mg.pendingHint",
    "mg.registeredHint",
    "mg.state.enrollment_failed",
    "mg.identityHint",
    "mg.login",
    "mg.relogin",
    "mg.logout",
    "mg.signedIn",
    "mg.loginRequired",
    "mg.loginFailed",
    "mg.legacyDevice",
    "mg.legacy",
    // p2 (153)
    "p2.view.free",
    "p2.view.expert",
    "p2.view.assistant",
    "p2.scene.coding",
    "p2.scene.knowledge",
    "p2.scene.support",
    "p2.scene.sales",
    "p2.scene.video",
    "p2.favorites",
    "p2.favoritesHint",
    "p2.save",
    "p2.create",
    "p2.error",
    "p2.currentView",
    "p2.switchView",
    "p2.newTask",
    "p2.taskTitle",
    "p2.collaboration",
    "p2.results",
    "p2.refresh",
    "p2.understanding",
    "p2.acceptance",
    "p2.rounds",
    "p2.authorize",
    "p2.permissionHint",
    "p2.allowWrite",
    "p2.reconcile",
    "p2.pause",
    "p2.resume",
    "p2.cancel",
    "p2.apply",
    "p2.accept",
    "p2.details",
    "p2.generatedNotes",
    "p2.detailsHint",
    "p2.startHint",
    "p2.selectProjectHint",
    "p2.selectProject",
    "p2.selectTaskHint",
    "p2.capabilitiesPending",
    "p2.incrementHint",
    "p2.sources",
    "p2.input",
    "p2.continue",
    "p2.start",
    "p2.version",
    "p2.download",
    "p2.applied",
    "p2.proposal",
    "p2.review",
    "p2.checksHint",
    "p2.empty",
    "p2.P2_STATE",
    "p2.P2_CONFLICT",
    "p2.P2_INVALID",
    "p2.P2_SCOPE",
    "p2.P2_CLOSED",
    "p2.P2_M0_REQUIRED",
    "p2.P2_MODEL_REQUIRED",
    "p2.P2_API_REQUIRED",
    "p2.P2_BUDGET_UNSUPPORTED",
    "p2.P2_WRITE_POLICY",
    "p2.P2_CONTEXT_LIMIT",
    "p2.P2_MODEL_FORMAT",
    "p2.P2_EXECUTION_FAILED",
    "p2.P2_WRITE_CONFLICT",
    "p2.P2_WRITE_ROLLED_BACK",
    "p2.P2_RECOVERED",
    "p2.P2_CLARIFY_LIMIT",
    "p2.P2_USE_WORKBENCH",
    "p2.state.understanding",
    "p2.state.clarifying",
    "p2.state.blocked",
    "p2.state.awaiting_authorization",
    "p2.state.working",
    "p2.state.paused",
    "p2.state.review",
    "p2.state.completed",
    "p2.state.cancelled",
    "p2.state.failed",
    "p2.state.applying",
    "p2.P2_OWNER",
    "p2.maxCalls",
    "p2.checks",
    "p2.noChecks",
    "p2.processWarning",
    "p2.videoLimits",
    "p2.mediaPaths",
    "p2.mailAccount",
    "p2.draftOnly",
    "p2.configureMail",
    "p2.recipients",
    "p2.mailHint",
    "p2.mailConfigHint",
    "p2.smtp.host",
    "p2.smtp.port",
    "p2.smtp.from",
    "p2.smtp.user",
    "p2.smtp.password",
    "p2.smtp.caFile",
    "p2.modelPool",
    "p2.before",
    "p2.after",
    "p2.citations",
    "p2.mailUserConfirmed",
    "p2.mailAccepted",
    "p2.mailUnsent",
    "p2.milestone",
    "p2.due",
    "p2.evidence",
    "p2.videoPreview",
    "p2.loadVideo",
    "p2.videoPending",
    "p2.checkPassed",
    "p2.checkFailed",
    "p2.files",
    "p2.captions",
    "p2.mailReceipt",
    "p2.mailReceiptHint",
    "p2.confirm",
    "p2.deliver",
    "p2.runChecks",
    "p2.confirmSend",
    "p2.state.delivering",
    "p2.P2_CITATION",
    "p2.P2_RENDERER_REQUIRED",
    "p2.P2_MEDIA_REQUIRED",
    "p2.P2_MEDIA_FORMAT",
    "p2.P2_MEDIA_CHANGED",
    "p2.P2_MEDIA_RANGE",
    "p2.P2_MEDIA_PROBE",
    "p2.P2_RENDER_FAILED",
    "p2.P2_RENDER_VERIFY",
    "p2.P2_VIDEO_PLAN",
    "p2.P2_MAIL_CONFIG",
    "p2.P2_MAIL_DRAFT",
    "p2.P2_MAIL_TLS_REQUIRED",
    "p2.P2_MAIL_TLS",
    "p2.P2_MAIL_CA",
    "p2.P2_MAIL_AUTH",
    "p2.P2_MAIL_CONNECT",
    "p2.P2_MAIL_REJECTED",
    "p2.P2_MAIL_UNKNOWN",
    "p2.P2_CHECK_FAILED",
    "p2.P2_CHECK_UNKNOWN",
    "p2.P2_CHECK_BINARY_CHANGED",
    "p2.P2_ARTIFACT_HASH",
    "p2.P2_ARTIFACT_CONFLICT",
    "p2.P2_EXPORT_EXISTS",
    "p2.P2_CALL_LIMIT",
    "p2.P2_DELIVERY_INTERRUPTED",
    "p2.P2_M1_INTERRUPTED",
    "p2.P2_M1_FAILED",
};

// Key families (the part before the first point) with their sizes, in the
// order of their first key.
constexpr std::pair<std::string_view, int> kFamilies[] = {
    {"acct", 4},  {"boot", 1},  {"c", 7},      {"catalog", 1}, {"ch", 4},    {"cost", 14},  {"d", 7},       {"dlg", 20},
    {"doc", 2},   {"empty", 3}, {"engine", 8}, {"err", 3},     {"file", 3},  {"i", 6},      {"inherit", 1}, {"m", 8},
    {"orch", 35}, {"p", 3},     {"panel", 20}, {"ph", 1},      {"proj", 7},  {"q", 2},      {"quota", 11},  {"r", 7},
    {"route", 3}, {"s", 3},     {"sb", 7},     {"snap", 2},    {"sp", 6},    {"st", 5},     {"sw", 11},     {"t", 7},
    {"tab", 6},   {"task", 2},  {"th", 10},    {"tip", 45},    {"tok", 3},   {"trail", 22}, {"wm", 35},     {"x", 20},
    {"mm", 5},    {"mv", 4},    {"mt", 7},     {"mh", 2},      {"about", 3}, {"keys", 8},   {"am", 83},     {"rp", 4},
    {"dir", 15},  {"otl", 1},   {"exp", 6},    {"flt", 6},     {"eg", 20},   {"ref", 15},   {"note", 2},    {"sn", 11},
    {"dl", 3},    {"net", 10},  {"term", 12},  {"m1", 5},      {"arb", 20},  {"gm", 59},    {"mg", 38},     {"p2", 153},
};

// Texts that must read exactly so.
struct Row {
  // An empty zh or ja text means that this language is not compared for the key, not that its text
  // should be empty. Five of the rows fix the English wording alone this way.
  std::string_view key, zh, ja, en;
};
constexpr Row kRows[] = {
    {"ch.api", "API", "API", "API"},
    {"ch.sub", "订阅", "サブスク", "Sub"},
    {"sp.fast", "快速", "高速", "Fast"},
    {"sp.fastD", "不开思考", "思考なし", "No thinking"},
    {"orch.state.planning", "拆分中", "分割中", "planning"},
    {"cost.uncovered", "无 token 读数、未计入", "トークン読み取りなし・未計上", "no token reading, excluded"},
    {"wm.confirmMsg", "切换作业模式将影响该工程下 {n} 个任务，确定？",
     "作業モードの切替はこのプロジェクトの {n} 件のタスクに影響します。よろしいですか？",
     "Switching work mode affects {n} task(s) in this project. Continue?"},
    {"p2.P2_OWNER", "此任务属于另一身份或当前身份已退出，请登录原身份后继续。",
     "別のユーザーのタスク、またはログアウト済みです。元のユーザーでログインしてください。",
     "This task belongs to another identity or the identity is signed out. Sign in as the original user."},
    {"inherit", "继承主模型", "主モデルを継承", "Inherits main model"},
    {"quota.auto", "每 3 分钟自动确认", "3 分ごとに自動確認", "Auto-checks every 3 min"},
    {"p2.P2_STATE", "", "", "This action is unavailable in the current state. Refresh."},
    {"p2.P2_CONFLICT", "", "", "The task changed or the request conflicts. Refresh before continuing."},
    {"p2.P2_EXECUTION_FAILED", "", "", "Model invocation failed. Check your account and connection, then resume."},
    {"p2.P2_MAIL_UNKNOWN", "", "",
     "Send result unknown. Do not resend; verify the Message-ID in the mail system or recipient records."},
    {"p2.P2_CALL_LIMIT", "", "", "This task reached its authorized model call limit. Continue in a new task."},
};

// The placeholders the page fills in.
const std::set<std::string, std::less<>> kPlaceholders{"n",   "name",  "tok",     "m",     "bin",
                                                       "cwd", "lines", "matched", "taken", "q"};

// The members of a document as written, repeated keys included.
std::vector<std::pair<std::string, std::string>> Members(std::string_view doc) {
  // A vector of pairs, not a map: a map would merge repeated keys and lose the order, and both are
  // what the caller wants to examine.
  std::vector<std::pair<std::string, std::string>> out;
  // Strict mode, while Dictionary::Decode reads leniently. The documents are thus held to the
  // stricter reading here, and the lenient one gets its turn when the same test calls Dict.
  json::Reader r(doc, json::Mode::kStrict);
  // Expectations instead of assertions, because the fatal ASSERT macros return without a value and
  // can't be used in a function that returns one.
  EXPECT_TRUE(r.EnterObject());
  std::string key;
  for (;;) {
    auto more = r.NextKey(key);
    // The streamed message is evaluated only when the expectation fails, so error() is not asked
    // for on a good result.
    EXPECT_TRUE(more) << more.error().Text();
    // Leaves the loop on an error as well as at the end of the object. The order of the two tests
    // matters: the flag may be read only once the result is known to hold one.
    if (!more || !*more) break;
    std::string text;
    auto st = r.ReadString(text);
    EXPECT_TRUE(st) << key << ": " << st.error().Text();
    // The key is copied because NextKey fills the same string again on the next round; the text is
    // local to this round and can be moved.
    out.emplace_back(key, std::move(text));
  }
  // Decode makes the same closing call after the last member. It is what notices text left over
  // behind the object, such as the x in {"a":"b"} x.
  EXPECT_TRUE(r.Finish());
  return out;
}

// "orch.q.done" gives "orch". A key without a point, such as "inherit" or "ph", gives itself,
// since find then returns npos and substr takes the whole text. The result is a view into the
// argument and lives no longer than the key does.
std::string_view Family(std::string_view key) { return key.substr(0, key.find('.')); }

// Goes through the locales in AllLocales order and compares the raw members of each document with
// the tables above, then the decoded dictionary. Adding, removing or moving a key means changing
// the three documents, kKeys, kFamilies and the total size below together, or this test fails.
TEST(Dictionaries, Documents) {
  // The tables are copied into vectors so that one EXPECT_EQ compares length, order and content,
  // and prints both sides on a mismatch.
  const std::vector<std::string_view> want_keys(std::begin(kKeys), std::end(kKeys));
  const std::vector<std::pair<std::string_view, int>> want_families(std::begin(kFamilies), std::end(kFamilies));
  // Lives outside the locale loop: the Chinese pass fills it and the later passes compare with it.
  // This works because zh comes first in AllLocales; with another order the first locale would be
  // compared with empty lists.
  std::map<std::string, std::vector<std::string>> zh_placeholders;
  for (std::string_view locale : AllLocales) {
    SCOPED_TRACE(locale);
    auto doc = ReadDocument("locales/" + std::string(locale) + ".json");
    // Fatal, since the lines below dereference the document.
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_TRUE(text::ValidUTF8(*doc));
    // Must stay alive and unchanged for the rest of the round: the keys, families and seen
    // containers below hold views into its strings, not copies.
    auto members = Members(*doc);

    std::vector<std::string_view> keys;
    std::vector<std::pair<std::string_view, int>> families;
    std::set<std::string_view> seen;
    for (const auto& [key, text] : members) {
      // The insertion reports false for a key met before. The list comparison below would fail
      // too, but this message names the key at fault.
      EXPECT_TRUE(seen.insert(key).second) << "repeated key " << key;
      keys.push_back(key);
      // Counts runs of neighbouring keys. The four acct keys give {"acct", 4}, and "boot.failed"
      // then opens a new entry with 0. A family whose keys stand in two places gives two entries
      // and so doesn't match kFamilies; keeping a family together is part of what is tested.
      if (families.empty() || families.back().first != Family(key)) families.emplace_back(Family(key), 0);
      // The line above has made sure that there is a last entry and that it belongs to this key's
      // family.
      ++families.back().second;

      EXPECT_FALSE(text::IsBlank(text)) << key;
      // A text equal to its trimmed form has no white space at either end. Spacing around a text
      // therefore can't come from the dictionaries and has to be added where the text is used.
      EXPECT_EQ(text::TrimSpace(text), text) << key;
      auto names = Placeholders(text);
      // A name outside kPlaceholders fails here even when the three languages agree on it, so a
      // new placeholder has to be entered in that set first.
      for (const auto& name : names) EXPECT_TRUE(kPlaceholders.contains(name)) << key << ": {" << name << "}";
      if (locale == kZh) {
        zh_placeholders[key] = names;
      } else {
        // Placeholders returns each name once and sorted, so a translation may put them in another
        // order or repeat one. What it may not do is drop one or add one: wm.confirmMsg gives just
        // "n" in each language. A key absent from the Chinese document would be compared with an
        // empty list, and is reported by the key comparison below.
        EXPECT_EQ(names, zh_placeholders[key]) << key;
      }
    }
    EXPECT_EQ(keys, want_keys);  // also catches a repeated or missing key
    // Compares the order of the families as well as their sizes.
    EXPECT_EQ(families, want_families);

    // From here on the check goes through the shared, decoded dictionary instead of the raw
    // members, so it covers the path that callers use.
    auto dict = Dict(locale);
    ASSERT_TRUE(dict) << dict.error().Text();
    // The sizes in kFamilies add up to the same 857. Repeated keys would be merged in the
    // dictionary and make it smaller than the member list.
    EXPECT_EQ(dict->size(), 857u);
    for (const auto& row : kRows) {
      // Any locale other than zh and ja takes the English column, so a fourth locale would need a
      // column and a branch of its own.
      std::string_view want = locale == kZh ? row.zh : locale == kJa ? row.ja : row.en;
      if (!want.empty()) {
        EXPECT_EQ((*dict)[row.key], want) << row.key;
      }
    }
  }
}

// Covers the choice of a locale from arbitrary text. The match is exact, so case, spaces and
// region suffixes count as differences and lead to the Chinese default.
TEST(Dictionaries, LocaleOperations) {
  auto zh = Dict("zh");
  ASSERT_TRUE(zh) << zh.error().Text();
  // None of these is byte for byte a known locale; "EN" and "zh-CN" come close and still fall
  // back.
  for (std::string_view other : {"fr", "", "EN", "zh-CN"}) {
    auto d = Dict(other);
    ASSERT_TRUE(d);
    // Compares addresses, not contents. Dict returns handles by value, and two handles give the
    // same address for Keys() when they share one block of data; equal but separately decoded
    // dictionaries would fail here.
    EXPECT_EQ(&d->Keys(), &zh->Keys()) << other;  // the one shared Chinese dictionary
  }
  auto ja = Dict("ja");
  ASSERT_TRUE(ja);
  EXPECT_EQ((*ja)["ch.sub"], "サブスク");
  // The index operator gives an empty view for an unknown key, so it can't tell a missing key from
  // an empty text. Find on the next line can, by returning nullptr.
  EXPECT_EQ((*ja)["no.such.key"], "");
  EXPECT_EQ(ja->Find("no.such.key"), nullptr);

  // One input with the locale Parse should give and the tag HTMLLang should give.
  struct Case {
    std::string_view in, locale, html;
  };
  // " en" shows that the input is not trimmed, and "EN" that case is not folded; both end as "zh"
  // and "zh-CN".
  for (const auto& c : std::vector<Case>{{"zh", "zh", "zh-CN"},
                                         {"ja", "ja", "ja"},
                                         {"en", "en", "en"},
                                         {"EN", "zh", "zh-CN"},
                                         {" en", "zh", "zh-CN"},
                                         {"", "zh", "zh-CN"},
                                         {"fr", "zh", "zh-CN"}}) {
    EXPECT_EQ(Parse(c.in), c.locale) << c.in;
    // HTMLLang gets the raw input and not the result of Parse, so its own fallback is tested too.
    EXPECT_EQ(HTMLLang(c.in), c.html) << c.in;
  }
  // Fatal, because the loop below uses one index for both arrays. LocaleNames repeats the locale
  // codes, and the loop keeps its order in step with AllLocales.
  ASSERT_EQ(LocaleNames.size(), AllLocales.size());
  for (std::size_t i = 0; i < AllLocales.size(); ++i) EXPECT_EQ(LocaleNames[i].first, AllLocales[i]);
  EXPECT_EQ(LocaleNames[0].second, "中文");
  EXPECT_EQ(LocaleNames[1].second, "日本語");
  EXPECT_EQ(LocaleNames[2].second, "English");
}

// Covers decoding by itself, without the compiled-in documents: order, repeated keys, escapes, the
// null document and the inputs that must be refused.
TEST(Dictionaries, Decode) {
  auto d = Dictionary::Decode(R"({"b":"1","a":"x\u00e9","b":"3"})");
  ASSERT_TRUE(d) << d.error().Text();
  // Two keys from three members. Fatal, since the next lines index into the list.
  ASSERT_EQ(d->Keys().size(), 2u);
  EXPECT_EQ(*d->Keys()[0], "b");  // first position, last text
  EXPECT_EQ(*d->Keys()[1], "a");
  EXPECT_EQ((*d)["b"], "3");
  EXPECT_EQ((*d)["a"], "xé");
  // Written from the map, so a comes before b although the document order is b, a. The é is
  // written as it is, not as an escape.
  EXPECT_EQ(json::Write(*d), R"({"a":"xé","b":"3"})");

  // A null document counts as an empty dictionary, not as an error.
  auto empty = Dictionary::Decode("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
  // In turn: a number as text, an array instead of an object, text after the end, a nested object,
  // no input at all, and an object that is cut off. The empty input fails while null above is
  // accepted.
  for (std::string_view bad : {R"({"a":1})", R"(["a"])", R"({"a":"b"} x)", R"({"a":{"b":"c"}})", "", "{"}) {
    EXPECT_FALSE(Dictionary::Decode(bad)) << bad;
  }
}

// Runs Load with documents held in memory, which makes a missing or malformed one easy to produce.
// Each case fixes the error, the names asked for and what Get answers afterwards.
TEST(Dictionaries, LoadErrors) {
  const std::string ok = R"({"k":"v"})";
  // The expected reason is taken from Decode itself, so the cases fix the "i18n: <locale>: "
  // prefix without depending on the wording of the JSON errors.
  auto decode_error = [](std::string_view doc) { return Dictionary::Decode(doc).error().Text(); };
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> docs;  // by document name; absent: a read error
    std::string want;                         // the load error; empty: loads
    std::vector<std::string> asked;           // documents read, in order
  };
  // Where a load fails, the case shows that it stops there: with ja missing, en is present but
  // must not be asked for, and with a bad zh document nothing after zh is read. The third case
  // fails at the last locale, after two good ones.
  const std::vector<Case> cases{
      {"all three",
       {{"locales/zh.json", ok}, {"locales/ja.json", ok}, {"locales/en.json", ok}},
       "",
       {"locales/zh.json", "locales/ja.json", "locales/en.json"}},
      {"missing document",
       {{"locales/zh.json", ok}, {"locales/en.json", ok}},
       "open locales/ja.json: file does not exist",
       {"locales/zh.json", "locales/ja.json"}},
      {"text of another type",
       {{"locales/zh.json", ok}, {"locales/ja.json", ok}, {"locales/en.json", R"({"k":2})"}},
       "i18n: en: " + decode_error(R"({"k":2})"),
       {"locales/zh.json", "locales/ja.json", "locales/en.json"}},
      {"not an object",
       {{"locales/zh.json", "[]"}, {"locales/ja.json", ok}},
       "i18n: zh: " + decode_error("[]"),
       {"locales/zh.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Stands in for ReadDocument. The returned view points into the strings of the case, which
    // outlive the call to Load.
    auto loaded = Dictionaries::Load([&](std::string_view name) -> Result<std::string_view> {
      // Noted before the lookup, so a name whose read fails is in the list too, as
      // "locales/ja.json" is in the second case.
      asked.emplace_back(name);
      auto it = c.docs.find(std::string(name));
      // The same wording as the error of ReadDocument. Load passes it on unchanged, so the
      // expected text has no "i18n:" prefix.
      if (it == c.docs.end()) return Fail(NewError("open {}: file does not exist", name));
      return std::string_view(it->second);
    });
    // Equal lists prove the order of the reads as well as the stop at the first failure.
    EXPECT_EQ(asked, c.asked);
    // Once any document failed, every locale answers the error, also those
    // loaded before it.
    for (std::string_view locale : {"zh", "ja", "en", "fr"}) {
      // "fr" is no known locale and takes the Chinese slot, so it too has to give the text or the
      // error.
      auto d = loaded.Get(locale);
      if (c.want.empty()) {
        ASSERT_TRUE(d) << d.error().Text();
        // The good documents are identical, so one expected text serves for the four locales
        // asked.
        EXPECT_EQ((*d)["k"], "v");
      } else {
        ASSERT_FALSE(d) << locale;
        EXPECT_EQ(d.error().Text(), c.want);
      }
    }
  }
  // Names are compared whole: an unsupported locale fails, and so does a supported one without its
  // folder.
  EXPECT_FALSE(ReadDocument("locales/fr.json"));
  EXPECT_FALSE(ReadDocument("zh.json"));
}

// Lets many threads make their first call at about the same moment and then checks that one load
// served them. The built-in version set is asked for in the same threads, and its load count is
// checked the same way.
TEST(Dictionaries, OneLoadForConcurrentCallers) {
  // Spread over three locales by remainder: zh gets 6 of the threads, ja and en 5 each.
  constexpr int kThreads = 16;
  // The count must equal the number of threads started. With fewer threads the latch would never
  // open and the joins below would wait forever.
  std::latch start(kThreads);
  // Sized in advance so that each thread writes to its own element and no lock is needed.
  // Appending from the threads would be a data race.
  std::vector<const void*> seen(kThreads);
  std::vector<std::size_t> components(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop goes on changing it while the thread runs;
    // the rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Holds each thread until the last one has arrived, to make the calls below overlap as much
      // as possible.
      start.arrive_and_wait();
      auto d = Dict(AllLocales[static_cast<std::size_t>(i) % AllLocales.size()]);
      auto set = version::BuiltIn();
      // Notes the address of the Chinese key list whichever locale the thread asked for, so the
      // addresses can be compared across threads. The handle from Dict is a temporary, but the
      // address stays valid because the static dictionaries keep the data alive.
      seen[static_cast<std::size_t>(i)] = d ? &Dict("zh")->Keys() : nullptr;
      // A failed call is noted as 0 and then fails the comparison with 8 below.
      components[static_cast<std::size_t>(i)] = set ? set->Components.size() : 0;
    });
  }
  // Joining comes before the checks: it makes the threads' writes visible here, and it means that
  // no thread is still loading when the counters are read.
  for (auto& t : threads) t.join();
  // Holds whether or not an earlier test in this process has called Dict already, as the count
  // covers the whole process and not this test.
  EXPECT_EQ(LoadCount(), 1);
  EXPECT_EQ(version::LoadCount(), 1);
  for (int i = 0; i < kThreads; ++i) {
    // Equality alone would also hold if each thread had failed and noted a null pointer, so the
    // check after the loop rules that out.
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], seen[0]);
    EXPECT_EQ(components[static_cast<std::size_t>(i)], 8u);
  }
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace zek::i18n
