// Rules of the right panel's round and cost modules without a document.

// A gate or cap number: an integer as it is, any other number with two
// decimals.
export function gateNumber(n: number): string {
  return Number.isInteger(n) ? String(n) : n.toFixed(2);
}

// An amount of the cost module: four decimals.
export function amount(n: number): string {
  return n.toFixed(4);
}

export interface Gate {
  used: number;
  cap: number;
  closed: boolean;
}

// A gate's bar in percent and its text; a cap of 0 means no limit.
export function gateRow(g: Gate, currency = ''): { percent: number; text: string } {
  const unit = currency ? ` ${currency}` : '';
  if (g.cap === 0) return { percent: 0, text: `${gateNumber(g.used)}${unit} / ∞` };
  return {
    percent: Math.min(100, Math.round((g.used / g.cap) * 100)),
    text: `${gateNumber(g.used)}${unit} / ${gateNumber(g.cap)}${unit}`,
  };
}

// The difference of the all-on-lead estimate and the actual one: 0 or more
// is a saving.
export function costDiff(diff: number): { sign: '−' | '+'; value: string; good: boolean } {
  return diff >= 0 ? { sign: '−', value: amount(diff), good: true } : { sign: '+', value: amount(-diff), good: false };
}

// The warning class of a round's failure text.
export function failureClass(failure: string): 'orch.leadQuota' | 'orch.planInvalid' | 'orch.failure' {
  if (failure.startsWith('lead_quota')) return 'orch.leadQuota';
  if (failure.startsWith('plan_invalid')) return 'orch.planInvalid';
  return 'orch.failure';
}
