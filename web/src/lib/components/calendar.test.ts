import { describe, expect, it } from 'vitest';
import { dayForKey, monthOf, monthTitle, monthWeeks, shiftDay, shiftMonth, todayDay } from './calendar';

describe('the calendar of a date field', () => {
  it.each([
    // year, month, first day shown, last day shown
    [2025, 3, '2025-02-24', '2025-04-06'], // March 2025 starts on a Saturday
    [2024, 4, '2024-04-01', '2024-05-12'], // April 2024 starts on a Monday: no day of March
    [2024, 2, '2024-01-29', '2024-03-10'], // a leap February
    [2026, 12, '2026-11-30', '2027-01-10'], // across the turn of the year
  ])('%i-%i shows six Monday-first weeks from %s to %s', (year, month, first, last) => {
    const weeks = monthWeeks(year, month);
    expect(weeks).toHaveLength(6);
    expect(weeks.every((w) => w.length === 7)).toBe(true);
    expect(weeks[0][0]).toBe(first);
    expect(weeks[5][6]).toBe(last);
    const days = weeks.flat();
    // Every day once, one after the other.
    for (let i = 1; i < days.length; i++) expect(days[i]).toBe(shiftDay(days[i - 1], 1));
    const inMonth = days.filter((d) => monthOf(d).month === month && monthOf(d).year === year);
    expect(inMonth[0].endsWith('-01')).toBe(true);
    expect(inMonth.length).toBe(new Date(year, month, 0).getDate());
  });

  it('moves by day, week and month, keeping to the end of a shorter month', () => {
    expect(shiftDay('2024-12-31', 1)).toBe('2025-01-01');
    expect(shiftDay('2024-03-01', -1)).toBe('2024-02-29');
    expect(shiftMonth('2025-01-31', 1)).toBe('2025-02-28');
    expect(shiftMonth('2024-03-31', -1)).toBe('2024-02-29');
    expect(shiftMonth('2025-01-15', -1)).toBe('2024-12-15');
    expect(shiftMonth('2025-12-31', 14)).toBe('2027-02-28');
  });

  it.each([
    ['ArrowLeft', '2025-03-06'],
    ['ArrowRight', '2025-03-08'],
    ['ArrowUp', '2025-02-28'],
    ['ArrowDown', '2025-03-14'],
    ['PageUp', '2025-02-07'],
    ['PageDown', '2025-04-07'],
    ['Home', '2025-03-03'],
    ['End', '2025-03-09'],
    ['Enter', null],
    ['a', null],
  ])('from Friday 2025-03-07, %s goes to %s', (key, day) => {
    expect(dayForKey(key, '2025-03-07')).toBe(day);
  });

  it('names months and today', () => {
    expect(monthTitle(2025, 3)).toBe('March 2025');
    expect(monthOf('2025-12-01')).toEqual({ year: 2025, month: 12 });
    expect(todayDay(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05');
  });

  it('keeps early years as they are', () => {
    expect(monthWeeks(1005, 1)[0]).toContain('1005-01-01');
    expect(shiftDay('1005-01-01', -1)).toBe('1004-12-31');
  });
});
