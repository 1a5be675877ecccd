// The front end's one store of "Learn more" content. Content that fails the validator is
// reported on the console and not shown.

import { createLanternStore, type LanternContent } from './lantern';

const content: Record<string, unknown> = {
  import: {
    id: 'import',
    title: 'How Orrerium imports your photos',
    lead: 'Orrerium copies your photos into the vault, checks every copy and files it by year and month. The folder you import from is left as it was.',
    sections: [
      {
        heading: 'First a scan',
        body: 'Orrerium first looks through the folder or archive and lists what it found: new photos, photos already in your library and files it will not take. Nothing is copied during the scan.',
      },
      {
        heading: 'Then the copy',
        body: 'When you say go, each photo is copied into the vault and read back to check that the copy is whole.\n\n- A copy that does not match is not kept.\n- Photos already in your library are skipped.',
      },
      {
        heading: 'Then the processing',
        body: 'After the copy Orrerium makes thumbnails and reads the details of each photo. Your photos are already safe in your library while this runs.',
      },
    ],
    facts: [{ text: 'You can pause an import and pick it up again later, even after closing Orrerium.' }],
    updated: '2026-12-01',
  },
};

export const lanternStore = createLanternStore({
  load: (id) => (Object.hasOwn(content, id) ? (content[id] as LanternContent) : null),
  onInvalid: (id, errors) => console.error(`Learn more: "${id}" is not shown`, errors),
  onError: (id, error) => console.error(`Learn more: "${id}" could not be loaded`, error),
});
