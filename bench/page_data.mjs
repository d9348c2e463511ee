// The data directories the page bench runs on: the sample data alone, and
// the sample data with a large history written straight into the database
// through sqlite3 (50 projects of 40 tasks, each with a folder of small
// files; about 200,000 messages, among them one task of 10,000 and one of
// 1,000).
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { zekBin } from '../frontend/e2e/harness.mjs';

export const largeProjects = 50;
export const tasksPerProject = 40;
export const bigTaskMessages = 10000;
export const midTaskMessages = 1000;
export const otherTaskMessages = 95;

// The ids of the two long conversations (the first two tasks of the first project).
export const bigTaskId = 'bench-t0001-0001';
export const midTaskId = 'bench-t0001-0002';

// A data directory with the sample data: zek opens it (the schema) and
// seeds it, then ends (-selfcheck).
export function sampleDataDir(dir, env) {
  execFileSync(zekBin, ['-data-dir', dir, '-seed-sample', '-selfcheck'], { env, stdio: 'ignore' });
  return dir;
}

// A paragraph of about 300 characters, different for each number.
const words = [
  '身份服务器', 'token 校验', '签名公钥', '缓存', '网关日志', '重试', '超时', 'invalid signature',
  '部署', '回滚', '实例', '负载均衡', 'JWKS', '轮换', '监控', '告警',
];

function sqlText(s) {
  return `'${s.replaceAll("'", "''")}'`;
}

// The SQL that writes the large history into a database that has the schema.
function largeSQL(foldersDir) {
  const lines = ['PRAGMA journal_mode = WAL;', 'BEGIN;'];
  // Helper tables of numbers, dropped at the end.
  lines.push('CREATE TEMP TABLE n(i INTEGER PRIMARY KEY);');
  lines.push(`WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < ${bigTaskMessages}) INSERT INTO n SELECT i FROM c;`);
  lines.push('CREATE TEMP TABLE w(k INTEGER PRIMARY KEY, t TEXT);');
  words.forEach((t, k) => lines.push(`INSERT INTO w VALUES (${k}, ${sqlText(t)});`));
  // Projects, created before the sample's so that the first of them comes first.
  lines.push(
    'INSERT INTO projects (id, name, root_path, main_vendor, main_model, main_speed, main_account_id, created_at, updated_at, egress) ' +
      `SELECT printf('bench-p%04d', i), printf('工程 %02d · 平台迁移', i), '', 'anthropic', 'sonnet45', 'std', 'acct-A', ` +
      `printf('2020-01-01T00:%02d:%02d.000000000Z', i / 60, i % 60), printf('2020-01-01T00:%02d:%02d.000000000Z', i / 60, i % 60), 'allowed' ` +
      `FROM n WHERE i <= ${largeProjects};`,
  );
  lines.push(
    'INSERT INTO project_dirs (id, project_id, path, label, sort_order, created_at, updated_at) ' +
      `SELECT printf('bench-d%04d', i), printf('bench-p%04d', i), ${sqlText(foldersDir)} || printf('/p%04d', i), '', 0, ` +
      `'2020-01-01T00:00:00.000000000Z', '2020-01-01T00:00:00.000000000Z' FROM n WHERE i <= ${largeProjects};`,
  );
  lines.push(
    'INSERT INTO tasks (id, project_id, title, state, inherit, created_at, updated_at) ' +
      `SELECT printf('bench-t%04d-%04d', p.i, t.i), printf('bench-p%04d', p.i), printf('任务 %02d-%02d · 排查与修复', p.i, t.i), ` +
      `CASE t.i % 7 WHEN 0 THEN 'archived' WHEN 1 THEN 'running' WHEN 2 THEN 'done' ELSE 'stopped' END, 1, ` +
      `printf('2020-01-02T%02d:%02d:00.000000000Z', p.i % 24, t.i), printf('2020-01-02T%02d:%02d:00.000000000Z', p.i % 24, t.i) ` +
      `FROM n p, n t WHERE p.i <= ${largeProjects} AND t.i <= ${tasksPerProject};`,
  );
  // The messages: users ask, the assistant answers with a paragraph and,
  // every fifth time, a code block.
  const blocks =
    "CASE m.i % 2 WHEN 1 THEN json_array(json_object('kind', 'text', 'text', printf('第 %d 条：%s 之后 %s 出现问题，日志显示 %s。请看一下原因，并给出下一步。', m.i, (SELECT t FROM w WHERE k = m.i % 16), (SELECT t FROM w WHERE k = (m.i * 7) % 16), (SELECT t FROM w WHERE k = (m.i * 3) % 16)), 'portable', json('true'))) " +
    "ELSE CASE WHEN m.i % 10 = 0 THEN json_array(json_object('kind', 'text', 'text', printf('回复 %d：先确认 %s 的状态。' || char(10) || '只有部分请求失败，说明不太像配置写错，更像是各实例缓存的 %s 不一致：一部分实例拿到了新的 %s，另一部分还在用旧的。' || char(10) || char(10) || '建议先比对各实例的 %s，再决定是否需要 %s。', m.i, (SELECT t FROM w WHERE k = m.i % 16), (SELECT t FROM w WHERE k = (m.i * 5) % 16), (SELECT t FROM w WHERE k = (m.i * 11) % 16), (SELECT t FROM w WHERE k = (m.i * 13) % 16), (SELECT t FROM w WHERE k = (m.i * 3) % 16)), 'portable', json('true')), " +
    "json_object('kind', 'code', 'lang', 'sh', 'text', printf('kubectl logs deploy/auth --since=1h | grep -c \"%s\"' || char(10) || 'curl -s https://auth.example.test/.well-known/jwks.json | jq .keys[].kid', (SELECT t FROM w WHERE k = m.i % 16)), 'portable', json('true'))) " +
    "ELSE json_array(json_object('kind', 'text', 'text', printf('回复 %d：只有部分请求失败，说明不太像配置写错（那样会全部失败），更像是各实例缓存的 %s 不一致：一部分实例拿到了新的 %s，另一部分还在用旧的。' || char(10) || char(10) || '建议先比对各实例的 %s，再决定是否需要 %s。', m.i, (SELECT t FROM w WHERE k = (m.i * 5) % 16), (SELECT t FROM w WHERE k = (m.i * 11) % 16), (SELECT t FROM w WHERE k = (m.i * 13) % 16), (SELECT t FROM w WHERE k = (m.i * 3) % 16)), 'portable', json('true'))) END END";
  const origin =
    "CASE m.i % 2 WHEN 1 THEN '{\"vendor\":\"anthropic\",\"model\":\"sonnet45\",\"speed\":\"std\",\"accountId\":\"acct-A\",\"channel\":\"\"}' " +
    "ELSE '{\"vendor\":\"anthropic\",\"model\":\"sonnet45\",\"speed\":\"std\",\"accountId\":\"acct-A\",\"channel\":\"sub\"}' END";
  const usage =
    "CASE m.i % 2 WHEN 1 THEN '{\"known\":false,\"inputTokens\":0,\"outputTokens\":0,\"cacheRead\":0,\"cacheCreate\":0}' " +
    "ELSE '{\"known\":true,\"inputTokens\":812,\"outputTokens\":240,\"cacheRead\":0,\"cacheCreate\":0}' END";
  const count = `CASE tk.id WHEN '${bigTaskId}' THEN ${bigTaskMessages} WHEN '${midTaskId}' THEN ${midTaskMessages} ELSE ${otherTaskMessages} END`;
  lines.push(
    'INSERT INTO messages (id, task_id, seq, role, blocks, origin, usage, created_at) ' +
      `SELECT printf('%s-m%05d', tk.id, m.i), tk.id, m.i, CASE m.i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, ${blocks}, ${origin}, ${usage}, ` +
      `printf('2020-01-03T%02d:%02d:%02d.%09dZ', (m.i / 3600) % 24, (m.i / 60) % 60, m.i % 60, m.i) ` +
      `FROM tasks tk JOIN n m ON m.i <= ${count} WHERE tk.id LIKE 'bench-t%' ORDER BY tk.id, m.i;`,
  );
  lines.push('DROP TABLE n;', 'DROP TABLE w;', 'COMMIT;', 'PRAGMA wal_checkpoint(TRUNCATE);');
  return lines.join('\n');
}

// A data directory with the sample data and the large history, with the
// project folders under `foldersDir`.
export function largeDataDir(dir, foldersDir, env) {
  sampleDataDir(dir, env);
  for (let p = 1; p <= largeProjects; p++) {
    const folder = join(foldersDir, `p${String(p).padStart(4, '0')}`);
    mkdirSync(join(folder, 'docs'), { recursive: true });
    for (let f = 1; f <= 20; f++) writeFileSync(join(folder, `file${f}.txt`), `line ${f}\n`.repeat(f));
    for (let f = 1; f <= 5; f++) writeFileSync(join(folder, 'docs', `note${f}.md`), `# Note ${f}\n\ntext\n`);
  }
  execFileSync('sqlite3', [join(dir, 'zek.db')], { input: largeSQL(foldersDir), stdio: ['pipe', 'ignore', 'inherit'] });
  return dir;
}
