// Rich-text documents as the front end's editor library writes them: built
// with prosemirror-model on the nodes and marks of prosemirror-schema-basic,
// with list nodes added in the shape the editor's list schema gives them,
// checked against the schema and written with toJSON. One line per document
// on standard output: its name, a tab, its JSON text.
//
// Usage: node prosemirror_documents.mjs <web folder>, the folder whose
// node_modules hold the editor's packages (scripts/install-deps.sh).
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.argv[2], 'package.json'));
const { Schema } = require('prosemirror-model');
const { nodes, marks } = require('prosemirror-schema-basic');

const schema = new Schema({
  nodes: {
    ...nodes,
    ordered_list: { content: 'list_item+', group: 'block', attrs: { order: { default: 1 } } },
    bullet_list: { content: 'list_item+', group: 'block' },
    list_item: { content: 'paragraph block*', defining: true },
  },
  marks,
});

const n = (type, attrs, ...content) => schema.node(type, attrs, content.flat());
const t = (text, ...marks) => schema.text(text, marks.map((m) => schema.mark(m.type, m.attrs)));
const p = (...content) => n('paragraph', null, ...content);
const h = (level, ...content) => n('heading', { level }, ...content);
const item = (...content) => n('list_item', null, ...content);
const strong = { type: 'strong' };
const em = { type: 'em' };
const code = { type: 'code' };
const link = { type: 'link', attrs: { href: 'https://example.org/' } };

const documents = {
  headings: n('doc', null,
    h(1, t('Quarterly '), t('plan', strong)),
    p(t('Revenue grew.')),
    h(2, t('Risks')),
    p(t('None known.'))),
  nested_lists: n('doc', null,
    n('bullet_list', null,
      item(p(t('One')),
        n('ordered_list', { order: 3 },
          item(p(t('One, first'))),
          item(p(t('One, second')), n('bullet_list', null, item(p(t('Deepest'))))))),
      item(p(t('Two'))))),
  marks: n('doc', null,
    p(t('plain '), t('bold', strong), t(' and '), t('both', strong, em), t(' '),
      t('a link', link), t('x = 1', code)),
    n('blockquote', null, p(t('quoted'), n('hard_break'), t('after a break'))),
    n('code_block', null, t('let x = 1;\nlet y = 2;')),
    n('horizontal_rule'),
    p(n('image', { src: 'pic.png', alt: 'not text' }))),
  empty: n('doc', null, p(), h(3)),
};

for (const [name, doc] of Object.entries(documents)) {
  doc.check();
  process.stdout.write(`${name}\t${JSON.stringify(doc.toJSON())}\n`);
}
