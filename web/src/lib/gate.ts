// What the back end says about the work that holds the library: sent as the
// `gate_status` event whenever it changes, and to every new event stream.
export interface GateStatus {
  held: boolean;
  winding_down: boolean;
  kind: string | null;
  what: string | null;
  page: string | null;
  finishing: null | { what: string; done: number; total: number };
}
