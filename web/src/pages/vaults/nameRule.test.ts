import { describe, expect, it } from 'vitest';
import { effectiveName, folderPreview, vaultDisplayNameProblem, vaultNameProblem } from './nameRule';

const direction = 'A vault name cannot contain characters that change the direction of the text around them.';

describe('the vault name rule', () => {
  const cases: [string, string | null][] = [
    ['Family Photos', null],
    ['  Family  ', null],
    ['', 'Give the vault a name.'],
    ['   ', 'Give the vault a name.'],
    ['x'.repeat(100), null],
    ['x'.repeat(101), 'That name is too long. Keep it under 100 characters.'],
    ['é'.repeat(100), null],
    ['Trip\u202egpj.exe', direction],
    ['\u2067Family', direction],
    ['\u05d0\u05d1 Family', null],
    ['a/b', 'A vault name cannot contain \u201c/\u201d. A name is one folder, not a path.'],
    ['a:b?c', 'A vault name cannot contain \u201c:\u201d. A name is one folder, not a path.'],
    ['a\tb', 'A vault name cannot contain control characters.'],
    ['Trip.', 'A vault name cannot end with a period.'],
    ['Trip. ', 'A vault name cannot end with a period.'],
    ['_ORRERIUM app data', '\u201c_ORRERIUM app data\u201d is Orrerium\'s own data folder, not a vault name.'],
    ['CON', null],
    ['.Orrerium', '\u201c.Orrerium\u201d is the name of the folder every library keeps its catalog in, not a vault name.'],
    ['.orrerium-2', null],
    ['\u732b'.repeat(85), null],
    ['\u732b'.repeat(86), 'That name takes 258 bytes as a folder name, and a folder name can hold at most 255. Use a shorter name.'],
  ];
  it.each(cases)('%j', (name, problem) => {
    expect(vaultNameProblem(name)).toBe(problem);
  });

  const displayCases: [string, string | null][] = [
    ['Trip: 2024/25', null],
    ['x'.repeat(80), null],
    ['x'.repeat(81), 'That name is too long. Keep it under 80 characters.'],
    ['   ', 'Give the vault a name.'],
    ['Trip\u202egpj.exe', direction],
    ['a\nb', 'A vault name cannot contain control characters.'],
  ];
  it.each(displayCases)('display name %j', (name, problem) => {
    expect(vaultDisplayNameProblem(name)).toBe(problem);
  });

  it('falls back to the suggested name and joins it to the drive root', () => {
    expect(effectiveName('  ', ' My Vault ')).toBe('My Vault');
    expect(effectiveName(' Trip ', 'My Vault')).toBe('Trip');
    expect(folderPreview('/home/you/Pictures/Orrerium', 'Trip')).toBe('/home/you/Pictures/Orrerium/Trip');
    expect(folderPreview('/media/disk/Orrerium/', 'Trip')).toBe('/media/disk/Orrerium/Trip');
    expect(folderPreview('/media/disk/Orrerium', '')).toBe('/media/disk/Orrerium');
  });
});
