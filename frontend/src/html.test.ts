import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Html, escapeHtml, html, markupOf, trustedHtml } from './html';

const nasty = `<img src=x onerror="alert('&')">`;
const escaped = '&lt;img src=x onerror=&quot;alert(&#39;&amp;&#39;)&quot;&gt;';

test('html escapes every value', async (t) => {
  const cases: Array<[name: string, got: () => Html, want: string]> = [
    ['text', () => html`<b>${nasty}</b>`, `<b>${escaped}</b>`],
    ['double-quoted attribute', () => html`<a title="${nasty}">x</a>`, `<a title="${escaped}">x</a>`],
    ['single-quoted attribute', () => html`<a title='${"' onclick='x"}'>x</a>`, `<a title='&#39; onclick=&#39;x'>x</a>`],
    ['each of the five characters', () => html`${`<>&"'`}`, '&lt;&gt;&amp;&quot;&#39;'],
    ['a number', () => html`<i>${3.5}</i>`, '<i>3.5</i>'],
    ['an escaped text is escaped again', () => html`${'&amp;'}`, '&amp;amp;'],
    ['built markup goes in as it is', () => html`<p>${html`<b>${'<'}</b>`}</p>`, '<p><b>&lt;</b></p>'],
    ['a list is joined, its texts escaped', () => html`<ul>${['<a>', html`<li>b</li>`, 7]}</ul>`, '<ul>&lt;a&gt;<li>b</li>7</ul>'],
    ['an empty list and an empty text draw nothing', () => html`<p>${[]}${''}</p>`, '<p></p>'],
    ['trusted markup goes in as it is', () => html`<div>${trustedHtml('<svg></svg>')}</div>`, '<div><svg></svg></div>'],
  ];
  for (const [name, got, want] of cases) await t.test(name, () => assert.equal(got().markup, want));
});

test('trustedHtml is the only way through', async (t) => {
  await t.test('an Html is made by html or trustedHtml only', () => {
    assert.throws(() => new Html(Symbol('html'), nasty), TypeError);
  });
  await t.test('a look-alike object is escaped as text', () => {
    const fake = { markup: nasty } as unknown as Html;
    assert.equal(html`${fake}`.markup, escapeHtml(String(fake)));
    assert.equal(markupOf(fake).includes('<'), false);
  });
  await t.test('a text that looks like markup is escaped', () => {
    assert.equal(markupOf(nasty), escaped);
  });
});
