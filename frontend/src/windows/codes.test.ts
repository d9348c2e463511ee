import assert from 'node:assert/strict';
import { test } from 'node:test';
import { installDictionary } from '../texts';
import { mailErrorKey, mailErrorText, managementErrorKey, managementText } from './codes';

test('mail error texts', async (t) => {
  const cases: Array<[value: unknown, want: string]> = [
    ['GOOGLE_OAUTH_CONFIG_MISSING', 'gm.setupNeeded'],
    ['GOOGLE oauth\nnot CONFIGured', 'gm.setupNeeded'],
    ['GOOGLE_DESKTOP', 'gm.setupNeeded'],
    ['VPN_CONFIG_INVALID', 'gm.vpnConfigMissing'],
    ['gateway: invalid_configuration', 'gm.vpnConfigMissing'],
    ['GMAIL_VPN_REQUIRED', 'gm.vpnRequired'],
    ['VPN_REQUIRED and NETWORK', 'gm.vpnRequired'],
    ['device_limit', 'gm.vpnDenied'],
    ['request_denied', 'gm.vpnDenied'],
    ['GMAIL_HTTP_401', 'gm.loginAgain'],
    ['GOOGLE_TOKEN_HTTP_400', 'gm.loginAgain'],
    ['GMAIL_LOGIN_CANCELLED', 'gm.loginAgain'],
    ['GMAIL_HTTP_403', 'gm.permissionDenied'],
    ['VPN_VYR_LOGIN_FAILED', 'mg.loginFailed'],
    ['VPN_TUNNEL_DOWN', 'gm.networkFailed'],
    ['service unavailable', 'gm.networkFailed'],
    ['MAIL_BROWSER_MISSING', 'gm.browserMissing'],
    ['network down', 'gm.operationFailed'],
    ['gmail_http_401', 'gm.operationFailed'],
    ['', 'gm.operationFailed'],
    [new Error('GMAIL_HTTP_403'), 'gm.permissionDenied'],
    [{ message: 'VPN_REQUIRED' }, 'gm.vpnRequired'],
    [undefined, 'gm.operationFailed'],
  ];
  for (const [value, want] of cases) {
    await t.test(String(value instanceof Error ? `Error(${value.message})` : JSON.stringify(value)), () => {
      assert.equal(mailErrorKey(value), want);
    });
  }
});

test('management texts', async (t) => {
  const cases: Array<[value: unknown, want: string]> = [
    ['ZEK_IDENTITY_LOGIN_FAILED', 'mg.loginFailed'],
    ['ZEK_IDENTITY_LOGIN_REQUIRED', 'mg.loginRequired'],
    ['ZEK_IDENTITY_LEGACY_DEVICE', 'mg.legacyDevice'],
    ['ZEK_MANAGEMENT_CODE_REQUIRED', 'mg.codeRequired'],
    ['ZEK_MANAGEMENT_CODE_INVALID', 'mg.codeInvalid'],
    ['ZEK_MANAGEMENT_UNREACHABLE', 'mg.unreachable'],
    ['ZEK_MANAGEMENT_HTTP_401', 'mg.credentialInvalid'],
    ['ZEK_MANAGEMENT_ALREADY_REGISTERED', 'mg.alreadyRegistered'],
    ['ZEK_MANAGEMENT_REVOKED', 'mg.revokedHint'],
    ['ZEK_MANAGEMENT_ENDPOINT_MISMATCH', 'mg.endpointMismatch'],
    ['ZEK_MANAGEMENT_ENDPOINT_LOCKED', 'mg.endpointMismatch'],
    [new Error('enroll: ZEK_MANAGEMENT_HTTP_401: refused'), 'mg.credentialInvalid'],
    ['ZEK_MANAGEMENT_HTTP_4011', 'mg.failed'],
    ['ZEK_MANAGEMENT_HTTP_500', 'mg.failed'],
    ['first ZEK_UNKNOWN then ZEK_MANAGEMENT_REVOKED', 'mg.failed'],
    ['zek_management_revoked', 'mg.failed'],
    ['no code at all', 'mg.failed'],
    [null, 'mg.failed'],
  ];
  for (const [value, want] of cases) {
    await t.test(String(value instanceof Error ? `Error(${value.message})` : JSON.stringify(value)), () => {
      assert.equal(managementErrorKey(value), want);
    });
  }
});

test('texts come from the installed dictionary', () => {
  installDictionary('en', { 'gm.loginAgain': 'Sign in again', 'mg.failed': 'Failed' });
  assert.equal(mailErrorText('GMAIL_HTTP_401'), 'Sign in again');
  assert.equal(managementText('ZEK_MANAGEMENT_REVOKED'), 'mg.revokedHint');
  assert.equal(managementText(''), 'Failed');
});
