// The All metadata sheet's record, its filter and the text "Copy all" puts on the clipboard.

export interface MetadataField {
  key: string;
  value: string;
}

export interface MetadataGroup {
  code: string;
  label: string;
  fields: MetadataField[];
}

export interface MetadataView {
  source: 'catalog' | 'file' | 'none';
  path: string | null;
  groups: MetadataGroup[];
  total: number;
  empty_reason: string | null;
  limits: string[];
}

/** The groups with only the fields whose key or value holds the text, ignoring case; empty groups dropped. */
export function filterGroups(groups: MetadataGroup[], text: string): MetadataGroup[] {
  const needle = text.trim().toLowerCase();
  if (needle === '') return groups;
  return groups
    .map((g) => ({ ...g, fields: g.fields.filter((f) => f.key.toLowerCase().includes(needle) || String(f.value).toLowerCase().includes(needle)) }))
    .filter((g) => g.fields.length > 0);
}

export function countShown(groups: MetadataGroup[]): number {
  return groups.reduce((sum, g) => sum + g.fields.length, 0);
}

export function sourceWords(source: MetadataView['source']): string | null {
  if (source === 'catalog') return 'from the catalog';
  if (source === 'file') return 'read from the file just now';
  return null;
}

export function fieldLine(f: MetadataField): string {
  return `${f.key}: ${f.value}`;
}

/** The name (or path), the path, a blank line, then per group "[Label]" and its lines, groups apart by blank lines. */
export function copyAllText(title: string, path: string | null, groups: MetadataGroup[]): string {
  const blocks = groups.map((g) => [`[${g.label}]`, ...g.fields.map(fieldLine)].join('\n'));
  return `${title}\n${path ?? ''}\n\n${blocks.join('\n\n')}`;
}
