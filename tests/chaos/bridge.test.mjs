// The run's calls survive a connection the program closed between two calls, whenever that
// close arrives.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { test } from 'node:test';
import { askProgram } from './bridge.mjs';

// A bridge in a process of its own (a held loop must not hold it too) that answers every call
// with the number of its connection and, as the program does, closes a connection left idle
// (here after 100 ms rather than a minute), with no Keep-Alive hint. "late": the close of an
// idle connection comes only as its next request arrives, as it does from a program whose close
// was held up: the request is dropped unanswered.
const BRIDGE = `
const net = require('node:net');
const late = process.argv[1] === 'late';
let connections = 0;
const server = net.createServer((socket) => {
  const n = ++connections;
  let idle = null;
  let answeredAt = 0;
  let pending = '';
  socket.on('data', (chunk) => {
    if (late && answeredAt && Date.now() - answeredAt > 100) return socket.destroy();
    pending += chunk.toString('latin1');
    for (;;) {
      const end = pending.indexOf('\\r\\n\\r\\n');
      if (end < 0) return;
      const length = Number(/content-length:\\s*(\\d+)/i.exec(pending.slice(0, end))?.[1] ?? 0);
      if (pending.length < end + 4 + length) return;
      pending = pending.slice(end + 4 + length);
      const body = JSON.stringify({ connection: n });
      socket.write('HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: ' + body.length + '\\r\\n\\r\\n' + body);
      answeredAt = Date.now();
      clearTimeout(idle);
      if (!late) idle = setTimeout(() => socket.end(() => socket.destroy()), 100);
    }
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
`;

// What the run's synchronous checks do to its loop.
const holdLoop = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

const cases = [
  ['the bridge closed the idle connection while the loop was held', 'idle'],
  ['the bridge closes the idle connection only as the next call arrives', 'late'],
];

for (const [name, mode] of cases) {
  test(`a call after the loop was held is answered when ${name}`, async () => {
    const bridge = spawn(process.execPath, ['-e', BRIDGE, mode], { stdio: ['ignore', 'pipe', 'inherit'] });
    try {
      const [port] = await once(bridge.stdout, 'data');
      const origin = `http://127.0.0.1:${String(port).trim()}`;
      const app = { link: `${origin}/?key=k`, origin };
      assert.deepEqual(await askProgram(app, 'gate_status'), { ok: true, value: { connection: 1 } });
      for (const connection of [2, 3, 4]) {
        // The loop is held past the bridge's idle limit; the next call follows at once and is
        // answered on a connection of its own.
        await new Promise((resolve) => setTimeout(resolve, 20));
        holdLoop(400);
        assert.deepEqual(await askProgram(app, 'learning_reset'), { ok: true, value: { connection } });
      }
    } finally {
      bridge.kill();
    }
  });
}
