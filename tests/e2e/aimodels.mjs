// Small AI models that really run, placed in a data home's models folder the way a download
// leaves them (their files in the model's folder, their records with sizes and BLAKE3 digests
// in installed.json), and tinted pictures for them to read. The search model is the colour
// model the C++ tests write with python3-onnx; the enhancer is the RDN ×2 network of npm's
// @upscalerjs/esrgan-slim, turned into ONNX by tools/tfjs-layers-to-onnx. Also a small library of
// tinted photos for them, and the fake model hub that serves the same models to download.

import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { get } from 'node:https';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { TIMEOUT_MS, catalogSql, describeFiles, drawnOnce, openPage } from './harness.mjs';

const SOURCE = new URL('../..', import.meta.url).pathname;
export const SEARCH_MODEL = 'clip-vit-b32-int8';
export const ENHANCE_MODEL = 'swin2sr-classical-x2-int8';

/** Opens the AI page from the rail. */
export const openAi = (page) => openPage(page, 'AI', 'Steward & AI');

function record(models, model, name, url, revision, hashSource) {
  const path = join(models, model, name);
  return {
    model_id: model,
    file_name: name,
    bytes: statSync(path).size,
    sha256: '0'.repeat(64),
    blake3: execFileSync('b3sum', ['--no-names', path], { encoding: 'utf8' }).trim(),
    hash_source: hashSource,
    source_url: url,
    revision,
    installed_utc: '2026-01-01T00:00:00Z',
  };
}

// Adds the records of `model` to installed.json (replacing earlier ones) and makes it the active one of its kind.
function addToIndex(models, model, files, active) {
  const path = join(models, 'installed.json');
  const index = existsSync(path) ? JSON.parse(readFileSync(path, 'utf8')) : { files: [], active_search_model: null, active_enhance_model: null };
  index.files = [...index.files.filter((f) => f.model_id !== model), ...files];
  index[active] = model;
  writeFileSync(path, JSON.stringify(index, null, 2));
}

/** Installs the colour search model as "Everyday search". */
export function installColourModel(models) {
  const made = mkdtempSync(join(tmpdir(), 'orrerium-colour-model-'));
  try {
    execFileSync('/usr/bin/python3', [join(SOURCE, 'tests/semsearch/make_encoders.py'), made]);
    const revision = 'd15189d7028b43f1d3e65039190477f6af591c2a';
    mkdirSync(join(models, SEARCH_MODEL), { recursive: true });
    const files = [
      ['vision.onnx', 'onnx/vision_model_quantized.onnx'],
      ['text.onnx', 'onnx/text_model_quantized.onnx'],
      ['tokenizer.json', 'tokenizer.json'],
    ].map(([name, source]) => {
      copyFileSync(join(made, name), join(models, SEARCH_MODEL, name));
      const url = `https://huggingface.co/Xenova/clip-vit-base-patch32/resolve/${revision}/${source}`;
      return record(models, SEARCH_MODEL, name, url, revision, name === 'tokenizer.json' ? 'pinned_on_first_download' : 'published_sha256');
    });
    addToIndex(models, SEARCH_MODEL, files, 'active_search_model');
  } finally {
    rmSync(made, { recursive: true, force: true });
  }
}

/** Installs the RDN ×2 network as "Everyday enhance". */
export function installEnhancer(models) {
  const made = mkdtempSync(join(tmpdir(), 'orrerium-rdn-'));
  try {
    const weights = join(SOURCE, 'tests/models/node_modules/@upscalerjs/esrgan-slim/models/x2/model.json');
    execFileSync('/usr/bin/python3', [join(SOURCE, 'tools/tfjs-layers-to-onnx'), weights, join(made, 'x2.onnx')]);
    mkdirSync(join(models, ENHANCE_MODEL), { recursive: true });
    copyFileSync(join(made, 'x2.onnx'), join(models, ENHANCE_MODEL, 'enhance.onnx'));
    const revision = '93dfc9089abda257351d3a58d5771e2c1ff69442';
    const url = `https://huggingface.co/Xenova/swin2SR-classical-sr-x2-64/resolve/${revision}/onnx/model_quantized.onnx`;
    addToIndex(models, ENHANCE_MODEL, [record(models, ENHANCE_MODEL, 'enhance.onnx', url, revision, 'published_sha256')], 'active_enhance_model');
  } finally {
    rmSync(made, { recursive: true, force: true });
  }
}

/**
 * A smooth picture of one tint: blurred noise, different for every seed, times the colour. The
 * steps between are kept under plain names, since libvips reads a list of images as one text.
 */
function drawTinted(folder, ext, seed, [r, g, b], width, height) {
  const [noise, grey, rgb] = ['noise.v', 'grey.v', 'rgb.v'].map((f) => join(folder, f));
  execFileSync('vips', ['gaussnoise', noise, String(width), String(height), '--mean', '128', '--sigma', '90', '--seed', String(seed)]);
  execFileSync('vips', ['gaussblur', noise, grey, '30']);
  execFileSync('vips', ['bandjoin', `${grey} ${grey} ${grey}`, rgb]);
  execFileSync('vips', ['linear', rgb, join(folder, `picture${ext}`), `${r} ${g} ${b}`, '0 0 0', '--uchar']);
  for (const f of [noise, grey, rgb]) rmSync(f);
}

export function tintedJpeg(path, seed, tint, width = 480, height = 360) {
  const ext = extname(path);
  copyFileSync(join(drawnOnce(drawTinted, ext, seed, tint, width, height), `picture${ext}`), path);
}

const BASE = 0x0123456789abcdefn;
const signed = (n) => BigInt.asIntN(64, n).toString();
/**
 * The tinted library: name, tint, fingerprint. The two red barns are copies of each other
 * (fingerprints one bit apart); the rest are far apart.
 */
export const TINTED_PHOTOS = [
  ['Blue lake.jpg', [0.15, 0.25, 1.7], BASE ^ 0xff00ff00n],
  ['Red barn.jpg', [1.7, 0.15, 0.2], BASE],
  ['Green field.jpg', [0.2, 1.5, 0.3], BASE ^ 0xf0f0f0f0f0f0n],
  ['Red barn (copy).jpg', [1.7, 0.15, 0.2], BASE ^ 1n],
  ['Blue door.jpg', [0.1, 0.2, 1.2], ~BASE],
  ['Red kite.jpg', [1.8, 0.3, 0.25], BASE ^ 0xffff0000ffffn],
];
/** How many of the tinted photos are red. */
export const RED_PHOTOS = TINTED_PHOTOS.filter(([name]) => name.startsWith('Red')).length;

/** Writes the tinted photos into the vault at `vault` (2025/06) and enters them in its catalog. */
export function seedTintedLibrary(vault) {
  const folder = join(vault, '2025', '06');
  mkdirSync(folder, { recursive: true });
  const rows = TINTED_PHOTOS.map(([name, tint, phash], i) => {
    tintedJpeg(join(folder, name), 40 + (i === 3 ? 1 : i), tint, 160, 120);
    const q = name.replaceAll("'", "''");
    return `(${i + 1}, printf('%064x', ${i + 1}), ${statSync(join(folder, name)).size}, '2025-06-${String(10 + i).padStart(2, '0')} 12:00:00', 2025, 6, '2025/06/${q}', '${q}', ${signed(phash)})`;
  });
  catalogSql(
    vault,
    `INSERT INTO photos(id, hash, size, taken_at, year, month, rel_path, original_name, phash) VALUES ${rows.join(',')};
     INSERT INTO artifacts(photo_id, tier, rel_path, bytes) SELECT id, 'original_copy', rel_path, size FROM photos;`,
  );
  describeFiles(vault, TINTED_PHOTOS.map((_, i) => i + 1));
}

/**
 * Starts the fake model hub (the program `binary`); resolves with { endpoint, ca, requests(),
 * stop() }. The first file asked for of each model in `slow` comes slowly after its first
 * quarter, so that a test can pause it part-way or close Orrerium while it downloads.
 */
export async function startHub(binary, slow) {
  const dir = mkdtempSync(join(tmpdir(), 'orrerium-e2e-hub-'));
  const child = spawn(binary, [dir, ...slow.flatMap((model) => ['--slow', model])], { stdio: ['pipe', 'pipe', 'pipe'] });
  const errors = [];
  createInterface({ input: child.stderr }).on('line', (l) => errors.push(l));
  process.once('exit', () => child.kill('SIGKILL'));
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`The fake hub did not start.\n${errors.join('\n')}`)), TIMEOUT_MS * 4);
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    child.once('exit', (code) => reject(new Error(`The fake hub exited (${code}).\n${errors.join('\n')}`)));
  });
  return {
    ...first,
    // Every request the hub had for a model file: its path and Range header.
    requests: () =>
      new Promise((resolve, reject) => {
        const req = get(`${first.endpoint}/__requests`, { ca: readFileSync(first.ca) }, (res) => {
          let body = '';
          res.on('data', (c) => (body += c));
          res.on('end', () => resolve(JSON.parse(body)));
        });
        req.on('error', reject);
      }),
    stop: () => {
      child.stdin.end();
      child.kill('SIGTERM');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
