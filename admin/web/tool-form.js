// The form of one tool in the Tools tab: its description, one field per property of its inputSchema, the
// problems at each field, "Edit as JSON" and the Run button. Owns the content of #tool-form while that
// tool is shown; what Run does (confirming, calling, showing the result) is the caller's. Everything in a
// tool is the server's text: it goes into the document as text and attribute values, never as markup.
import { el } from './dom.js';
import { escapeHtml } from './text.js';
import {
  buildArguments, fillValues, formToJson, initialValues, isDestructive, jsonArguments, jsonToForm, toolBadges,
  toolFields, toolTitle,
} from './tool-schema.js';

const ROWS = { textarea: 4, lines: 3, json: 4 };
const NOT_A_NUMBER = 'Enter a number';

/** The badges of a tool as markup (their texts are fixed; the class names follow them). */
export function badgesHtml(tool) {
  return toolBadges(tool)
    .map((badge) => '<span class="badge tool-badge tool-badge-' + badge.replace(' ', '-') + '">' + escapeHtml(badge) + '</span>')
    .join('');
}

function control(field, id) {
  let input;
  switch (field.kind) {
    case 'select': {
      input = el('select', 'form-select form-select-sm');
      // an empty choice where leaving the field empty is allowed, or where nothing is chosen yet
      if (!field.required || field.default === undefined) {
        const empty = el('option', '', field.required ? 'Choose…' : '(not set)');
        empty.value = '';
        input.appendChild(empty);
      }
      for (const option of field.options) {
        const node = el('option', '', option.label);
        node.value = option.value;
        input.appendChild(node);
      }
      break;
    }
    case 'number':
    case 'integer':
      input = el('input', 'form-control form-control-sm');
      input.type = 'number';
      input.step = String(field.step);
      if (field.minimum !== undefined) input.min = String(field.minimum);
      if (field.maximum !== undefined) input.max = String(field.maximum);
      break;
    case 'checkbox':
      input = el('input', 'form-check-input');
      input.type = 'checkbox';
      break;
    case 'textarea':
    case 'lines':
    case 'json':
      input = el('textarea', 'form-control form-control-sm' + (field.kind === 'json' ? ' font-monospace' : ''));
      input.rows = ROWS[field.kind];
      if (field.kind === 'lines') input.placeholder = 'One value per line';
      else if (field.kind === 'json') input.placeholder = field.jsonType === 'array' ? '[ ]' : field.jsonType === 'object' ? '{ }' : 'JSON';
      input.spellcheck = false;
      break;
    default:
      input = el('input', 'form-control form-control-sm');
      input.type = 'text';
      input.spellcheck = false;
  }
  input.id = id;
  input.name = field.name;
  input.autocomplete = 'off';
  if (field.required) input.setAttribute('aria-required', 'true');
  return input;
}

function labelFor(field, id, className) {
  const label = el('label', className, field.label);
  label.htmlFor = id;
  if (field.required) {
    label.appendChild(document.createTextNode(' '));
    label.appendChild(el('span', 'tool-required', '*')).setAttribute('aria-hidden', 'true');
  }
  return label;
}

function fieldBlock(field, index, idPrefix) {
  const id = idPrefix + '-field-' + index;
  const input = control(field, id);
  const block = el('div', 'tool-field' + (field.kind === 'checkbox' ? ' form-check' : ''));
  if (field.kind === 'checkbox') {
    block.append(input, labelFor(field, id, 'form-check-label'));
  } else {
    block.append(labelFor(field, id, 'form-label'), input);
  }
  const described = [];
  if (field.description !== '') {
    const help = el('div', 'form-text tool-help', field.description);
    help.id = id + '-help';
    described.push(help.id);
    block.appendChild(help);
  }
  const problem = el('div', 'invalid-feedback tool-problem');
  problem.id = id + '-problem';
  problem.hidden = true;
  described.push(problem.id);
  block.appendChild(problem);
  input.setAttribute('aria-describedby', described.join(' '));
  return { block, input, problem };
}

function markProblem(input, problem, text) {
  if (text) {
    input.setAttribute('aria-invalid', 'true');
    input.classList.add('is-invalid');
    problem.textContent = text;
    problem.hidden = false;
  } else {
    input.removeAttribute('aria-invalid');
    input.classList.remove('is-invalid');
    problem.textContent = '';
    problem.hidden = true;
  }
}

/**
 * Shows the form of `tool` in `container`, replacing what it held, with the defaults and then `given`
 * ({browser_id, ...}) filled in. `onRun(args)` gets the arguments of a Run that passed the checks.
 * `idPrefix` begins every id in it, so that a second form on the page (acting on many sessions) has ids of
 * its own. Returns {tool, setBusy(busy), focus()}.
 */
export function renderToolForm(container, tool, { given = {}, onRun, idPrefix = 'tool' }) {
  const fields = toolFields(tool.inputSchema);
  const form = el('form', 'tool-form-body');
  form.noValidate = true;
  form.setAttribute('aria-label', 'Arguments of ' + tool.name);

  const head = el('div', 'tool-form-head');
  const title = el('h6', 'tool-form-title', toolTitle(tool));
  // the Tools tab's first heading, under the page's h1
  title.setAttribute('aria-level', '2');
  head.append(title, el('code', 'tool-form-name', tool.name));
  const badges = el('span', 'tool-badges');
  badges.innerHTML = badgesHtml(tool);
  head.appendChild(badges);
  form.appendChild(head);
  if (typeof tool.description === 'string' && tool.description.trim() !== '') {
    form.appendChild(el('p', 'tool-description', tool.description.trim()));
  }

  const fieldsBox = el('div', 'tool-fields');
  const blocks = fields.map((field, index) => fieldBlock(field, index, idPrefix));
  if (fields.length === 0) fieldsBox.appendChild(el('p', 'text-muted small', 'This tool takes no arguments.'));
  for (const { block } of blocks) fieldsBox.appendChild(block);
  form.appendChild(fieldsBox);

  const jsonBox = el('div', 'tool-json');
  jsonBox.hidden = true;
  const editor = el('textarea', 'form-control form-control-sm font-monospace tool-json-editor');
  editor.id = idPrefix + '-args-editor';
  editor.rows = 10;
  editor.spellcheck = false;
  const editorLabel = el('label', 'form-label', 'Arguments as a JSON object');
  editorLabel.htmlFor = editor.id;
  const editorProblems = el('div', 'invalid-feedback tool-problem');
  editorProblems.id = idPrefix + '-args-problems';
  editorProblems.hidden = true;
  editor.setAttribute('aria-describedby', editorProblems.id);
  jsonBox.append(editorLabel, editor, editorProblems);
  form.appendChild(jsonBox);

  const actions = el('div', 'tool-form-actions');
  const run = el('button', 'btn btn-sm ' + (isDestructive(tool) ? 'btn-danger' : 'btn-primary'));
  run.type = 'submit';
  run.id = idPrefix + '-run';
  run.innerHTML = '<i class="bi bi-play-fill me-1" aria-hidden="true"></i>Run';
  if (isDestructive(tool)) run.title = 'Asks before it runs: this tool may change or destroy data';
  const toggleBox = el('div', 'form-check form-switch mb-0');
  const toggle = el('input', 'form-check-input');
  toggle.type = 'checkbox';
  toggle.id = idPrefix + '-args-json';
  toggle.setAttribute('role', 'switch');
  const toggleLabel = el('label', 'form-check-label', 'Edit as JSON');
  toggleLabel.htmlFor = toggle.id;
  toggleBox.append(toggle, toggleLabel);
  actions.append(run, toggleBox);
  form.appendChild(actions);

  // values into the inputs and back, as tool-schema reads them: a string per field, a boolean per checkbox
  const write = (values) => {
    fields.forEach((field, i) => {
      const { input } = blocks[i];
      if (field.kind === 'checkbox') input.checked = values[field.name] === true;
      else input.value = values[field.name];
    });
  };
  const read = () => {
    const values = {};
    fields.forEach((field, i) => {
      const { input } = blocks[i];
      values[field.name] = field.kind === 'checkbox' ? input.checked : input.value;
    });
    return values;
  };
  // what a number input holds but cannot give as its value (Chrome's value is '' for "1e")
  const unreadable = () => {
    const problems = {};
    fields.forEach((field, i) => {
      if (blocks[i].input.validity && blocks[i].input.validity.badInput) problems[field.name] = NOT_A_NUMBER;
    });
    return problems;
  };
  const showProblems = (problems) => {
    let first = null;
    fields.forEach((field, i) => {
      const text = problems[field.name] || '';
      markProblem(blocks[i].input, blocks[i].problem, text);
      if (text && first === null) first = blocks[i].input;
    });
    return first;
  };
  const showEditorProblems = (problems) => {
    markProblem(editor, editorProblems, problems.join('\n'));
    return problems.length > 0;
  };
  const jsonMode = () => toggle.checked;

  write(fillValues(fields, initialValues(fields), given));

  toggle.addEventListener('change', () => {
    if (toggle.checked) {
      const { text, problems } = formToJson(fields, read());
      const all = { ...problems, ...unreadable() };
      const first = showProblems(all);
      if (first) {
        // the form cannot become JSON while a value does not read: stay, with the reason at the field
        toggle.checked = false;
        first.focus();
        return;
      }
      editor.value = text;
      showEditorProblems([]);
      fieldsBox.hidden = true;
      jsonBox.hidden = false;
      editor.focus();
    } else {
      const { values, problems } = jsonToForm(fields, editor.value);
      if (showEditorProblems(problems)) {
        toggle.checked = true;
        editor.focus();
        return;
      }
      write(values);
      showProblems({});
      jsonBox.hidden = true;
      fieldsBox.hidden = false;
    }
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (run.getAttribute('aria-disabled') === 'true') return;
    if (jsonMode()) {
      const { args, problems } = jsonArguments(fields, editor.value);
      if (showEditorProblems(problems)) {
        editor.focus();
        return;
      }
      onRun(args);
      return;
    }
    const { args, problems } = buildArguments(fields, read());
    const first = showProblems({ ...problems, ...unreadable() });
    if (first) {
      first.focus();
      return;
    }
    onRun(args);
  });
  // a problem goes once its field is changed; the next Run checks again
  form.addEventListener('input', (event) => {
    if (event.target === editor) markProblem(editor, editorProblems, '');
    const at = blocks.findIndex((b) => b.input === event.target);
    if (at >= 0) markProblem(blocks[at].input, blocks[at].problem, '');
  });

  container.replaceChildren(form);
  return {
    tool,
    // busy, not disabled: a disabled button would drop the focus of whoever pressed it
    setBusy(busy) {
      if (busy) run.setAttribute('aria-disabled', 'true');
      else run.removeAttribute('aria-disabled');
    },
    focus() {
      const first = blocks.length ? blocks[0].input : run;
      first.focus();
    },
  };
}
