import { afterEach, describe, expect, it, vi } from 'vitest';
import { canChoose, fallsBackHome, pathBoxAfterListing, joinPath, listFolder, matchesFilters } from './picker';
import { previewListing } from '../preview/folders';

describe('picker helpers', () => {
  const archives = [{ name: 'Archives', extensions: ['zip', 'rar', 'cbz', 'cbr'] }];
  it.each([
    ['holiday.zip', archives, true],
    ['HOLIDAY.ZIP', archives, true],
    ['comic.cbr', archives, true],
    ['photo.jpg', archives, false],
    ['zip', archives, false],
    ['archive.zip.part', archives, false],
    ['anything', [], true],
    ['anything', undefined, true],
    ['model.onnx', [{ name: 'All', extensions: ['*'] }], true],
  ])('matchesFilters(%s) → %s', (name, filters, fits) => expect(matchesFilters(name, filters)).toBe(fits));

  it('joins a folder and a name with one slash', () => {
    expect(joinPath('/home/you', 'Pictures')).toBe('/home/you/Pictures');
    expect(joinPath('/', 'mnt')).toBe('/mnt');
  });
});

describe('listFolder', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('asks the shell for one folder and passes its refusal sentence on', async () => {
    const fetchMock = vi.fn<typeof fetch>();
    vi.stubGlobal('fetch', fetchMock);
    fetchMock.mockResolvedValueOnce(new Response('{"path":"/home/you","parent":null,"entries":[],"skipped":0,"places":[]}'));
    await expect(listFolder('/home/you/a b')).resolves.toMatchObject({ path: '/home/you' });
    expect(fetchMock.mock.calls[0][0]).toBe('/shell/list?path=%2Fhome%2Fyou%2Fa%20b');

    fetchMock.mockResolvedValueOnce(new Response('"Orrerium shows only folders inside your home folder."', { status: 403 }));
    await expect(listFolder('/etc')).rejects.toBe('Orrerium shows only folders inside your home folder.');

    fetchMock.mockResolvedValueOnce(new Response('<html>', { status: 200 }));
    await expect(listFolder(null)).rejects.toBe('Orrerium could not list that folder (HTTP 200).');
    expect(fetchMock.mock.calls[2][0]).toBe('/shell/list');
  });

  it('the preview lists made-up folders, and stops at the top of each place', async () => {
    const home = await previewListing(null);
    expect(home.path).toBe('/home/you');
    expect(home.parent).toBeNull();
    const downloads = await previewListing('/home/you/Downloads');
    expect(downloads.parent).toBe('/home/you');
    expect(downloads.entries.map((e) => e.name)).toContain('holiday-2024.zip');
    await expect(previewListing('/etc')).rejects.toBe('Orrerium could not find the folder /etc.');
  });
});

describe('the picker falling back to the home folder', () => {
  const home = { path: '/home/you', entries: [], skipped: 0 } as unknown as Parameters<typeof fallsBackHome>[0];
  it.each([
    ['the starting folder could not be listed, nothing asked since', null, 1, 1, true],
    ['the user went to another folder while the start was listed', null, 1, 2, false],
    ['the starting folder is shown', home, 1, 1, false],
  ])('%s', (_name, shown, asked, latest, expected) => {
    expect(fallsBackHome(shown, asked as number, latest as number)).toBe(expected);
  });
});

describe('when the picker lets the user choose', () => {
  const at = (path: string) => ({ path, parent: null, entries: [], skipped: 0, places: [] });
  const base = { kind: 'open' as const, directory: true, listing: at('/home/you'), loading: false, problem: null, ticked: [], fileName: '' };
  it.each([
    ['a folder that is shown', {}, true],
    ['while the folder asked for is being listed: the old one would be taken', { loading: true }, false],
    ['before anything is shown', { listing: null }, false],
    ['after a refusal, the folder still shown', { problem: 'Orrerium could not find the folder /x.' }, false],
    ['after a refusal, a ticked folder', { problem: 'no', ticked: ['Pictures'] }, true],
    ['the top of the whole system', { listing: at('/') }, false],
    ['a file dialog with nothing ticked', { directory: false }, false],
    ['a file dialog with a file ticked', { directory: false, ticked: ['a.zip'] }, true],
    ['a file dialog while listing, with a tick', { directory: false, ticked: ['a.zip'], loading: true }, false],
    ['saving with a name', { kind: 'save' as const, directory: false, fileName: 'out.zip' }, true],
    ['saving with a blank name', { kind: 'save' as const, directory: false, fileName: '  ' }, false],
    ['saving with a slash in the name', { kind: 'save' as const, directory: false, fileName: 'a/b.zip' }, false],
  ])('%s', (_name, change, expected) => {
    expect(canChoose({ ...base, ...change })).toBe(expected);
  });
});

describe('the path box once a listing arrives', () => {
  it.each([
    ['follows the folder listed', '', '', '/home/you', '/home/you'],
    ['shows the folder a typed path led to', '/home/you/Pictures/', '/home/you/Pictures/', '/home/you/Pictures', '/home/you/Pictures'],
    ['keeps a path typed while the folder was being listed', '', '/home/you/Scanned', '/home/you', '/home/you/Scanned'],
  ])('%s', (_name, atRequest, now, listed, shown) => {
    expect(pathBoxAfterListing(atRequest, now, listed)).toBe(shown);
  });
});
