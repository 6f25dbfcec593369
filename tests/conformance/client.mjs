// The dashboard's MCP client (admin/web/mcp-client.js) as a command for the official MCP conformance
// suite: `node tests/conformance/client.mjs <server-url>`, the scenario named in MCP_CONFORMANCE_SCENARIO.
// It does what the Tools tab does: connect, list the tools, run each with arguments made from its input
// schema, and answer a question of the service by accepting what it proposes (the defaults).
import { createMcpClient } from '../../admin/web/mcp-client.js';

const url = process.argv.at(-1);
const scenario = process.env.MCP_CONFORMANCE_SCENARIO || '';

// An argument for each property the schema names: the default when there is one, else a plain value.
function argumentsFor(schema) {
  const args = {};
  const properties = schema && typeof schema.properties === 'object' && schema.properties ? schema.properties : {};
  for (const [name, property] of Object.entries(properties)) {
    if (property && 'default' in property) args[name] = property.default;
    else if (property && Array.isArray(property.enum)) args[name] = property.enum[0];
    else if (property && (property.type === 'number' || property.type === 'integer')) args[name] = 2;
    else if (property && property.type === 'boolean') args[name] = true;
    else if (property && property.type === 'string') args[name] = 'conformance';
  }
  return args;
}

const client = createMcpClient({
  url,
  version: 'conformance',
  onElicit: async (request) => ({ action: 'accept', content: {} }),
});

let failed = false;
let listener = null;
try {
  const session = await client.connect();
  // as the Tools tab does while it shows, long before a call: the service may ask on its notification
  // stream. Its state settles first (open, or not offered), as it would in the tab.
  await new Promise((resolve) => {
    const settle = setTimeout(resolve, 5000);
    listener = client.listen({
      onState: (state) => {
        if (state !== 'opening') {
          clearTimeout(settle);
          resolve();
        }
      },
    });
  });
  console.log(`connected: ${session.era} era, MCP ${session.protocolVersion}, ${session.serverInfo.name ?? 'unnamed'}`);
  if (scenario !== 'initialize') {
    const tools = await client.listTools();
    console.log(`${tools.length} tools`);
    for (const tool of tools) {
      const outcome = await client.callTool(tool.name, argumentsFor(tool.inputSchema)).done;
      const text = outcome.error ? outcome.error.message : JSON.stringify(outcome.result).slice(0, 200);
      console.log(`${tool.name}: ${outcome.ok ? 'OK' : 'Error'} ${text}`);
      if (outcome.error) failed = true;
    }
  }
} catch (err) {
  console.error(`failed: ${err.kind ?? ''} ${err.message}`);
  failed = true;
} finally {
  listener?.stop();
  await client.close();
}
process.exit(failed ? 1 : 0);
