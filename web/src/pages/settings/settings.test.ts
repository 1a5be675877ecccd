import { describe, expect, it } from 'vitest';
import {
  builtSettingsScreens,
  cleanMigrationErrors,
  isLibraryGoneLine,
  isScreenBuilt,
  libraryGoneLines,
  isSectionOpen,
  mergeSettingsPatch,
  resolveSettingsFocus,
  searchSettings,
  searchSettingsHere,
  settingsFocusBuilt,
  settingsGroups,
  settingsScreens,
  settingsTreeNodes,
  toggleSection,
} from './model';
import {
  awayMinutesFromField,
  coresKeptFree,
  effectiveLimits,
  fullPowerPointer,
  fullPowerSwitchLabel,
  minuteToTime,
  situations,
  timeToMinute,
  usageLine,
  withSituationLimits,
  type Governor,
} from './power';

describe('resolveSettingsFocus', () => {
  it.each([
    ['', null],
    [null, null],
    ['nothing-here', null],
    // A section key beats a screen key of the same name.
    ['storage', { screen: 'storage', section: 'storage' }],
    // A screen key alone goes to its arrival section.
    ['sorting', { screen: 'sorting', section: 'duplicates' }],
    ['import', { screen: 'import', section: 'import' }],
    ['updates', { screen: 'updates', section: 'updates' }],
    // Aliases keep their own key as the focus section.
    ['dispositions', { screen: 'sorting', section: 'dispositions' }],
    ['governor', { screen: 'power', section: 'governor' }],
    ['optins', { screen: 'privacy', section: 'optins' }],
    ['rawvault', { screen: 'storage', section: 'rawvault' }],
    ['device', { screen: 'power', section: 'device' }],
    ['stewardstampsrepair', { screen: 'health', section: 'stewardstampsrepair' }],
  ])('%s', (key, expected) => {
    expect(resolveSettingsFocus(key)).toEqual(expected);
  });
});

describe('settings search', () => {
  it('finds a section by its search term alone', () => {
    expect(searchSettings('raw vault')).toEqual([
      expect.objectContaining({ screenKey: 'storage', rows: [expect.objectContaining({ sectionKey: 'rawreturn' })] }),
    ]);
  });

  it('lists every section of a screen whose label matches, then other screens in order', () => {
    const found = searchSettings('  Steward ');
    expect(found.map((g) => g.screenKey)).toEqual(['ai', 'health']);
    expect(found[0].rows).toHaveLength(5);
    expect(found[1].rows.map((r) => r.label)).toEqual(['Repair Steward marks']);
  });

  it('an empty query matches nothing', () => {
    expect(searchSettings('   ')).toEqual([]);
  });

  it.each([
    ['duplicate', [{ screenKey: 'sorting', sections: ['duplicates', 'memes', 'categories', 'categorystore'] }], []],
    ['category store', [{ screenKey: 'sorting', sections: ['categorystore'] }], []],
    ['edition', [{ screenKey: 'updates', sections: ['edition'] }], []],
    ['missing thumbnails', [], [{ screenKey: 'health', labels: ['Missing thumbnails'] }]],
    ['raw vault', [{ screenKey: 'storage', sections: ['rawreturn'] }], []],
    ['start screen', [{ screenKey: 'appearance', sections: ['homescreen'] }], []],
    // The words a user types for what Linux calls the Trash and for reading text in photos.
    [
      'trash',
      [
        { screenKey: 'import', sections: ['import'] },
        { screenKey: 'sorting', sections: ['categories'] },
        { screenKey: 'health', sections: ['verify'] },
        { screenKey: 'danger', sections: ['danger'] },
      ],
      [],
    ],
    [
      'Recycle',
      [
        { screenKey: 'import', sections: ['import'] },
        { screenKey: 'sorting', sections: ['categories'] },
        { screenKey: 'health', sections: ['verify'] },
        { screenKey: 'danger', sections: ['danger'] },
      ],
      [],
    ],
    ['OCR', [{ screenKey: 'ai', sections: ['text'] }], []],
    ['zzz', [], []],
  ])('%j: what this version has is offered, the rest named as not here yet', (query, built, notYet) => {
    const answer = searchSettingsHere(query);
    expect(answer.built.map((g) => ({ screenKey: g.screenKey, sections: g.rows.map((r) => r.sectionKey) }))).toEqual(built);
    expect(answer.notYet.map((g) => ({ screenKey: g.screenKey, labels: g.labels }))).toEqual(notYet);
  });
});

describe('data-home banner sentences', () => {
  it.each([
    [['A', ' A ', '', 'B'], ['A', 'B']],
    [[], []],
    [['  ', null], []],
    ['not a list', []],
    [null, []],
  ])('%j shows %j', (given, shown) => {
    expect(cleanMigrationErrors(given)).toEqual(shown);
  });
});

describe('a library found gone at launch', () => {
  const gone = (root: string) =>
    `The catalog of the library at ${root} is gone: ${root}/.orrerium/catalog.db is not there any more. Orrerium has not made a new, empty catalog in its place.`;
  it.each([
    // Only the library in force, never another one whose name begins the same way.
    [[gone('/p/Lib'), 'moved nothing'], '/p/Lib', [gone('/p/Lib')]],
    [[gone('/p/Lib2')], '/p/Lib', []],
    [[gone('/p/Lib'), ` ${gone('/p/Lib')} `], '/p/Lib', [gone('/p/Lib')]],
    [[gone('/p/Lib')], null, []],
    [[gone('/p/Lib')], '', []],
    ['not a list', '/p/Lib', []],
  ])('%j with the library at %j tells %j', (given, root, told) => {
    expect(libraryGoneLines(given, root)).toEqual(told);
  });
  it('its sentences are not the data-home banner\'s', () => {
    expect(isLibraryGoneLine(gone('/p/Lib'))).toBe(true);
    expect(isLibraryGoneLine('The catalog of the library at /p could not be moved')).toBe(false);
    expect(isLibraryGoneLine('Orrerium moved nothing.')).toBe(false);
  });
});

describe('sections and tree', () => {
  it('the arrival section is open until the user toggles it', () => {
    expect(isSectionOpen({}, 'power', true)).toBe(true);
    const closed = toggleSection({}, 'power', true);
    expect(isSectionOpen(closed, 'power', true)).toBe(false);
    expect(isSectionOpen(toggleSection({}, 'device', false), 'device', false)).toBe(true);
  });

  it('a group that names an unknown screen is refused', () => {
    expect(settingsTreeNodes().map((n) => n.items.length)).toEqual([2, 3, 2, 3]);
    expect(() => settingsTreeNodes([...settingsGroups, { key: 'x', label: 'X', icon: 'x', family: 'x', screens: ['nope'] }])).toThrow(
      'Settings group "x" names a screen that does not exist: nope',
    );
  });

  it('a patch is laid over the whole record', () => {
    const current = { library_root: '/p', theme: 'dark', defender_tip: false, governor: { enabled: true } };
    expect(mergeSettingsPatch(current, { defender_tip: true })).toEqual({ ...current, defender_tip: true });
  });
});

const governor: Governor = {
  enabled: true,
  while_using_mode: 'lowpower',
  when_away_mode: 'balanced',
  overnight_mode: 'maximum',
  away_after_minutes: 3,
  overnight_enabled: true,
  overnight_start_minute: 60,
  overnight_end_minute: 420,
  ram_available_pct: 55,
  cpu_reserve_pct: 15,
  while_using_limits: null,
  when_away_limits: null,
  overnight_limits: null,
  disk_floor_gb: 10,
  disk_floor_pct: 5,
  disk_floor_enforced: true,
  background_priority: true,
};

describe('power arithmetic', () => {
  it.each([
    [1, 50, 0],
    [0, 10, 0],
    [2, 10, 1],
    [2, 0, 1],
    [8, 10, 1],
    [8, 25, 2],
    [8, 50, 4],
    [8, 90, 4],
    [3, 50, 2],
    [16, 10, 2],
  ])('cores kept free of %i at %i%% is %i', (cores, pct, expected) => {
    expect(coresKeptFree(cores, pct)).toBe(expected);
  });

  it.each([
    ['', 3],
    ['0', 3],
    [0, 3],
    ['7', 7],
    ['500', 240],
    ['-4', 1],
  ])('minutes field %j saves %i', (text, expected) => {
    expect(awayMinutesFromField(text as string)).toBe(expected);
  });

  it('time fields round-trip and stay within a day', () => {
    for (const minute of [0, 1, 59, 60, 420, 1439]) expect(timeToMinute(minuteToTime(minute))).toBe(minute);
    expect(timeToMinute('00:00')).toBe(0);
    expect(minuteToTime(1440 + 65)).toBe('01:05');
    expect(minuteToTime(-1)).toBe('23:59');
    expect(timeToMinute('24:30')).toBe(30);
    expect(timeToMinute('')).toBeNull();
  });

  it('moving one slider with no limits set fills only that situation from the governor-wide values', () => {
    const away = situations[1];
    const next = withSituationLimits(governor, away, { ram_available_pct: 70 });
    expect(next.when_away_limits).toEqual({ ram_available_pct: 70, cpu_reserve_pct: 15, gpu_queue: 1 });
    expect(next.while_using_limits).toBeNull();
    expect(next.overnight_limits).toBeNull();
  });

  it('effective limits are clamped', () => {
    const wild = { ...governor, overnight_limits: { ram_available_pct: 99, cpu_reserve_pct: 80, gpu_queue: 9 } };
    expect(effectiveLimits(wild, situations[2])).toEqual({ ram_available_pct: 90, cpu_reserve_pct: 50, gpu_queue: 4 });
  });
});

describe('where the full-power switch is', () => {
  it('points to the Power box of a running scan or import, not to a card the Import page does not have', () => {
    expect(fullPowerPointer).toContain(`"${fullPowerSwitchLabel}"`);
    expect(fullPowerPointer).toContain('in the Power card of a scan or import while it runs');
    expect(fullPowerPointer).not.toMatch(/at the top/);
  });
});

describe('power panel usage line', () => {
  it.each([
    [37.4, 1.2 * 1024 ** 3, 'Using 37% of the processor · 1.2 GB of memory'],
    [null, 1.2 * 1024 ** 3, 'Using 1.2 GB of memory'],
    [0, null, 'Using 0% of the processor'],
    [null, null, null],
  ])('%s / %s', (cpu, bytes, expected) => {
    expect(usageLine(cpu, bytes)).toBe(expected);
  });
});

describe('screens this version has', () => {
  it('names only screens of the list', () => {
    for (const key of builtSettingsScreens) expect(settingsScreens.map((s) => s.key)).toContain(key);
    expect(isScreenBuilt('appearance')).toBe(true);
    expect(isScreenBuilt('storage')).toBe(true);
    expect(isScreenBuilt('import')).toBe(true);
    expect(isScreenBuilt('sorting')).toBe(true);
    expect(isScreenBuilt('updates')).toBe(true);
    expect(isScreenBuilt('nowhere')).toBe(false);
  });

  it.each([
    ['power', true], // a screen key
    ['defender', true], // a section of a built screen
    ['governor', true], // an alias into a built screen
    ['vault', true], // "This vault", on Vault & folders
    ['rawreturn', true], // moving RAW files back, on Vault & folders
    ['rawvault', true], // an alias into that section
    ['sorting', true], // Sorting & duplicates
    ['dispositions', true], // an alias into it
    ['categorystore', true], // its store section
    ['watched', true], // a section of Import
    ['videos', true], // where videos go, on Import
    ['videofolder', true], // an alias into the Import screen
    ['optins', true], // the opt-ins, on What leaves this computer
    ['steward', true], // the Steward profile, on Steward & AI
    ['stewardstats', true], // what Steward learned, on Steward & AI
    ['text', true], // reading text in photos, on Steward & AI
    ['aifeatures', true], // the AI features answer, on Steward & AI
    ['updates', true],
    ['edition', true], // the Edition section of Updates
    ['', false],
    ['toString', false],
    ['__proto__', false],
  ])('a link to %j is offered: %s', (key, offered) => {
    expect(settingsFocusBuilt(key)).toBe(offered);
  });

  it('reads no place into the names every object carries', () => {
    for (const key of ['toString', '__proto__', 'constructor', 'hasOwnProperty']) expect(resolveSettingsFocus(key)).toBeNull();
  });
});
