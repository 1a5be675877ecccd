// The run's calls to the program's command bridge.
import { callCommand } from '../e2e/harness.mjs';

// Each call goes on a connection of its own. A connection kept for the next call may be closed
// by the program at any moment between calls (it closes one left idle for a minute), and a call
// written just as that close is on its way is lost without an answer: fetch says EPIPE or
// "other side closed", and cannot tell whether the program read it. Only a call that changes
// nothing could be sent again then, and the run's calls are mostly ones that change things.
// The run's synchronous checks of a large library hold its event loop for minutes (a check
// after a restart hashes thousands of photos), far past that minute: letting the loop read what
// had arrived before the call was not enough, as the first call after such a check still met a
// close. On a connection of its own a call is that connection's first request, which the
// program never closes as idle.
export async function askProgram(app, name, args = {}) {
  return callCommand(app, name, args, { ownConnection: true });
}
