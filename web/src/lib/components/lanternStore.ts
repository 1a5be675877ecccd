// The front end's one store of "Learn more" content. Content that fails the validator is
// reported on the console and not shown.

import { createLanternStore, type LanternContent } from './lantern';

const content: Record<string, unknown> = {
  import: {
    id: 'import',
    title: 'Why some imports take longer',
    lead: 'Where your photos come from changes how long an import takes. Here is what Orrerium does, and why.',
    sections: [
      {
        heading: 'Why an archive takes longer',
        body: 'A ZIP, RAR, CBZ or CBR is read from start to end as one stream. Orrerium reads its listing first, then unpacks each photo into a staging folder on the library drive before it checks and files it. A folder needs none of that unpacking.',
      },
      {
        heading: 'Why photos on another drive take longer',
        body: 'Every photo is read from where it is, written to the library drive and read back to check the copy byte for byte. When those are two drives, the slower one sets the pace. A memory card, a USB stick or a network share is often much slower than an internal drive.',
      },
      {
        heading: 'Why a big library adds to the start',
        body: 'Each new photo is compared with everything you have imported before, by its exact content and by how it looks. The more photos your library holds, the more there is to compare with, so the scan before the copy takes a little longer on a big library.',
      },
      {
        heading: 'What the speed and the time left mean',
        body: 'The speed counts the photos finished recently. The time left is worked out from that speed and from what is still to do, so it changes when the import reaches bigger files or a slower drive. Take it as a guide, not a promise.',
      },
    ],
    facts: [
      { text: 'Every copy is read back and checked byte for byte before it counts as imported.' },
      { text: 'The folder you import from is not changed unless you choose Move. An archive is never changed.' },
      { text: 'A photo already in your library is skipped, not copied again.' },
      { text: 'You can pause an import and pick it up again later, even after closing Orrerium.' },
      { text: 'RAW files are larger than JPEGs, so the same number of photos means more data to copy.' },
      { text: 'A password-protected archive cannot be read. Orrerium refuses it and says so.' },
      { text: 'An import does not start while the library drive is below its free-space floor.' },
      { text: 'Thumbnails and photo details are made after the copy. Your photos are already safe in your library while that runs.' },
      { text: 'Imports send nothing anywhere. Your photos stay on your own drives.' },
    ],
    updated: '2026-12-18',
  },
};

export const lanternStore = createLanternStore({
  load: (id) => (Object.hasOwn(content, id) ? (content[id] as LanternContent) : null),
  onInvalid: (id, errors) => console.error(`Learn more: "${id}" is not shown`, errors),
  onError: (id, error) => console.error(`Learn more: "${id}" could not be loaded`, error),
});
