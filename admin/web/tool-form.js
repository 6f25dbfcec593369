// The form of one tool in the Tools tab: its description, one field per property of its inputSchema, the
// problems at each field, "Edit as JSON" and the Run button. Owns the content of #tool-form while that
// tool is shown; what Run does (confirming, calling, showing the result) is the caller's. Everything in a
// tool is the server's text: it goes into the document as text and attribute values, never as markup.
import { el, identifierElement, nextTask, serviceText } from './dom.js';
import { own, put } from './json-bounds.js';
import { escapeHtml } from './text.js';
import { iconElement } from './tool-icons.js';
import { toolTaskSupport } from './mcp-client.js';
import {
  buildArguments, fillValues, formToJson, initialValues, isDestructive, jsonArguments, jsonToForm, schemaTooDeep,
  toolBadges, toolFields, toolTitle,
} from './tool-schema.js';

export const TOO_DEEP_TEXT = "This tool's input schema is too deep to show as a form; edit the arguments as JSON";

const ROWS = { textarea: 4, lines: 3, json: 4 };
const NOT_A_NUMBER = 'Enter a number';

/** The badges of a tool as markup (their texts are fixed; the class names follow them). */
export function badgesHtml(tool) {
  return toolBadges(tool)
    .map((badge) => '<span class="badge tool-badge tool-badge-' + badge.replace(' ', '-') + '">' + escapeHtml(badge) + '</span>')
    .join('');
}

// A select of more values than this is a text field with a list of suggestions, filled a piece per task:
// 50,000 options made at once hold the page for most of a second.
const LONG_CHOICE = 1000;
const CHOICES_PER_TASK = 2000;

async function fillChoices(list, options) {
  for (let i = 0; i < options.length; i += CHOICES_PER_TASK) {
    if (i > 0) await nextTask();
    if (i > 0 && !list.isConnected) return;
    const piece = document.createDocumentFragment();
    for (const option of options.slice(i, i + CHOICES_PER_TASK)) {
      const node = document.createElement('option');
      node.value = option.value;
      if (option.label !== option.value) node.label = option.label;
      piece.appendChild(node);
    }
    list.appendChild(piece);
  }
}

// Input types for string formats, where the field asks for them (the service's questions do).
const FORMAT_TYPES = { email: 'email', uri: 'url', url: 'url', date: 'date' };

function control(field, id, { formats = false } = {}) {
  let input;
  switch (field.kind) {
    case 'multi': {
      input = el('div', 'tool-multi');
      input.setAttribute('role', 'group');
      field.options.forEach((option, i) => {
        const box = el('div', 'form-check');
        const check = el('input', 'form-check-input');
        check.type = 'checkbox';
        check.id = id + '-' + i;
        check.value = option.value;
        const label = serviceText('label', 'form-check-label', option.label);
        label.htmlFor = check.id;
        box.append(check, label);
        input.appendChild(box);
      });
      input.id = id;
      input.name = field.name;
      if (field.required) input.setAttribute('aria-required', 'true');
      return input;
    }
    case 'select': {
      if (field.options.length > LONG_CHOICE) {
        // thousands of values are no select: a text field that offers them as it is typed in
        input = el('input', 'form-control form-control-sm tool-long-choice');
        input.type = 'text';
        input.spellcheck = false;
        input.placeholder = 'One of ' + field.options.length.toLocaleString('en-US') + ' values';
        input.dir = 'auto';
        const list = el('datalist');
        list.id = id + '-choices';
        input.setAttribute('list', list.id);
        fillChoices(list, field.options);
        input.choices = list;
        break;
      }
      input = el('select', 'form-select form-select-sm');
      input.dir = 'auto';
      // an empty choice where leaving the field empty is allowed, or where nothing is chosen yet
      if (!field.required || field.default === undefined) {
        const empty = el('option', '', field.required ? 'Choose…' : '(not set)');
        empty.value = '';
        input.appendChild(empty);
      }
      const options = document.createDocumentFragment();
      for (const option of field.options) {
        const node = el('option', '', option.label);
        node.value = option.value;
        options.appendChild(node);
      }
      input.appendChild(options);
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
      input.type = formats && typeof field.schema.format === 'string' ? FORMAT_TYPES[field.schema.format] || 'text' : 'text';
      input.spellcheck = false;
      if (typeof field.schema.minLength === 'number') input.minLength = field.schema.minLength;
      if (typeof field.schema.maxLength === 'number') input.maxLength = field.schema.maxLength;
  }
  input.id = id;
  input.name = field.name;
  input.autocomplete = 'off';
  if (field.required) input.setAttribute('aria-required', 'true');
  return input;
}

function labelFor(field, id, className) {
  const label = serviceText('label', className, field.label);
  label.htmlFor = id;
  if (field.required) {
    label.appendChild(document.createTextNode(' '));
    label.appendChild(el('span', 'tool-required', '*')).setAttribute('aria-hidden', 'true');
  }
  return label;
}

function fieldBlock(field, index, { idPrefix = 'tool', formats = false } = {}) {
  const id = idPrefix + '-field-' + index;
  const input = control(field, id, { formats });
  const block = el('div', 'tool-field' + (field.kind === 'checkbox' ? ' form-check' : ''));
  if (field.kind === 'checkbox') {
    block.append(input, labelFor(field, id, 'form-check-label'));
  } else {
    const label = labelFor(field, id, 'form-label');
    if (field.kind === 'multi') {
      label.removeAttribute('for');
      label.id = id + '-label';
      input.setAttribute('aria-labelledby', label.id);
    }
    block.append(label, input);
  }
  if (input.choices) block.appendChild(input.choices);
  const described = [];
  if (field.description !== '') {
    const help = serviceText('div', 'form-text tool-help', field.description);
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
 * The inputs of a list of fields (tool-schema's toolFields) and the way to and from their raw values:
 * {box, inputs, write(values), read(), unreadable(), showProblems(problems) → first input with one,
 * focus()}. Shared by the tool form and the service's questions. Options: idPrefix, formats (string
 * formats as input types).
 */
export function createFields(fields, options = {}) {
  const box = el('div', 'tool-fields');
  const blocks = fields.map((field, i) => fieldBlock(field, i, options));
  for (const { block } of blocks) box.appendChild(block);
  const checks = (input) => [...input.querySelectorAll('input[type="checkbox"]')];
  const write = (values) => {
    fields.forEach((field, i) => {
      const { input } = blocks[i];
      const value = own(values, field.name);
      if (field.kind === 'checkbox') input.checked = value === true;
      else if (field.kind === 'multi') for (const check of checks(input)) check.checked = Array.isArray(value) && value.includes(check.value);
      else input.value = value;
    });
  };
  const read = () => {
    const values = {};
    fields.forEach((field, i) => {
      const { input } = blocks[i];
      let value;
      if (field.kind === 'checkbox') value = input.checked;
      else if (field.kind === 'multi') value = checks(input).filter((c) => c.checked).map((c) => c.value);
      else value = input.value;
      put(values, field.name, value);
    });
    return values;
  };
  // what a number input holds but cannot give as its value (Chrome's value is '' for "1e")
  const unreadable = () => {
    const problems = {};
    fields.forEach((field, i) => {
      if (blocks[i].input.validity && blocks[i].input.validity.badInput) put(problems, field.name, NOT_A_NUMBER);
    });
    return problems;
  };
  const showProblems = (problems) => {
    let first = null;
    fields.forEach((field, i) => {
      const text = own(problems, field.name) || '';
      markProblem(blocks[i].input, blocks[i].problem, text);
      if (text && first === null) first = field.kind === 'multi' ? checks(blocks[i].input)[0] || blocks[i].input : blocks[i].input;
    });
    return first;
  };
  // a problem goes once its field is changed; the next check looks again
  box.addEventListener('input', (event) => {
    const at = blocks.findIndex((b) => b.input === event.target || b.input.contains(event.target));
    if (at >= 0) markProblem(blocks[at].input, blocks[at].problem, '');
  });
  const focus = () => {
    if (blocks.length === 0) return false;
    const first = fields[0].kind === 'multi' ? checks(blocks[0].input)[0] : blocks[0].input;
    (first || blocks[0].input).focus();
    return true;
  };
  return { box, inputs: blocks.map((b) => b.input), write, read, unreadable, showProblems, focus };
}

/**
 * Shows the form of `tool` in `container`, replacing what it held, with the defaults and then `given`
 * ({browser_id, ...}) filled in; `keep` (an earlier form's keep()) puts back what was entered in the
 * fields that are still there. `onRun(args, {task})` gets the arguments of a Run that passed the checks
 * and whether to run it as a task (`serverDecidesTasks`: the era where the server alone decides, no
 * choice shown). `idPrefix` begins every id in it, so that a second form on the page (acting on many
 * sessions) has ids of its own. Returns {tool, setBusy(busy), focus(), keep()}.
 */
export function renderToolForm(container, tool, { given = {}, keep = null, serverDecidesTasks = false, onRun, idPrefix = 'tool' }) {
  // a schema too deep to walk is no form: its arguments go as JSON, and no other tool is the worse for it
  const tooDeep = schemaTooDeep(tool.inputSchema);
  const fields = tooDeep ? [] : toolFields(tool.inputSchema);
  // in the per-request era the page always accepts a task and the server decides: nothing to choose
  const taskSupport = serverDecidesTasks ? 'forbidden' : toolTaskSupport(tool);
  const form = el('form', 'tool-form-body');
  form.noValidate = true;
  form.setAttribute('aria-label', 'Arguments of ' + tool.name);

  const head = el('div', 'tool-form-head');
  const icon = iconElement(tool.icons, 'tool-form-icon');
  if (icon) head.appendChild(icon);
  const title = serviceText('h6', 'tool-form-title', toolTitle(tool));
  // the Tools tab's first heading, under the page's h1
  title.setAttribute('aria-level', '2');
  head.append(title, identifierElement('code', 'tool-form-name', tool.name));
  const badges = el('span', 'tool-badges');
  badges.innerHTML = badgesHtml(tool);
  head.appendChild(badges);
  form.appendChild(head);
  if (typeof tool.description === 'string' && tool.description.trim() !== '') {
    form.appendChild(serviceText('p', 'tool-description', tool.description.trim()));
  }
  if (tooDeep) {
    const note = el('div', 'alert alert-warning py-1 px-2 small tool-too-deep', TOO_DEEP_TEXT);
    note.setAttribute('role', 'note');
    form.appendChild(note);
  }

  const set = createFields(fields, { idPrefix });
  const fieldsBox = set.box;
  if (fields.length === 0 && !tooDeep) fieldsBox.appendChild(el('p', 'text-muted small', 'This tool takes no arguments.'));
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
  // a task outlives the call's stream (and the page); a tool that requires one is always run so
  let asTask = null;
  if (taskSupport === 'optional' || taskSupport === 'required') {
    const taskBox = el('div', 'form-check mb-0 tool-task-choice');
    asTask = el('input', 'form-check-input');
    asTask.type = 'checkbox';
    asTask.id = idPrefix + '-as-task';
    asTask.checked = taskSupport === 'required';
    asTask.disabled = taskSupport === 'required';
    const taskLabel = el('label', 'form-check-label', taskSupport === 'required' ? 'Runs as a task' : 'Run as task');
    taskLabel.htmlFor = asTask.id;
    if (taskSupport === 'required') taskBox.title = 'This tool is always run as a task';
    taskBox.append(asTask, taskLabel);
    actions.appendChild(taskBox);
  }
  form.appendChild(actions);

  const { write, read, unreadable, showProblems } = set;
  const showEditorProblems = (problems) => {
    markProblem(editor, editorProblems, problems.join('\n'));
    return problems.length > 0;
  };
  const jsonMode = () => toggle.checked;
  const runOptions = () => ({ task: asTask !== null && asTask.checked });

  let values = fillValues(fields, initialValues(fields), given);
  if (keep && keep.values) {
    // what was entered stays where its field is still there and can still hold it
    for (const field of fields) {
      const old = keep.fields.find((f) => f.name === field.name);
      if (old && old.kind === field.kind && own(keep.values, field.name) !== undefined) put(values, field.name, own(keep.values, field.name));
    }
  }
  write(values);
  if (asTask && keep && keep.asTask !== undefined && taskSupport === 'optional') asTask.checked = keep.asTask;
  if (tooDeep) {
    toggle.checked = true;
    toggle.disabled = true;
    editor.value = JSON.stringify(given || {}, null, 2);
    fieldsBox.hidden = true;
    jsonBox.hidden = false;
  } else if (keep && keep.json !== null) {
    toggle.checked = true;
    editor.value = keep.json;
    fieldsBox.hidden = true;
    jsonBox.hidden = false;
  }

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
      const back = jsonToForm(fields, editor.value);
      if (showEditorProblems(back.problems)) {
        toggle.checked = true;
        editor.focus();
        return;
      }
      write(back.values);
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
      onRun(args, runOptions());
      return;
    }
    const { args, problems } = buildArguments(fields, read());
    const first = showProblems({ ...problems, ...unreadable() });
    if (first) {
      first.focus();
      return;
    }
    onRun(args, runOptions());
  });
  editor.addEventListener('input', () => markProblem(editor, editorProblems, ''));

  container.replaceChildren(form);
  return {
    tool,
    // busy, not disabled: a disabled button would drop the focus of whoever pressed it
    setBusy(busy) {
      if (busy) run.setAttribute('aria-disabled', 'true');
      else run.removeAttribute('aria-disabled');
    },
    focus() {
      if (!set.focus()) run.focus();
    },
    /** What was entered, for a form of the same tool made anew (a changed listing). */
    keep() {
      return { fields, values: read(), json: jsonMode() && !tooDeep ? editor.value : null, asTask: asTask ? asTask.checked : undefined };
    },
  };
}
