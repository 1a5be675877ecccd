// What every settings screen is given by the frame.
import type { Settings } from '../../lib/settings';
import type { OpenMap } from './model';

export interface ScreenProps {
  s: Settings;
  apply: (patch: Partial<Settings>) => Promise<boolean>;
  focusSection: string | null;
  open: OpenMap;
}
