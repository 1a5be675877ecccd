// The browser preview's answers for the boarding passes and tickets panel, worked out from a
// handful of made-up detections the way the back end works them out from a catalog: an answer
// is recorded once, files the photo while its folder's filing is on, and can be taken back;
// filing the confirmed ones later, the scan and forgetting what was learned change the same
// state. It lives until the page is reloaded.

import type { PassDecisionOutcome, PassFolder, PassQueueItem, PassReopenOutcome, PassStatus } from '../passes/passes';
import { registerPreviewAnswers, registeredAnswer } from './answers';
import { finishJobSoon } from './jobs';
import { previewState, previewThumb } from './state';

interface Detection {
  item: PassQueueItem;
  verdict: 'boarding_passes' | 'tickets' | 'none' | null;
  filed: boolean;
  home: string;
}

const words: Record<string, string> = {
  bcbp_barcode: 'the text of an airline barcode, in the standard airlines use',
  pass_phrase: 'the words “boarding pass”, in one of the languages it prints in',
  ticket_phrase: 'wording that only appears on an entry ticket, like “admit one”',
  flight_designator: "a flight number — an airline's two letters and up to four digits",
  airport_pair: 'two airport codes, the shape of a journey from one place to another',
  seat_and_gate: 'a seat or a gate — which is on a plane ticket and on a concert one',
  venue_words: 'words from an event ticket: doors, admission, section, valid',
  date_time: 'a date and a time of day together',
};

const samples: [number, string, string, number, string[], string][] = [
  [950001, 'IMG_4410.jpg', 'boarding_passes', 100, ['pass_phrase', 'flight_designator', 'airport_pair', 'seat_and_gate'], 'BOARDING PASS BA 117 LHR JFK GATE 22 SEAT 14C'],
  [950002, 'Screenshot_2026-06-02.png', 'boarding_passes', 93, ['bcbp_barcode', 'flight_designator', 'airport_pair'], 'M1HOLLOWAY/JUNE EK2PQX LHRDXB EK 0004 SEAT 31K'],
  [950003, 'IMG_4502.jpg', 'tickets', 79, ['ticket_phrase', 'venue_words', 'date_time'], 'ADMIT ONE DOORS 19:30 SECTION B ROW 4 12 MAY 2026'],
  [950004, 'IMG_4513.jpg', 'unsure_pass', 62, ['pass_phrase', 'seat_and_gate', 'date_time'], 'DAY PASS GATE 3 08:00 JUN 2026'],
  [950005, 'museum.jpg', 'tickets', 58, ['ticket_phrase', 'venue_words', 'date_time'], 'TIMED ENTRY MUSEUM ADULT 10:15 14 JUL 2026'],
];

const state = {
  detections: null as Detection[] | null,
  enabled: { boarding_passes: true, tickets: false } as Record<string, boolean>,
  corrections: [] as { id: number; photo: number; guessed: string; chosen: string }[],
  resetAt: 0,
  nextCorrection: 1,
};

function root(): string {
  const r = previewState.settings.library_root;
  if (!r) throw new Error('Set a library folder in Settings first.');
  return r;
}

function detections(): Detection[] {
  if (state.detections) return state.detections;
  const r = root();
  state.detections = samples.map(([id, name, code, score, codes, text], k) => {
    const home = `${r}/2026/0${6 + (k % 2)} ${k % 2 ? 'JUL' : 'JUN'}/${name}`;
    return {
      verdict: null,
      filed: false,
      home,
      item: {
        photo_id: id,
        name,
        score,
        bytes: 1_200_000 + 10_000 * k,
        taken_at: `2026-0${6 + (k % 2)}-1${k} 09:30:00`,
        thumb: previewThumb(id),
        path: home,
        guessed: code,
        routed_kind: '',
        why: codes.map((c) => words[c] ?? 'a piece of evidence this version has no words for'),
        why_kind: codes.filter((c) => c !== 'seat_and_gate' && c !== 'date_time').map((c) => words[c]),
        protections: [],
        snippet: text,
        reasons: [...codes, ...codes.map((c) => `~${c}`)].join(','),
      },
    };
  });
  return state.detections;
}

const displays: Record<string, string> = { boarding_passes: 'Boarding passes', tickets: 'Tickets' };
const folderNames: Record<string, string> = { boarding_passes: 'Boarding Passes', tickets: 'Tickets' };

function folders(): PassFolder[] {
  const r = root();
  return (['boarding_passes', 'tickets'] as const).map((code) => ({
    code,
    display: displays[code],
    dir: `${r}/${folderNames[code]}`,
    dir_exists: detections().some((d) => d.filed && d.item.routed_kind === code),
    enabled: state.enabled[code],
    disposition: 'move',
    filed: detections().filter((d) => d.filed && d.item.routed_kind === code).length,
  }));
}

function fileInto(d: Detection, code: string): void {
  d.filed = true;
  d.item.routed_kind = code;
  d.item.path = `${root()}/${folderNames[code]}/Originals/${d.home.slice(root().length + 1)}`;
}

function emptyOutcome(): PassDecisionOutcome {
  return { filed: 0, labelled_only: 0, dismissed: 0, unchanged: 0, errors: [], batch: 0, note: '' };
}

let batch = 0;

// The filing switches of the two pass categories; any other category is the answer that was
// in place before.
let switchWrapped = false;
function wrapFilingSwitch(): void {
  if (switchWrapped) return;
  switchWrapped = true;
  const before = registeredAnswer('category_set_enabled');
  registerPreviewAnswers({
    category_set_enabled: (a) => {
      const code = String(a.code);
      if (code !== 'boarding_passes' && code !== 'tickets') {
        if (before) return before(a);
        throw new Error(`Orrerium has no category called \u201c${code}\u201d.`);
      }
      state.enabled[code] = Boolean(a.enabled);
      return { code, display: displays[code], enabled: state.enabled[code] };
    },
  });
}

registerPreviewAnswers({
  passes_status: (): PassStatus => {
    wrapFilingSwitch();
    const all = detections();
    const active = state.corrections.filter((c) => c.id > state.resetAt);
    return {
      folders: folders(),
      pending: all.filter((d) => d.verdict === null).length,
      pending_unsure: all.filter((d) => d.verdict === null && d.item.guessed === 'unsure_pass').length,
      decisions: state.corrections.length,
      decisions_active: active.length,
      decisions_disagreed: state.corrections.filter((c) => c.guessed !== c.chosen).length,
      text_read: 1834,
      unread: 212,
      learning_applied: active.length >= 3,
      learning_note:
        active.length >= 3
          ? `Learned from ${active.length} of your answers: it now leans towards what you chose when a photo shows both kinds of wording.`
          : 'Nothing has been learned yet. The program is sorting exactly as it shipped.',
    };
  },
  passes_queue: (a) => {
    const offset = Math.max(0, Number(a.offset) || 0);
    const limit = Math.min(2000, Math.max(1, Number(a.limit) || 1));
    const waiting = detections()
      .filter((d) => d.verdict === null)
      .sort((x, y) => y.item.score - x.item.score || y.item.photo_id - x.item.photo_id);
    return { total: waiting.length, items: waiting.slice(offset, offset + limit).map((d) => d.item) };
  },
  passes_decide: (a) => {
    const ids = Array.isArray(a.photoIds) ? (a.photoIds as number[]) : [];
    if (ids.length === 0) throw new Error('Nothing selected.');
    const given = String(a.kind ?? '').trim();
    if (given === 'unsure_pass') throw new Error('Choose a boarding pass, a ticket, or neither.');
    const kind = given === 'boarding_passes' || given === 'tickets' ? given : 'none';
    const out = emptyOutcome();
    batch += 1;
    for (const id of ids) {
      const d = detections().find((x) => x.item.photo_id === id && x.verdict === null);
      if (!d) {
        out.errors.push(`photo ${id} is not waiting for a decision`);
        continue;
      }
      d.verdict = kind;
      state.corrections.push({ id: state.nextCorrection++, photo: id, guessed: d.item.guessed, chosen: kind });
      if (kind === 'none') out.dismissed += 1;
      else if (!state.enabled[kind]) out.labelled_only += 1;
      else {
        fileInto(d, kind);
        out.filed += 1;
      }
    }
    out.batch = out.filed > 0 ? batch : 0;
    if (out.labelled_only > 0)
      out.note = `Filing into \u201c${displays[kind]}\u201d is switched off, so your choice was saved and nothing moved. Turn filing on and these will go to their folder.`;
    return out;
  },
  passes_file_confirmed: (a) => {
    const code = String(a.code ?? '').trim();
    if (code !== 'boarding_passes' && code !== 'tickets') throw new Error('Choose the Boarding Passes folder or the Tickets folder.');
    if (!state.enabled[code]) throw new Error(`\u201c${displays[code]}\u201d is switched off, so nothing is filed there. Turn filing on first.`);
    const waiting = detections().filter((d) => d.verdict === code && !d.filed);
    if (waiting.length === 0) throw new Error('There is nothing waiting to be filed.');
    batch += 1;
    for (const d of waiting) fileInto(d, code);
    return { ...emptyOutcome(), filed: waiting.length, batch };
  },
  passes_reopen: (a): PassReopenOutcome => {
    const d = detections().find((x) => x.item.photo_id === a.photoId);
    if (!d) throw new Error('Orrerium has no answer on record for that photo, so there is nothing to take back.');
    if (d.verdict === null) throw new Error(`\u201c${d.item.name}\u201d is already waiting for your answer.`);
    const movedBack = d.filed;
    const taken = [...state.corrections].reverse().find((c) => c.photo === d.item.photo_id && c.chosen === d.verdict);
    if (taken) state.corrections = state.corrections.filter((c) => c !== taken);
    d.verdict = null;
    d.filed = false;
    d.item.routed_kind = '';
    d.item.path = d.home;
    return { photo_id: d.item.photo_id, name: d.item.name, moved_back: movedBack, note: '', item: d.item };
  },
  passes_forget_learning: () => {
    root();
    state.resetAt = state.corrections.reduce((m, c) => Math.max(m, c.id), 0);
    return state.resetAt;
  },
  passes_scan_start: () => {
    const all = detections();
    return finishJobSoon(
      {
        phase: 'pass_scan',
        read: 1834,
        found: all.length,
        boarding_passes: all.filter((d) => d.item.guessed === 'boarding_passes').length,
        tickets: all.filter((d) => d.item.guessed === 'tickets').length,
        unread: 212,
        remaining: 0,
      },
      'pass_scan',
    );
  },
});
