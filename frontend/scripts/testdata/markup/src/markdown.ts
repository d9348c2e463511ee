import { escapeHtml, trustedHtml } from './html';

export const rendered = trustedHtml(`<p>${escapeHtml('a < b')}</p>`);
