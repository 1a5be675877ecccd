// The run's calls survive a connection the program closed while the run's loop was held.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { test } from 'node:test';
import { askProgram } from './bridge.mjs';

// A bridge in a process of its own (a held loop must not hold it too) that answers every call
// with the number of its connection and, as the program does, closes a connection left idle
// (here after 100 ms rather than a minute), with no Keep-Alive hint.
const BRIDGE = `
const net = require('node:net');
let connections = 0;
const server = net.createServer((socket) => {
  const n = ++connections;
  let idle = null;
  let pending = '';
  socket.on('data', (chunk) => {
    pending += chunk.toString('latin1');
    for (;;) {
      const end = pending.indexOf('\\r\\n\\r\\n');
      if (end < 0) return;
      const length = Number(/content-length:\\s*(\\d+)/i.exec(pending.slice(0, end))?.[1] ?? 0);
      if (pending.length < end + 4 + length) return;
      pending = pending.slice(end + 4 + length);
      const body = JSON.stringify({ connection: n });
      socket.write('HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: ' + body.length + '\\r\\n\\r\\n' + body);
      clearTimeout(idle);
      idle = setTimeout(() => socket.end(() => socket.destroy()), 100);
    }
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
`;

// What the run's synchronous checks do to its loop.
const holdLoop = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

test('a call after the loop was held past the bridge closing the idle connection is answered', async () => {
  const bridge = spawn(process.execPath, ['-e', BRIDGE], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const [port] = await once(bridge.stdout, 'data');
    const origin = `http://127.0.0.1:${String(port).trim()}`;
    const app = { link: `${origin}/?key=k`, origin };
    assert.deepEqual(await askProgram(app, 'gate_status'), { ok: true, value: { connection: 1 } });
    for (const connection of [2, 3, 4]) {
      // The bridge closes the connection while the loop is held; the next call follows at once
      // and is answered on a connection of its own.
      await new Promise((resolve) => setTimeout(resolve, 20));
      holdLoop(400);
      assert.deepEqual(await askProgram(app, 'learning_reset'), { ok: true, value: { connection } });
    }
  } finally {
    bridge.kill();
  }
});
