// The run's calls to the program's command bridge.
import { callCommand } from '../e2e/harness.mjs';

// fetch keeps the connection of the last call for the next one, and the program closes a
// connection that stays idle for a minute. The run's checks hold its event loop for longer
// than that on a large library (the consistency check and the hashing run synchronously), so
// the program's close has arrived but has not yet been read when the next call goes out: that
// call is written to a closed connection and fails with EPIPE, a fault of the run's and not
// the program's. Letting the loop read what arrived first (the socket's end, then its close)
// makes fetch drop that connection and open a new one.
export async function askProgram(app, name, args = {}) {
  await new Promise((resolve) => setImmediate(resolve));
  await new Promise((resolve) => setTimeout(resolve, 1));
  return callCommand(app, name, args);
}
