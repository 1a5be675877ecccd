// The settings record as the back end sends it (snake_case keys). Only the fields the
// frame reads are named; the record is always sent back whole.
export interface Settings {
  library_root: string | null;
  theme: string;
  relay_checkin?: boolean;
  [field: string]: unknown;
}
