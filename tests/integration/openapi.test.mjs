// The OpenAPI description: the checked-in www/api/openapi.json passes a real OpenAPI validator
// (swagger-parser from npm: the OpenAPI 3 schema and every $ref), and the running hub serves it,
// byte for byte, at /api/openapi.json without a login. (tests/unit/openapi_test.cpp holds its
// paths and roles to the route table.)
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import SwaggerParser from '@apidevtools/swagger-parser';

import { startServer } from '../support/server.mjs';

const kDocument = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'www', 'api', 'openapi.json');

let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  const problems = (await server?.stop()) ?? [];
  assert.deepEqual(problems, [], `server output:\n${server?.output()}`);
});

test('the description is valid OpenAPI 3 and names a role for every operation', async () => {
  const doc = JSON.parse(await readFile(kDocument, 'utf8'));
  const api = await SwaggerParser.validate(structuredClone(doc));
  assert.match(api.openapi, /^3\./);
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const [method, operation] of Object.entries(item)) {
      assert.ok(['anyone', 'viewer', 'operator', 'administrator'].includes(operation['x-veltrane-role']), `${method} ${path}`);
      assert.ok(operation.responses && Object.keys(operation.responses).length > 0, `${method} ${path}`);
    }
  }
  // A broken reference is caught: the validator is really looking.
  const broken = structuredClone(doc);
  broken.paths['/api/whoami'].get.responses['200'].content['application/json'].schema = { $ref: '#/components/schemas/Nowhere' };
  await assert.rejects(SwaggerParser.validate(broken));
});

test('the hub serves it at /api/openapi.json without a login', async () => {
  const response = await fetch(new URL('api/openapi.json', server.url));
  assert.equal(response.status, 200);
  assert.match(response.headers.get('content-type'), /^application\/json/);
  assert.equal(await response.text(), await readFile(kDocument, 'utf8'));
});
