import { describe, expect, it } from 'vitest';
import { copyAllText, countShown, filterGroups, sourceWords, type MetadataGroup } from './allMetadata';

const groups: MetadataGroup[] = [
  { code: 'camera', label: 'Camera', fields: [{ key: 'Make', value: 'Canon' }, { key: 'Model', value: 'EOS R5' }] },
  { code: 'dates', label: 'Dates', fields: [{ key: 'DateTimeOriginal', value: '2024:01:02 10:00:00' }] },
];

describe('the All metadata sheet', () => {
  it('filters on key or value, ignoring case, and drops empty groups', () => {
    expect(filterGroups(groups, 'canon')).toEqual([{ ...groups[0], fields: [{ key: 'Make', value: 'Canon' }] }]);
    expect(filterGroups(groups, 'DATETIME').map((g) => g.code)).toEqual(['dates']);
    expect(filterGroups(groups, 'nothing like it')).toEqual([]);
    expect(countShown(filterGroups(groups, ''))).toBe(3);
  });

  it('copies the name, the path and every group', () => {
    expect(copyAllText('a.jpg', '/lib/a.jpg', groups)).toBe(
      'a.jpg\n/lib/a.jpg\n\n[Camera]\nMake: Canon\nModel: EOS R5\n\n[Dates]\nDateTimeOriginal: 2024:01:02 10:00:00',
    );
  });

  it('names where the values came from', () => {
    expect(sourceWords('catalog')).toBe('from the catalog');
    expect(sourceWords('file')).toBe('read from the file just now');
    expect(sourceWords('none')).toBeNull();
  });
});
