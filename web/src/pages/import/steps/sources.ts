// What an import does with its source files, as the Review and Import steps say it: an
// archive is never changed, a copy leaves the sources alone, and a move clears out only
// what Orrerium has proved is in the library.

export type Mode = 'copy' | 'move';

/** The one line a finished Review step keeps about the sources. */
export function modeNote(isArchive: boolean, mode: Mode): string {
  return isArchive
    ? 'Orrerium never changes an archive, so this import always copies. The archive stays byte for byte as it is. No source files are cleared out of it.'
    : mode === 'move'
      ? 'You chose to clear out the source files. Once Orrerium has checked every copy, they go to the Trash.'
      : 'You chose to keep the source files. They stay exactly where they are.';
}

/** The "Source files:" summary under the Review and Import steps. */
export function sourceSummary(isArchive: boolean, mode: Mode): { head: string; lines: string[] } {
  return isArchive
    ? {
        head: 'None are cleared out. The archive stays exactly as it was.',
        lines: ['Orrerium never changes an archive.', 'It unpacks each photo, checks the copy and places it in your library.'],
      }
    : mode === 'move'
      ? {
          head: 'Cleared out only where Orrerium has checked the copy. They go to the Trash.',
          lines: [
            'Orrerium copies each photo into your library and reads the copy back.',
            'A source file goes to the Trash only after its copy is proved identical, byte for byte.',
            'A companion file that travelled with its photo goes with it.',
            'A duplicate that Orrerium did not bring in goes to the Trash too, once the copy it matched is proved to be in your library.',
            'If a check fails, that source file stays where it is.',
            'A file held for you to review stays where it is.',
            'A RAW file is never cleared out, even though Orrerium copies it in.',
            'With Verify every copy switched off, nothing is cleared out.',
          ],
        }
      : { head: 'Kept where they are.', lines: ['Orrerium copies each photo into your library and checks the copy.', 'Your source files stay exactly where they are.'] };
}

/**
 * The stage the Import step's progress names: an archive is read, then placed, in two
 * stages; a folder's files are copied in one, so it has no "2 of 2".
 */
export function goStageName(substage: string | null, isArchive: boolean): string {
  if (!isArchive) return 'Copying into your library';
  return substage === 'staging' ? 'Reading the archive · 1 of 2' : substage === 'placing' ? 'Placing files · 2 of 2' : 'Copying into your library';
}
