// The browser preview's answers for the "Vault & folders" screen's own commands: where the
// folders should go, and a working-copy cache that empties when asked.

import { registerPreviewAnswers } from '../../lib/preview/answers';
import { previewVaultHome } from '../../lib/preview/state';

let cache = { bytes: 1_932_735_283, count: 2_417 };

registerPreviewAnswers({
  library_advice: () => [
    `Keep the library on a drive of its own if you can, in ${previewVaultHome} or an Orrerium folder at the top of another drive.`,
    'Staging works best on the same drive as the library: the last step is then an instant rename.',
    'Put the duplicates archive on any drive with room. Nothing in it is needed to open the library.',
  ],
  screen_cache_status: () => ({ ...cache, cap_mb: 25_600 }),
  screen_cache_clear: () => {
    const freed = cache.bytes;
    const evicted = cache.count;
    cache = { bytes: 0, count: 0 };
    return { evicted, bytes_freed: freed };
  },
});
