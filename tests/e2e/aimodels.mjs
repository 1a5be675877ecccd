// Small AI models that really run, placed in a data home's models folder the way a download
// leaves them (their files in the model's folder, their records with sizes and BLAKE3 digests
// in installed.json), and tinted pictures for them to read. The search model is the colour
// model the C++ tests write with python3-onnx; the enhancer is the RDN ×2 network of npm's
// @upscalerjs/esrgan-slim, turned into ONNX by tools/tfjs-layers-to-onnx.

import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SOURCE = new URL('../..', import.meta.url).pathname;
export const SEARCH_MODEL = 'clip-vit-b32-int8';
export const ENHANCE_MODEL = 'swin2sr-classical-x2-int8';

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
export function tintedJpeg(path, seed, [r, g, b], width = 480, height = 360) {
  const work = mkdtempSync(join(tmpdir(), 'orrerium-tint-'));
  try {
    const [noise, grey, rgb] = ['noise.v', 'grey.v', 'rgb.v'].map((f) => join(work, f));
    execFileSync('vips', ['gaussnoise', noise, String(width), String(height), '--mean', '128', '--sigma', '90', '--seed', String(seed)]);
    execFileSync('vips', ['gaussblur', noise, grey, '30']);
    execFileSync('vips', ['bandjoin', `${grey} ${grey} ${grey}`, rgb]);
    execFileSync('vips', ['linear', rgb, path, `${r} ${g} ${b}`, '0 0 0', '--uchar']);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
