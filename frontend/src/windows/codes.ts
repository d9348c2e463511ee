// User texts for the bare code texts of the mail, secure-network and
// management services, which the general error parser does not read.
import { translate } from '../texts';

// The text a failure or notice is read from: an error's message, or the
// value itself when it is a text.
function failureText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value === null || value === undefined) return '';
  if (typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  return String(value);
}

// Patterns searched anywhere in the text, case-sensitive; the first match wins.
const mailTable = [
  [/GOOGLE.*CONFIG|GOOGLE_DESKTOP/s, 'gm.setupNeeded'],
  [/VPN_CONFIG|invalid_configuration/, 'gm.vpnConfigMissing'],
  [/VPN_REQUIRED/, 'gm.vpnRequired'],
  [/authentication_required|device_limit|request_denied/, 'gm.vpnDenied'],
  [/GMAIL_HTTP_401|GMAIL_LOGIN|GOOGLE_TOKEN_HTTP_400/, 'gm.loginAgain'],
  [/GMAIL_HTTP_403|PERMISSION/, 'gm.permissionDenied'],
  [/VPN_VYR_LOGIN_FAILED/, 'mg.loginFailed'],
  [/NETWORK|unavailable|VPN_/, 'gm.networkFailed'],
  [/BROWSER/, 'gm.browserMissing'],
] as const;

type MailTextKey = (typeof mailTable)[number][1] | 'gm.operationFailed';

// The dictionary key for a failure or notice of the mail and secure-network services.
export function mailErrorKey(value: unknown): MailTextKey {
  const text = failureText(value);
  for (const [pattern, key] of mailTable) {
    if (pattern.test(text)) return key;
  }
  return 'gm.operationFailed';
}

// The user text for a failure or notice of the mail and secure-network services.
export function mailErrorText(value: unknown): string {
  return translate(mailErrorKey(value));
}

const managementTable = {
  ZEK_IDENTITY_LOGIN_FAILED: 'mg.loginFailed',
  ZEK_IDENTITY_LOGIN_REQUIRED: 'mg.loginRequired',
  ZEK_IDENTITY_LEGACY_DEVICE: 'mg.legacyDevice',
  ZEK_MANAGEMENT_CODE_REQUIRED: 'mg.codeRequired',
  ZEK_MANAGEMENT_CODE_INVALID: 'mg.codeInvalid',
  ZEK_MANAGEMENT_UNREACHABLE: 'mg.unreachable',
  ZEK_MANAGEMENT_HTTP_401: 'mg.credentialInvalid',
  ZEK_MANAGEMENT_ALREADY_REGISTERED: 'mg.alreadyRegistered',
  ZEK_MANAGEMENT_REVOKED: 'mg.revokedHint',
  ZEK_MANAGEMENT_ENDPOINT_MISMATCH: 'mg.endpointMismatch',
  ZEK_MANAGEMENT_ENDPOINT_LOCKED: 'mg.endpointMismatch',
} as const;

type ManagementTextKey = (typeof managementTable)[keyof typeof managementTable] | 'mg.failed';

// The dictionary key for a failure of the management service: the first
// "ZEK_" code in the text (digits included), or mg.failed for an unknown or
// missing code.
export function managementErrorKey(value: unknown): ManagementTextKey {
  const code = /ZEK_[A-Z0-9_]+/.exec(failureText(value))?.[0];
  if (code !== undefined && Object.hasOwn(managementTable, code)) {
    return managementTable[code as keyof typeof managementTable];
  }
  return 'mg.failed';
}

// The user text for a failure of the management service.
export function managementText(value: unknown): string {
  return translate(managementErrorKey(value));
}
