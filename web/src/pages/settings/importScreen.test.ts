import { describe, expect, it } from 'vitest';
import { badgeView, moveConsequences, orderSteps, pipelineLanes, pipelineStages } from './importScreen';

describe('the stages of an import', () => {
  it('groups consecutive stages of one lane and numbers them across the whole list', () => {
    const lanes = pipelineLanes();
    expect(lanes.map((l) => [l.lane, l.stages.length])).toEqual([
      ['Scanned Once', 1],
      ['Every File — In Parallel', 7],
      ['Every File — One At A Time', 5],
    ]);
    expect(lanes.flatMap((l) => l.stages.map((s) => s.n))).toEqual(pipelineStages.map((_, i) => i + 1));
  });

  it('starts a new lane when a lane comes back after another', () => {
    const stages = [pipelineStages[0], pipelineStages[1], pipelineStages[0]];
    expect(pipelineLanes(stages).map((l) => l.stages.map((s) => s.n))).toEqual([[1], [2], [3]]);
  });

  it.each([
    ['always', 'always', 'accent'],
    ['photos only', 'photos only', 'good'],
    ['settings: Verify Copies', 'Settings — Verify Copies', 'dim'],
    ['policy', 'policy', 'purple'],
    ['conditional', 'conditional', 'warn'],
  ])('the badge %j reads %j in tone %s', (badge, text, tone) => expect(badgeView(badge)).toEqual({ text, tone }));

  it('speaks of the Trash and of Linux paths only', () => {
    const all = [...pipelineStages.map((s) => s.detail), ...moveConsequences, ...orderSteps].join('\n');
    expect(all).not.toMatch(/Recycle Bin|\\/);
  });
});
