// What the program says about the Trash, in one place: it keeps no Trash of its own, what it
// removes goes to the desktop's Trash, and how a file comes back from there.

/** Where removed files go and how one is brought back by hand. */
export const desktopTrash =
  "Orrerium has no Trash of its own: what it removes goes to your desktop's Trash. To bring a file back, open your file manager, choose Trash in its side bar, select the file and choose Restore: it goes back to the folder it came from.";

/** What each way back brings back of a photo that left the library. */
export const photoWaysBack =
  "Undo, in the side bar, brings it back with everything Orrerium knew about it. Restoring it from your desktop's Trash brings back only the file, without its place in Orrerium.";
