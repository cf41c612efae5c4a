// Where the page's start-up went, in milliseconds from its navigation start, read from the engine's
// performance entries and the marks the entry script sets; `origin` is that start in milliseconds
// since 1970, so a reader outside the page can place the marks on its own clock.
export const EVALUATED_MARK = 'quillora-evaluated'
export const MOUNTED_MARK = 'quillora-mounted'

function markAt(name: string): number | undefined {
  return performance.getEntriesByName(name, 'mark')[0]?.startTime
}

export function startMarks(): Record<string, number> {
  const marks: Record<string, number> = { origin: performance.timeOrigin }
  const nav = performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming | undefined
  if (nav) {
    marks.html = nav.responseEnd
    marks.parsed = nav.domInteractive
  }
  // The engine keeps no resource entries for the page's own scheme: the scripts' share is the time
  // from the parsed page to the entry script's first line.
  const evaluated = markAt(EVALUATED_MARK)
  if (evaluated !== undefined) marks.evaluated = evaluated
  const mounted = markAt(MOUNTED_MARK)
  if (mounted !== undefined) marks.mounted = mounted
  const paint =
    performance.getEntriesByName('first-contentful-paint')[0] ?? performance.getEntriesByName('first-paint')[0]
  if (paint) marks.paint = paint.startTime
  marks.ready = performance.now()
  return marks
}
