// The node tests' environment: free loopback ports, waits, and the real executable for the
// browser and node tests: console mode on free loopback ports (new ones when a picked port was
// taken before it bound it) in a temporary folder that holds a copy of the runtime www/, so
// every run begins with a new data.db. Stopped the way an operator stops it: a line on its
// standard input. stop() tells whether it ended cleanly and without a sanitizer report, for the
// test file to check. Runs in the test's node process, on its event loop.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { cp, mkdtemp, rm } from 'node:fs/promises';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const kMakeTestCerts = join(dirname(fileURLToPath(import.meta.url)), 'make-test-certs');

const kSanitizerReports = [
  'ERROR: AddressSanitizer', 'ERROR: LeakSanitizer', 'WARNING: ThreadSanitizer', 'runtime error:',
];

// count distinct TCP ports on 127.0.0.1 that were free a moment ago (held together while picked).
export async function freePorts(count) {
  const probes = [];
  try {
    for (let i = 0; i < count; ++i) {
      const probe = createServer();
      probes.push(probe);
      await new Promise((resolve, reject) => {
        probe.once('error', reject);
        probe.listen(0, '127.0.0.1', resolve);
      });
    }
    return probes.map((probe) => probe.address().port);
  } finally {
    await Promise.all(probes.map((probe) => new Promise((done) => probe.close(() => done()))));
  }
}

// Thrown by a start whose picked port another process took before the program bound it.
export class PortTaken extends Error {}

// start(ports) with count new free ports, again on new ones while it throws PortTaken (at most
// five times): another process may take a picked port before the program binds it.
export async function onFreePorts(count, start) {
  for (let attempt = 1; ; ++attempt) {
    try {
      return await start(await freePorts(count));
    } catch (error) {
      if (!(error instanceof PortTaken) || attempt >= 5) throw error;
    }
  }
}

export function accepts(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export async function waitUntil(condition, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await condition()) return;
    await sleep(50);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

// adminPassword: the first administrator's password (its digest is the start-up setting); by
// default the build's, "admin", which must be changed at the first sign-in. settings: further
// VELTRANE_* variables, for example { VELTRANE_STREAM_ADMISSION: 'on' }. args: further command
// line options (e.g. ['-u', user, password]); withBroker: resolve only once the MQTT broker runs
// too (it starts after the web server); tls: also an HTTPS listener, with a test CA and a server
// certificate for 127.0.0.1 made in the temporary folder (tests/support/make-test-certs): the
// server then has httpsPort, httpsUrl and certFile(name) for ca.pem, wrong-ca.pem and the rest.
export async function startServer(options = {}) {
  return onFreePorts(options.tls ? 3 : 2, (ports) => startOnPorts(options, ports));
}

// The lines of a start that found its HTTP or MQTT port taken.
const kPortTakenLines = ['Failed to create listener', 'Failed to create HTTPS listener', 'MQTT mg_bind('];

async function startOnPorts({ adminPassword, settings = {}, args = [], withBroker = false, tls = false }, ports) {
  if (!process.env.VELTRANE_EXECUTABLE || !process.env.VELTRANE_WWW_DIR) {
    throw new Error('VELTRANE_EXECUTABLE and VELTRANE_WWW_DIR must be set');
  }
  const executable = resolve(process.env.VELTRANE_EXECUTABLE);
  const www = resolve(process.env.VELTRANE_WWW_DIR);

  const dir = await mkdtemp(join(tmpdir(), 'veltrane-browser-'));
  await cp(www, join(dir, 'www'), { recursive: true });
  const [httpPort, mqttPort, httpsPort = 0] = ports;
  const certs = join(dir, 'certs');
  const tlsSettings = {};
  if (tls) {
    await promisify(execFile)(kMakeTestCerts, [certs]);
    Object.assign(tlsSettings, {
      VELTRANE_HTTPS_PORT: String(httpsPort),
      VELTRANE_TLS_CERT_FILE: join(certs, 'server.pem'),
      VELTRANE_TLS_KEY_FILE: join(certs, 'server.key'),
    });
  }
  const env = { ...process.env, ...settings, ...tlsSettings };
  delete env.VELTRANE_FIRST_ADMIN_DIGEST; // the administrator's password is "admin"
  if (adminPassword) {
    env.VELTRANE_FIRST_ADMIN_DIGEST = createHash('md5').update(adminPassword).digest('hex');
  }
  const child = spawn(executable, ['-d', '-h', String(httpPort), '-m', String(mqttPort), ...args], {
    cwd: dir,
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let output = '';
  let exited = false;
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const exit = new Promise((done) => {
    child.once('exit', (code, signal) => {
      exited = true;
      done(code ?? signal);
    });
    child.once('error', (error) => {
      exited = true;
      output += `cannot run ${executable}: ${error.message}\n`;
      done(error);
    });
  });

  const server = {
    url: `http://127.0.0.1:${httpPort}/`,
    httpPort,
    mqttPort,
    httpsPort,
    httpsUrl: tls ? `https://127.0.0.1:${httpsPort}/` : undefined,
    certFile: (name) => join(certs, name),
    output: () => output,
    // Sends the process a signal: 'SIGSTOP' makes a hub that hangs (its ports still accept),
    // 'SIGCONT' lets it go on.
    signal: (name) => child.kill(name),
    // A play event posted as a media server posts it; the reply must be 200.
    async postPlay(name) {
      const response = await fetch(`${server.url}api/rtmp/play`, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: `call=play&tcurl=rtmp://127.0.0.1/live&name=${name}&clientid=7`,
      });
      assert.equal(response.status, 200);
    },
    // The administrator's session cookie ("tkz=…"), from a login over plain HTTP.
    async adminCookie() {
      const pwd = createHash('md5').update(adminPassword).digest('hex');
      const response = await fetch(`${server.url}api/login`, {
        method: 'POST',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: `user=admin&pwd=${pwd}`,
      });
      assert.equal(response.status, 200);
      const cookie = response.headers.get('set-cookie');
      assert.match(cookie, /tkz=[0-9a-f]+/);
      return cookie.match(/tkz=[0-9a-f]+/)[0];
    },
    // Resolves to a list of problems: empty when the server ended cleanly.
    async stop() {
      const problems = [];
      if (!exited) {
        child.stdin.end('\n');
        // The timer is cancelled once the server has ended, so it cannot hold node open.
        const timer = new AbortController();
        const status = await Promise.race([
          exit, sleep(30_000, 'timeout', { signal: timer.signal }).catch(() => 'cancelled')]);
        timer.abort();
        if (status === 'timeout') {
          child.kill('SIGKILL');
          problems.push('the server did not stop within 30 s of the console line');
        } else if (status !== 0) {
          problems.push(`the server ended with ${status}`);
        }
      } else {
        problems.push('the server ended before it was stopped');
      }
      if (kSanitizerReports.some((report) => output.includes(report))) {
        problems.push('the server printed a sanitizer report');
      }
      await rm(dir, { recursive: true, force: true });
      return problems;
    },
  };
  try {
    await waitUntil(() => {
      if (kPortTakenLines.some((line) => output.includes(line))) throw new PortTaken(output);
      if (exited) throw new Error(`the server ended during start-up:\n${output}`);
      return output.includes('MQTT broker started on') ||
        (!withBroker && output.includes('Starting web server on port'));
    }, 30_000, 'the server to start');
    await waitUntil(() => accepts(httpPort), 10_000, `the HTTP port ${httpPort}`);
    if (tls) await waitUntil(() => accepts(httpsPort), 10_000, `the HTTPS port ${httpsPort}`);
  } catch (error) {
    await server.stop();
    throw error;
  }
  return server;
}
