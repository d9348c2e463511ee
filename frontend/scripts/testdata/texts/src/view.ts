import { translate, translateWith } from './texts';
import { translate as tr } from './texts';

export function view(state: 'ok' | 'bad', code: string, free: string): string[] {
  const values = { n: 2 };
  return [
    translate('a.ok'),
    translate('a.onlyEn'),
    translateWith('a.count', { n: 1 }),
    translateWith('a.count', { n: 1, q: 2 }),
    translateWith('a.count', values),
    tr(`st.${state}`),
    translate(`p2.${code}`),
    translate(`zz.${code}`),
    translate(free),
    '<b data-i18n="a.ok"></b><i data-tip="a.nope"></i>',
    `<b data-i18n="${free}"></b>`,
  ];
}
