// Which pages this build of Orrerium has. The page registry (pages.ts) fills it in once, as
// the page modules load; pages ask it before they offer a link to another page, so that no
// link leads to a page that is not in this version. It lives apart from the registry
// because the pages themselves are what the registry imports.

let built: ReadonlySet<string> = new Set();

export function setBuiltPages(keys: Iterable<string>): void {
  built = new Set(keys);
}

export function pageBuilt(key: string): boolean {
  return built.has(key);
}
