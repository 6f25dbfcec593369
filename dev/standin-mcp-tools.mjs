// The stand-in's tools that exercise what the two protocol eras add: tasks, questions to the operator,
// log lines, a list that changes, structured output with a schema. Each tool's `run(args, io)` is written
// once; each era's server gives it an `io`:
//   io.signal                   aborted when the call is cancelled
//   io.progress(step, total, message)
//   io.status(message)          a task's status message (a no-op outside tasks)
//   io.log(level, text)         a log line about this call
//   io.ask(key, params)         the operator's answer to an elicitation/create (form or url mode)
// Listed only with the stand-in's `newTools` setting (VORN_STANDIN_MCP_NEW_TOOLS=1 for make run), so that
// the console's long-standing tests see the tool list they always did.

const text = (value) => ({ type: 'text', text: value });

// What the operator chose, and why the page declined when it says so (the console's _meta key)
function chose(answer) {
  const why = answer && answer._meta && answer._meta['vorn.admin/reason'];
  return 'The operator chose ' + answer.action + (typeof why === 'string' ? ' (' + why + ')' : '');
}

/** Thrown by a tool's run: the call is answered with this JSON-RPC error, in either era. */
export class RpcRefusal extends Error {
  constructor(code, message, data) {
    super(message);
    this.code = code;
    this.data = data;
  }
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener('abort', done);
  });
}

async function slowSteps(args, io) {
  const steps = Number.isInteger(args.steps) && args.steps > 0 ? Math.min(args.steps, 1000) : 5;
  const stepMs = Number.isInteger(args.step_ms) && args.step_ms >= 0 ? args.step_ms : 400;
  for (let step = 1; step <= steps; step += 1) {
    await sleep(stepMs, io.signal);
    if (io.signal.aborted) return { isError: true, content: [text('cancelled')] };
    await io.progress(step, steps, `step ${step} of ${steps}`);
    await io.status(`step ${step} of ${steps}`);
  }
  if (args.fail === true) return { isError: true, content: [text(`Failed after ${steps} steps, as asked`)] };
  return { content: [text(`Finished ${steps} steps`)] };
}

const SLOW_SCHEMA = {
  type: 'object',
  properties: {
    steps: { type: 'integer', minimum: 1, default: 5, description: 'How many steps.' },
    step_ms: { type: 'integer', minimum: 0, default: 400, description: 'Milliseconds per step.' },
    fail: { type: 'boolean', default: false, description: 'End as a failure.' },
  },
};

export const ASK_FORM_SCHEMA = {
  type: 'object',
  properties: {
    profile: { type: 'string', title: 'Profile', description: 'The browser profile to use.', default: 'default' },
    email: { type: 'string', format: 'email', title: 'Contact e-mail' },
    retries: { type: 'integer', minimum: 0, maximum: 10, default: 2, title: 'Retries' },
    ratio: { type: 'number', minimum: 0, maximum: 1, default: 0.5, title: 'Ratio' },
    headless: { type: 'boolean', default: true, title: 'Headless' },
    mode: {
      type: 'string', title: 'Mode', default: 'fast',
      oneOf: [{ const: 'fast', title: 'Fast' }, { const: 'careful', title: 'Careful' }],
    },
    features: {
      type: 'array', title: 'Features', default: ['cookies'],
      items: { anyOf: [{ const: 'cookies', title: 'Cookies' }, { const: 'images', title: 'Images' }, { const: 'js', title: 'JavaScript' }] },
    },
  },
  required: ['profile'],
};

export const OUTPUT_SCHEMA = {
  type: 'object',
  properties: { pages: { type: 'integer' }, title: { type: 'string' } },
  required: ['pages', 'title'],
  additionalProperties: false,
};

export function newTools(settings) {
  const tools = [
    {
      name: 'task_required',
      title: 'Long job (task only)',
      description: 'A slow job that must run as a task; reports progress and a status message.',
      inputSchema: SLOW_SCHEMA,
      execution: { taskSupport: 'required' },
      annotations: { readOnlyHint: true },
      run: slowSteps,
    },
    {
      name: 'task_optional',
      title: 'Long job (task optional)',
      description: 'A slow job that may run as a task or as a plain call.',
      inputSchema: SLOW_SCHEMA,
      execution: { taskSupport: 'optional' },
      annotations: { readOnlyHint: true },
      run: slowSteps,
    },
    {
      name: 'ask_form',
      title: 'Ask the operator (form)',
      description: 'Asks the operator for settings in a form, then echoes the answer.',
      inputSchema: { type: 'object', properties: {} },
      annotations: { readOnlyHint: true },
      async run(args, io) {
        const answer = await io.ask('settings', {
          mode: 'form', message: 'Which settings should the browser use?', requestedSchema: ASK_FORM_SCHEMA,
        });
        if (answer.action !== 'accept') return { content: [text(chose(answer))] };
        return { content: [text('Accepted ' + JSON.stringify(answer.content))], structuredContent: { answer: answer.content } };
      },
    },
    {
      name: 'ask_url',
      title: 'Ask the operator (URL)',
      description: 'Asks the operator to visit a page, then says what they chose.',
      inputSchema: { type: 'object', properties: { url: { type: 'string', format: 'uri', default: 'https://example.com/consent?state=42' } } },
      annotations: { readOnlyHint: true },
      async run(args, io) {
        const url = typeof args.url === 'string' && args.url ? args.url : 'https://example.com/consent?state=42';
        const answer = await io.ask('consent', { mode: 'url', message: 'Grant the browser access to your account.', url, elicitationId: 'consent-1' });
        return { content: [text(chose(answer))] };
      },
    },
    {
      name: 'emit_logs',
      title: 'Emit log lines',
      description: 'Writes log lines about the call while it runs.',
      inputSchema: {
        type: 'object',
        properties: {
          count: { type: 'integer', minimum: 1, default: 3 },
          // the per-request era mirrors this one into an Mcp-Param-Channel header
          channel: { type: 'string', default: 'main', 'x-mcp-header': 'Channel', description: 'Where the lines go.' },
        },
      },
      annotations: { readOnlyHint: true },
      async run(args, io) {
        const count = Number.isInteger(args.count) && args.count > 0 ? Math.min(args.count, 1000) : 3;
        const levels = ['info', 'warning', 'error', 'debug'];
        for (let i = 1; i <= count; i += 1) await io.log(levels[(i - 1) % levels.length], `log line ${i} of ${count}`);
        return { content: [text(`Wrote ${count} log lines` + (args.channel ? ` to ${args.channel}` : ''))] };
      },
    },
    {
      name: 'structured_report',
      title: 'Structured report',
      description: 'Answers with structured content described by its output schema.',
      inputSchema: { type: 'object', properties: {} },
      outputSchema: OUTPUT_SCHEMA,
      annotations: { readOnlyHint: true },
      run() {
        const report = settings.brokenOutputSchema ? { pages: 'three', extra: true } : { pages: 3, title: 'Report' };
        return { content: [text(JSON.stringify(report))], structuredContent: report };
      },
    },
  ];
  if (settings.badHeaderTool) {
    tools.push({
      name: 'bad_header_tool',
      description: 'Its header annotation sits on a number: a per-request-era client leaves it out.',
      inputSchema: { type: 'object', properties: { ratio: { type: 'number', 'x-mcp-header': 'Ratio' } } },
      run: () => ({ content: [text('should not run')] }),
    });
  }
  if (settings.consentTool) {
    tools.push({
      name: 'needs_consent',
      title: 'Needs consent',
      description: 'Refuses to run until the operator has granted access on a page of the service (URLElicitationRequired).',
      inputSchema: { type: 'object', properties: {} },
      annotations: { readOnlyHint: true },
      run() {
        if (settings.consentGiven) return { content: [text('Consent given: the browser goes on')] };
        // the grant happens on that page, outside the protocol: the stand-in's consentGiven plays it
        throw new RpcRefusal(-32042, 'This call needs your consent first', {
          elicitations: [{ mode: 'url', message: 'Grant the browser access to your account.', url: 'https://example.com/consent?state=77', elicitationId: 'consent-77' }],
        });
      },
    });
  }
  if (settings.listVariant % 2 === 1) {
    tools.push({
      name: 'ephemeral_tool',
      title: 'Ephemeral tool',
      description: 'Listed every other time the list changes.',
      inputSchema: { type: 'object', properties: { note: { type: 'string' } } },
      annotations: { readOnlyHint: true },
      run: (args) => ({ content: [text('ephemeral ran with ' + JSON.stringify(args))] }),
    });
  }
  return tools;
}
