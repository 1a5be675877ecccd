// The browser preview's answers for the Connected libraries page: a made-up Immich server.
// Nothing is sent anywhere; the address is checked in the page and the key is only marked
// as held. Typing "wrong" as the key is refused as a real server would; "everything" gives
// a key that may do everything.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { finishJobSoon } from '../../lib/preview/jobs';
import { previewState } from '../../lib/preview/state';
import type { AddressCheck, CompareReport, ConnectionStatus, ProbeReport } from './connected';

const EXAMPLE = 'http://192.168.1.20:2283';
const record: { address: string | null; keyHeld: boolean; report: CompareReport | null } = { address: null, keyHeld: false, report: null };

function isLoopback(host: string): boolean {
  return host === 'localhost' || host.endsWith('.localhost') || host.startsWith('127.') || host === '[::1]';
}

function isLocal(host: string): boolean {
  if (/^(10\.|192\.168\.|169\.254\.)/.test(host)) return true;
  const v4 = /^(\d+)\.(\d+)\./.exec(host);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    if ((a === 172 && b >= 16 && b <= 31) || (a === 100 && b >= 64 && b <= 127)) return true;
  }
  if (/^\[f(c|d|e[89ab])/.test(host)) return true;
  if (!host.includes('.') && !host.startsWith('[')) return true;
  return ['.local', '.lan', '.home', '.internal', '.localdomain', '.intranet', '.home.arpa'].some((s) => host.endsWith(s));
}

export function previewCheck(text: string): AddressCheck {
  const typed = text.trim();
  if (!typed) return { clean: null, unencrypted: false, refused: null };
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\//.exec(typed);
  const scheme = m ? m[1].toLowerCase() : 'http';
  if (scheme !== 'http' && scheme !== 'https') {
    return {
      clean: null,
      unencrypted: false,
      refused: 'Orrerium connects to Immich with http or https. Start the address with the scheme your browser shows, or leave it out.',
    };
  }
  const rest = m ? typed.slice(m[0].length) : typed;
  const authority = rest.split(/[/?#]/)[0];
  if (authority.includes('@')) {
    return { clean: null, unencrypted: false, refused: 'Leave the name and password out of the address. Paste the API key in the key box instead.' };
  }
  let host = authority.startsWith('[') ? authority.slice(0, authority.indexOf(']') + 1) : authority.replace(/:\d*$/, '');
  host = host.toLowerCase().replace(/\.+$/, '');
  const loopback = isLoopback(host);
  if (scheme === 'http' && !loopback && !isLocal(host)) {
    return {
      clean: null,
      unencrypted: false,
      refused: `Orrerium will not send your API key to an address on the internet without encryption. Use the https address, or the address you use at home, such as ${EXAMPLE}.`,
    };
  }
  const clean = (m ? typed : `http://${typed}`).replace(/\/+$/, '');
  return { clean, unencrypted: scheme === 'http' && !loopback, refused: null };
}

function status(): ConnectionStatus {
  return { address: record.address, key_in_memory: record.keyHeld, resumable_job_id: null, last_report: record.report, has_library: true };
}

function test(a: Record<string, unknown>): ProbeReport {
  const address = String(a.address ?? '');
  if (!address.trim()) throw new Error(`Type the address you open Immich with in your browser, for example ${EXAMPLE}.`);
  const check = previewCheck(address);
  if (check.refused) throw new Error(check.refused);
  if (check.unencrypted && a.plainHttpOk !== true) {
    throw new Error(
      'This address does not use https, so your API key would cross your network without encryption. Tick the box under the address if that is fine on your home network, or use an https address.',
    );
  }
  const key = String(a.key ?? '').trim();
  if (!key) throw new Error('Paste your Immich API key first. Make one in Immich under your account settings.');
  if (key.toLowerCase() === 'wrong') throw new Error('The API key was refused. Make a new one in Immich under your account settings.');
  record.address = check.clean;
  record.keyHeld = true;
  const everything = key.toLowerCase() === 'everything';
  return {
    version: '3.2.4',
    asset_total: 4210,
    image_count: 3980,
    video_count: 230,
    permissions: everything ? ['all'] : ['asset.read', 'asset.statistics'],
    missing_permissions: [],
    extra_permissions: everything ? ['all'] : [],
    trash_days: 30,
    key_sent_unencrypted: check.unencrypted,
  };
}

function compareStart(): number {
  if (!record.keyHeld) {
    throw new Error('Test the connection first. Orrerium needs your Immich API key, and it only keeps it while Orrerium is open.');
  }
  const n = previewState.photos.length;
  const report: CompareReport = {
    phase: 'done',
    address: record.address ?? '',
    server: { listed: 4210, fingerprinted: 4210, without_fingerprint: 0, unreadable: 0, videos: 230, bytes_known: 18_400_000_000, external_library: 0, repeated: 0 },
    tally: {
      local_checked: n,
      local_read: Math.min(n, 1500),
      local_skipped_by_size: Math.max(0, n - 1500),
      local_unreadable: 0,
      local_bytes_read: 6_200_000_000,
      matched_files: Math.min(n, 1380),
      matched_assets: Math.min(n, 1380),
      matched_bytes: 5_900_000_000,
    },
    library_total: n,
    current: '',
  };
  record.report = report;
  return finishJobSoon(report as unknown as Record<string, unknown>, 'catalog_export');
}

registerPreviewAnswers({
  connected_library_status: () => status(),
  connected_library_check_address: (a) => previewCheck(String(a.address ?? '')),
  connected_library_test: (a) => test(a),
  connected_library_forget: () => {
    record.keyHeld = false;
    return null;
  },
  connected_library_compare_start: () => compareStart(),
});
