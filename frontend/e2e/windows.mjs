// Helpers of the page tests of the account, mail and management windows:
// waiting for a stand-in's line or a file, and the stand-ins run
// through zekdev (the Google and management servers on loopback).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readFileSync, watch } from 'node:fs';
import { basename, dirname } from 'node:path';
import { zekdevBin } from './harness.mjs';

/** Resolves with the match of the first line of a stream that matches re. */
export function lineFrom(stream, re, ms = 30000) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no line matching ${re}:\n${text}`)), ms);
    const onData = (chunk) => {
      text += chunk;
      for (const line of text.split('\n')) {
        const m = re.exec(line.trim());
        if (m) {
          clearTimeout(timer);
          stream.off('data', onData);
          resolve(m);
          return;
        }
      }
    };
    stream.setEncoding('utf8');
    stream.on('data', onData);
  });
}

/** Resolves with a file's text once pred holds for it, woken by changes of its folder. */
export async function waitForFile(path, pred, ms = 30000) {
  const read = () => {
    try {
      return readFileSync(path, 'utf8');
    } catch {
      return '';
    }
  };
  const watcher = watch(dirname(path));
  try {
    const deadline = Date.now() + ms;
    for (;;) {
      const text = read();
      if (pred(text)) return text;
      if (Date.now() > deadline) throw new Error(`${path} never held what was awaited:\n${text}`);
      const [, name] = await Promise.race([once(watcher, 'change'), new Promise((r) => setTimeout(() => r([]), 1000))]);
      if (name !== undefined && name !== basename(path)) continue;
    }
  } finally {
    watcher.close();
  }
}

/**
 * A zekdev stand-in that prints one JSON line when ready and takes JSON
 * commands on stdin, each answered by one line: { ready, send(cmd), stop() }.
 */
export async function startStandIn(args) {
  const p = spawn(zekdevBin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  p.stdout.setEncoding('utf8');
  const lines = [];
  const waiters = [];
  let buf = '';
  p.stdout.on('data', (s) => {
    buf += s;
    let at;
    while ((at = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, at);
      buf = buf.slice(at + 1);
      if (!line.trim()) continue;
      const w = waiters.shift();
      if (w) w(JSON.parse(line));
      else lines.push(JSON.parse(line));
    }
  });
  const next = () => (lines.length > 0 ? Promise.resolve(lines.shift()) : new Promise((r) => waiters.push(r)));
  const ready = await next();
  return {
    ready,
    async send(cmd) {
      p.stdin.write(`${JSON.stringify(cmd)}\n`);
      return next();
    },
    async stop() {
      p.stdin.end();
      if (p.exitCode === null) await once(p, 'exit');
    },
  };
}
