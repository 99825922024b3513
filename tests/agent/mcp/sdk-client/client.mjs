// Drives the loopback MCP endpoint with the official TypeScript SDK client over Streamable
// HTTP, as an agent would: node client.mjs <endpoint url>, the bearer token in
// SORVANDEL_MCP_TOKEN (never on the command line). Prints one JSON object of what it saw.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';

const url = new URL(process.argv[2]);
const token = process.env.SORVANDEL_MCP_TOKEN ?? '';

function connectWith(bearer) {
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${bearer}` } },
  });
  const client = new Client({ name: 'sorvandel-endpoint-test', version: '1.0.0' });
  // The endpoint offers no event stream (GET /mcp is 404); the SDK reports that here only.
  client.onerror = () => {};
  return { client, transport };
}

const out = { requestedProtocolVersion: LATEST_PROTOCOL_VERSION };
const { client, transport } = connectWith(token);
await client.connect(transport);
out.negotiatedProtocolVersion = transport.protocolVersion;
out.serverInfo = client.getServerVersion();
out.capabilities = client.getServerCapabilities();

const listed = await client.listTools();
out.toolNames = listed.tools.map((tool) => tool.name);
out.searchTextSchema = listed.tools.find((tool) => tool.name === 'sorvandel.search_text')?.inputSchema ?? null;

const bare = await client.callTool({ name: 'get_summary', arguments: {} });
const prefixed = await client.callTool({ name: 'sorvandel.get_summary', arguments: {} });
out.bareSummary = { isError: bare.isError, text: bare.content[0].text };
out.prefixedSummary = { isError: prefixed.isError, text: prefixed.content[0].text };
await client.close();

const wrong = connectWith(token.slice(0, -1) + (token.endsWith('0') ? '1' : '0'));
try {
  await wrong.client.connect(wrong.transport);
  out.wrongToken = 'connected';
} catch (error) {
  out.wrongToken = error?.code ?? String(error);
}
process.stdout.write(JSON.stringify(out));
