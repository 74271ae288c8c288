// The real RTMP chain for the browser tests: Debian's nginx with its RTMP module, posting its
// stream callbacks to the hub, and short, bounded ffmpeg runs that publish a test pattern or play
// a stream. Every process is killed on stop().
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { accepts, onFreePorts, PortTaken, waitUntil } from '../support/server.mjs';

const kRtmpModule = '/usr/lib/nginx/modules/ngx_rtmp_module.so';

function readLog(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
}

function run(args, cwd) {
  const child = spawn(args[0], args.slice(1), { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  child.stderr.on('data', (chunk) => (output += chunk));
  const exit = new Promise((done) => child.once('exit', (code, signal) => done(code ?? signal)));
  return { child, exit, output: () => output };
}

// hubUrl: the hub's base URL ("http://127.0.0.1:<port>/").
// A port picked free that another process took before nginx bound it: new ones, a few times.
export async function startMediaServer(hubUrl) {
  return onFreePorts(1, ([port]) => startMediaServerOn(hubUrl, port));
}

async function startMediaServerOn(hubUrl, port) {
  const dir = await mkdtemp(join(tmpdir(), 'veltrane-rtmp-'));
  const hooks = new URL('api/rtmp/', hubUrl).href;
  await writeFile(join(dir, 'nginx.conf'), `daemon off;
master_process off;
worker_processes 1;
load_module ${kRtmpModule};
error_log ${dir}/error.log info;
pid ${dir}/nginx.pid;
events { worker_connections 64; }
rtmp {
  server {
    listen 127.0.0.1:${port};
    application live {
      live on;
      on_publish ${hooks}notice;
      on_play ${hooks}play;
      on_play_done ${hooks}done;
      on_publish_done ${hooks}stop;
    }
  }
}
`);
  const nginx = run(['/usr/sbin/nginx', '-p', dir, '-e', `${dir}/error.log`, '-c', `${dir}/nginx.conf`], dir);
  let ended = false;
  nginx.exit.then(() => (ended = true));
  try {
    await waitUntil(() => {
      if (ended) {
        const why = nginx.output() + readLog(join(dir, 'error.log'));
        throw why.includes('Address already in use') ? new PortTaken(why) : new Error(`nginx ended: ${why}`);
      }
      return accepts(port);
    }, 30_000, `nginx on port ${port}`);
  } catch (error) {
    nginx.child.kill('SIGKILL');
    await nginx.exit;
    await rm(dir, { recursive: true, force: true });
    throw error;
  }
  const clients = [];
  const url = (name) => `rtmp://127.0.0.1:${port}/live/${name}`;
  return {
    port,
    url,
    // A test pattern for `seconds` of real time.
    publish(name, seconds) {
      const p = run(['/usr/bin/ffmpeg', '-nostdin', '-hide_banner', '-loglevel', 'error', '-re',
        '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25', '-t', String(seconds), '-c:v', 'libx264',
        '-preset', 'ultrafast', '-tune', 'zerolatency', '-g', '25', '-f', 'flv', url(name)], dir);
      clients.push(p);
      return p;
    },
    // Plays `seconds` of the stream, in real time, and discards it.
    play(name, seconds) {
      const p = run(['/usr/bin/ffmpeg', '-nostdin', '-hide_banner', '-loglevel', 'error', '-re',
        '-rw_timeout', '10000000', '-i', url(name), '-t', String(seconds), '-f', 'null', '-'], dir);
      clients.push(p);
      return p;
    },
    async stop() {
      for (const p of clients) p.child.kill('SIGKILL');
      nginx.child.kill('SIGTERM');
      await Promise.all([nginx.exit, ...clients.map((p) => p.exit)]);
      await rm(dir, { recursive: true, force: true });
    },
    output: () => nginx.output(),
  };
}
