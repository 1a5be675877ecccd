import { describe, expect, it } from 'vitest';
import { toolsToggleLabel, type LibraryTool } from './tools';

describe('the library tools', () => {
  it('name the tools on the toggle in their order', () => {
    const tool = (name: string, order: number) => ({ name, order, component: (() => {}) as unknown as LibraryTool['component'] });
    const tools = [tool('RAW + JPEG pairs', 1), tool('metadata merge', 2)];
    expect(toolsToggleLabel(tools, false)).toBe('Show the library tools: RAW + JPEG pairs, metadata merge');
    expect(toolsToggleLabel(tools, true)).toBe('Hide the library tools');
  });
});
