import assert from 'node:assert/strict';
import { test } from 'node:test';
import { markdownOutline, renderMarkdown } from './markdown';

test('renderMarkdown', async (t) => {
  const cases: Array<[name: string, input: string, want: string]> = [
    ['paragraph lines joined by blanks', 'one\ntwo', '<p>one two</p>'],
    ['blank lines separate paragraphs', 'one\n\n  \ntwo', '<p>one</p>\n<p>two</p>'],
    ['a numbered line is a paragraph', '1. first\n2. second', '<p>1. first 2. second</p>'],
    ['markup in text is shown as text', `a <img src=x onerror="y('z')"> & b`, '<p>a &lt;img src=x onerror=&quot;y(&#39;z&#39;)&quot;&gt; &amp; b</p>'],
    ['no links, images or single-mark emphasis', '[a](http://x) ![i](y) *e* _u_', '<p>[a](http://x) ![i](y) *e* _u_</p>'],
    ['code span and strong text', 'a `x<y` **b**', '<p>a <code>x&lt;y</code> <strong>b</strong></p>'],
    ['strong around a code span keeps both', '**`x`**', '<p><strong><code>x</code></strong></p>'],
    ['strong inside a code span', '`**x**`', '<p><code><strong>x</strong></code></p>'],
    ['empty pairs and stray marks stay', '`` **** a*b', '<p>`` **** a*b</p>'],
    ['fence with a language, escaped, closing line skipped', '```js\nif (a < b) {\n```\nafter', '<pre><code>if (a &lt; b) {</code></pre>\n<p>after</p>'],
    ['fence without a closing line runs to the end', 'a\n```\n# not a heading\n| no table', '<p>a</p>\n<pre><code># not a heading\n| no table</code></pre>'],
    ['fence content gets no inline forms', '```\n**x** `y`\n```', '<pre><code>**x** `y`</code></pre>'],
    ['headings numbered in order whatever their level', '## B\ntext\n# A', '<h2 id="h0">B</h2>\n<p>text</p>\n<h1 id="h1">A</h1>'],
    ['heading keeps the end of its text', '###   title  ', '<h3 id="h0">title  </h3>'],
    ['heading with inline forms', '# a `b` **c**', '<h1 id="h0">a <code>b</code> <strong>c</strong></h1>'],
    ['seven marks or no blank is no heading', '####### seven\n#tight', '<p>####### seven #tight</p>'],
    ['a heading ends a paragraph', 'text\n# H', '<p>text</p>\n<h1 id="h0">H</h1>'],
    ['two-line table: head and empty body', '| a | b |\n|---|---|', '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody></tbody></table>'],
    [
      'table body with inline text; the head has none',
      '| `h` | **x** |\n| anything |\n| `c` | **d** |\n| e | f',
      '<table><thead><tr><th>`h`</th><th>**x**</th></tr></thead><tbody>' +
        '<tr><td><code>c</code></td><td><strong>d</strong></td></tr><tr><td>e</td></tr></tbody></table>',
    ],
    ['a bar inside code still splits', '| h |\n|-|\n| `a|b` |', '<table><thead><tr><th>h</th></tr></thead><tbody><tr><td>`a</td><td>b`</td></tr></tbody></table>'],
    ['quote lines joined into one paragraph', '> one\n>two\n>  three', '<blockquote><p>one two  three</p></blockquote>'],
    ['list with both markers', '- a\n* **b**\n+ c', '<ul><li>a</li><li><strong>b</strong></li></ul>\n<p>+ c</p>'],
    ['a marker without a blank is text', '-a\n*b*', '<p>-a *b*</p>'],
    ['a list ends a paragraph', 'p\n- a', '<p>p</p>\n<ul><li>a</li></ul>'],
    ['empty text', '', ''],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => assert.equal(renderMarkdown(input).markup, want));
  }
});

test('markdownOutline', async (t) => {
  const text = ['# Title ', '', '```', '## in a fence', '```', 'text', '###  Third', '####### no', '#### `code`'].join('\n');
  await t.test('headings outside fences, trimmed, with their lines', () => {
    assert.deepEqual(markdownOutline(text), [
      { level: 1, text: 'Title', id: 'h0', line: 0 },
      { level: 3, text: 'Third', id: 'h1', line: 6 },
      { level: 4, text: '`code`', id: 'h2', line: 8 },
    ]);
  });
  await t.test('ids match the rendered headings', () => {
    const html = renderMarkdown(text).markup;
    for (const entry of markdownOutline(text)) {
      assert.match(html, new RegExp(`<h${entry.level} id="${entry.id}">`));
    }
    assert.equal((html.match(/<h\d /g) ?? []).length, 3);
  });
  await t.test('an unclosed fence hides the rest', () => {
    assert.deepEqual(markdownOutline('```\n# a'), []);
  });
});
