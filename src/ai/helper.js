// Orrerium's inference helper: runs ONNX models with ONNX Runtime in a process of its own, so
// that a fault inside the engine ends this process and never the program that started it.
//
// It speaks on its standard input and output in frames: a 4-byte little-endian length of a
// JSON header, a 4-byte little-endian length of a byte block, the header, the block. Every
// request carries an `id` that its answer repeats; answers may come in any order, since
// runs of different sessions proceed side by side.
//
//   {op:"probe"}                          → {cpu, cpu_error, gpu, gpu_error}
//   {op:"open", path, threads}            → {session, inputs, outputs} | {kind, error}
//   {op:"run", session, inputs:[{name, type:"float32"|"int64", shape, bytes}], output}
//        with the inputs' values one after another in the block
//                                         → {count} with float32 values in the block | {kind, error}
//   {op:"close", session}                 → {}
//
// The program ending closes our standard input, and then this process ends too.
'use strict';

let ort = null;
let ortError = '';
try {
  ort = require('onnxruntime-node');
} catch (e) {
  ortError = String((e && e.message) || e).trim();
}

const sessions = new Map();
let nextSession = 1;

function send(header, block) {
  const head = Buffer.from(JSON.stringify(header), 'utf8');
  const body = block || Buffer.alloc(0);
  const lengths = Buffer.alloc(8);
  lengths.writeUInt32LE(head.length, 0);
  lengths.writeUInt32LE(body.length, 4);
  process.stdout.write(Buffer.concat([lengths, head, body]));
}

function message(e) {
  return String((e && e.message) || e).trim();
}

// ---- the probe's own model: y = x + x over a float vector of 4, written out as the ONNX
// protocol-buffer message it is, so the probe needs no file.
function varint(n) {
  const out = [];
  while (n > 0x7f) {
    out.push((n & 0x7f) | 0x80);
    n >>>= 7;
  }
  out.push(n);
  return Buffer.from(out);
}
function field(number, bytes) {  // a length-delimited field
  return Buffer.concat([varint((number << 3) | 2), varint(bytes.length), bytes]);
}
function intField(number, value) {
  return Buffer.concat([varint(number << 3), varint(value)]);
}
function text(s) {
  return Buffer.from(s, 'utf8');
}
function valueInfo(name) {
  const dim = field(1, intField(1, 4));                 // Dimension.dim_value = 4
  const shape = field(2, dim);                           // TypeProto.Tensor.shape
  const tensor = Buffer.concat([intField(1, 1), shape]); // elem_type FLOAT
  return Buffer.concat([field(1, text(name)), field(2, field(1, tensor))]);
}
function probeModel() {
  const node = Buffer.concat([field(1, text('x')), field(1, text('x')), field(2, text('y')), field(4, text('Add'))]);
  const graph = Buffer.concat([field(1, node), field(2, text('probe')), field(11, valueInfo('x')),
                               field(12, valueInfo('y'))]);
  const opset = intField(2, 13);
  return Buffer.concat([intField(1, 7), field(7, graph), field(8, opset)]);
}

// Opens the probe model on the provider; on the processor it is also run once. Nothing is
// ever run on the graphics card: opening there is all the probe asks of it.
async function tryProvider(provider, run) {
  const session = await ort.InferenceSession.create(probeModel(), {
    executionProviders: [provider], intraOpNumThreads: 1, interOpNumThreads: 1, logSeverityLevel: 4,
  });
  try {
    if (run) {
      const x = new ort.Tensor('float32', Float32Array.from([1, 2, 3, 4]), [4]);
      const out = await session.run({x});
      if (out.y.data[3] !== 8) throw new Error('the probe model gave a wrong answer');
    }
  } finally {
    await session.release();
  }
}

async function probe() {
  if (!ort) return {cpu: false, cpu_error: ortError, gpu: false, gpu_error: ortError};
  const answer = {cpu: true, cpu_error: '', gpu: false, gpu_error: ''};
  try {
    await tryProvider('cpu', true);
  } catch (e) {
    answer.cpu = false;
    answer.cpu_error = message(e);
  }
  try {
    await tryProvider('webgpu', false);
    answer.gpu = true;
  } catch (e) {
    answer.gpu_error = message(e);
  }
  return answer;
}

async function open(req) {
  if (!ort) return {kind: 'unavailable', error: ortError};
  const threads = Number.isInteger(req.threads) && req.threads > 0 ? req.threads : 1;
  let session;
  try {
    session = await ort.InferenceSession.create(String(req.path), {
      executionProviders: ['cpu'], intraOpNumThreads: threads, interOpNumThreads: 1, logSeverityLevel: 4,
    });
  } catch (e) {
    return {kind: 'load_failed', error: message(e)};
  }
  const id = nextSession++;
  sessions.set(id, session);
  return {session: id, inputs: session.inputNames.slice(), outputs: session.outputNames.slice()};
}

async function run(req, block) {
  const session = sessions.get(req.session);
  if (!session) return {kind: 'run_failed', error: 'this model is no longer open'};
  const output = String(req.output);
  if (!session.outputNames.includes(output)) {
    return {kind: 'run_failed', error: `this model has no output called “${output}”`};
  }
  const feeds = {};
  let at = 0;
  for (const input of req.inputs || []) {
    const name = String(input.name);
    try {
      const bytes = Number(input.bytes);
      if (!Number.isInteger(bytes) || bytes < 0 || at + bytes > block.length) throw new Error('its values are cut short');
      const copy = Buffer.from(block.subarray(at, at + bytes));  // aligned for the typed array
      at += bytes;
      const shape = (input.shape || []).map(Number);
      let data;
      if (input.type === 'float32') {
        if (bytes % 4) throw new Error('its values are not whole 32-bit floats');
        data = new Float32Array(copy.buffer, copy.byteOffset, bytes / 4);
      } else if (input.type === 'int64') {
        if (bytes % 8) throw new Error('its values are not whole 64-bit integers');
        data = new BigInt64Array(copy.buffer, copy.byteOffset, bytes / 8);
      } else {
        throw new Error(`values of type ${input.type} are not accepted`);
      }
      if (!session.inputNames.includes(name)) throw new Error('the model has no input of this name');
      feeds[name] = new ort.Tensor(input.type, data, shape);
    } catch (e) {
      return {kind: 'run_failed', error: `input “${name}”: ${message(e)}`};
    }
  }
  let results;
  try {
    results = await session.run(feeds, [output]);
  } catch (e) {
    return {kind: 'run_failed', error: message(e)};
  }
  const value = results[output];
  if (!value || value.type !== 'float32') {
    return {kind: 'run_failed', error: `output “${output}” is not a float tensor`};
  }
  const data = value.data;
  return {answer: {count: data.length}, block: Buffer.from(data.buffer, data.byteOffset, data.byteLength)};
}

async function close(req) {
  const session = sessions.get(req.session);
  sessions.delete(req.session);
  if (session) await session.release().catch(() => {});
  return {};
}

async function handle(header, block) {
  let req;
  try {
    req = JSON.parse(header.toString('utf8'));
  } catch (e) {
    return;  // not ours to answer: the program never sends such a frame
  }
  const id = req.id;
  let answer;
  let outBlock = null;
  try {
    if (req.op === 'probe') answer = await probe();
    else if (req.op === 'open') answer = await open(req);
    else if (req.op === 'run') {
      const r = await run(req, block);
      if (r.answer) {
        answer = r.answer;
        outBlock = r.block;
      } else answer = r;
    } else if (req.op === 'close') answer = await close(req);
    else answer = {kind: 'run_failed', error: `unknown request ${req.op}`};
  } catch (e) {
    answer = {kind: 'run_failed', error: message(e)};
  }
  answer.id = id;
  answer.ok = !answer.kind;
  send(answer, outBlock);
}

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
  while (pending.length >= 8) {
    const headLength = pending.readUInt32LE(0);
    const blockLength = pending.readUInt32LE(4);
    const total = 8 + headLength + blockLength;
    if (pending.length < total) break;
    const header = pending.subarray(8, 8 + headLength);
    const block = pending.subarray(8 + headLength, total);
    pending = pending.subarray(total);
    handle(header, block);
  }
});
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdout.on('error', () => process.exit(0));
