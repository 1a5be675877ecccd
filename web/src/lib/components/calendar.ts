// The month grid of the date fields' calendar: which days a month shows, Monday first, and
// how the keyboard moves through them. Days are the back end's form, YYYY-MM-DD.

const two = (n: number) => String(n).padStart(2, '0');

const monthWords = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

/** Monday to Sunday, as the grid's column heads. */
export const weekdayHeads = ['Mo', 'Tu', 'We', 'Th', 'Fr', 'Sa', 'Su'];

function ymd(date: Date): string {
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

// Noon, so that no clock change can move a day into its neighbour.
function dateOf(day: string): Date {
  const [y, m, d] = day.split('-').map(Number);
  const date = new Date(2000, 0, 1, 12);
  date.setFullYear(y, m - 1, d);
  return date;
}

/** Today in the computer's own time zone. */
export function todayDay(now = new Date()): string {
  return ymd(now);
}

/** The year and month (1 to 12) a day falls in. */
export function monthOf(day: string): { year: number; month: number } {
  const date = dateOf(day);
  return { year: date.getFullYear(), month: date.getMonth() + 1 };
}

/** "March 2025". */
export function monthTitle(year: number, month: number): string {
  return `${monthWords[month - 1] ?? ''} ${year}`;
}

/** Six weeks of seven days, Monday first, holding the whole month and the days around it. */
export function monthWeeks(year: number, month: number): string[][] {
  const first = new Date(2000, 0, 1, 12);
  first.setFullYear(year, month - 1, 1);
  const back = (first.getDay() + 6) % 7;
  const start = new Date(first);
  start.setDate(1 - back);
  const weeks: string[][] = [];
  for (let w = 0; w < 6; w++) {
    const week: string[] = [];
    for (let d = 0; d < 7; d++) {
      const day = new Date(start);
      day.setDate(start.getDate() + w * 7 + d);
      week.push(ymd(day));
    }
    weeks.push(week);
  }
  return weeks;
}

/** The day `by` days after (or before) `day`. */
export function shiftDay(day: string, by: number): string {
  const date = dateOf(day);
  date.setDate(date.getDate() + by);
  return ymd(date);
}

/** The same day `by` months later (or earlier), on the month's last day when it is shorter. */
export function shiftMonth(day: string, by: number): string {
  const date = dateOf(day);
  const wanted = date.getDate();
  date.setDate(1);
  date.setMonth(date.getMonth() + by);
  const last = new Date(date.getFullYear(), date.getMonth() + 1, 0).getDate();
  date.setDate(Math.min(wanted, last));
  return ymd(date);
}

/** Where a key moves the calendar's focus from `day`, or null for a key it leaves alone. */
export function dayForKey(key: string, day: string): string | null {
  switch (key) {
    case 'ArrowLeft':
      return shiftDay(day, -1);
    case 'ArrowRight':
      return shiftDay(day, 1);
    case 'ArrowUp':
      return shiftDay(day, -7);
    case 'ArrowDown':
      return shiftDay(day, 7);
    case 'PageUp':
      return shiftMonth(day, -1);
    case 'PageDown':
      return shiftMonth(day, 1);
    case 'Home':
      return shiftDay(day, -((dateOf(day).getDay() + 6) % 7));
    case 'End':
      return shiftDay(day, 6 - ((dateOf(day).getDay() + 6) % 7));
    default:
      return null;
  }
}
