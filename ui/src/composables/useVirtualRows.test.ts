import { describe, expect, it } from 'vitest'
import { computeRowWindow, estimateRowHeight, scrollOffsetForRow } from './useVirtualRows'

describe('row window', () => {
  it('renders every row up to 150, or when the row height is unknown', () => {
    const all = { isVirtualized: false, startIndex: 0, endIndex: 150, topSpacerHeight: 0, bottomSpacerHeight: 0 }
    expect(computeRowWindow(150, 5000, 600, 24)).toEqual(all)
    expect(computeRowWindow(100_000, 5000, 600, 0)).toEqual({ ...all, endIndex: 100_000 })
  })

  it('renders a screenful plus 30 rows above and below from 151 rows on', () => {
    expect(computeRowWindow(151, 0, 600, 24)).toEqual({
      isVirtualized: true,
      startIndex: 0,
      endIndex: 85,
      topSpacerHeight: 0,
      bottomSpacerHeight: 66 * 24,
    })
    // Scrolled to row 1000 of 100,000: 30 rows of overscan above it.
    const w = computeRowWindow(100_000, 1000 * 24, 600, 24)
    expect([w.startIndex, w.endIndex - w.startIndex, w.topSpacerHeight]).toEqual([970, 85, 970 * 24])
    expect(w.topSpacerHeight + (w.endIndex - w.startIndex) * 24 + w.bottomSpacerHeight).toBe(100_000 * 24)
  })

  it('keeps the viewport at least 420 px and the offset at least 0', () => {
    expect(computeRowWindow(1000, -50, 100, 20)).toMatchObject({ startIndex: 0, endIndex: 21 + 60 })
  })

  it('at the end never starts past the last row and leaves no bottom spacer', () => {
    const w = computeRowWindow(200, 1e9, 600, 24)
    expect([w.startIndex, w.endIndex, w.bottomSpacerHeight]).toEqual([199, 200, 0])
    const last = computeRowWindow(200, (200 - 25) * 24, 600, 24)
    expect([last.endIndex, last.bottomSpacerHeight]).toEqual([200, 0])
  })
})

describe('scrollOffsetForRow', () => {
  // 1,000 rows of 24 px, a 480 px viewport, the header 30 px.
  const at = (index: number, offset: number) => scrollOffsetForRow(index, 1000, offset, 480, 24, 30)

  it.each([
    ['the parent row from below', -1, 500, 0],
    ['the parent row at the top', -1, 0, undefined],
    ['row 0 from far below lands under the header', 0, 20_000, 0],
    ['a row above the view lands at the top', 100, 5000, 2400],
    ['a row in view needs no scroll', 10, 0, undefined],
    ['a row below the view lands at the bottom', 50, 0, 30 + 51 * 24 - 480],
    ['a row past the end is clamped to the last', 5000, 0, 30 + 1000 * 24 - 480],
  ])('%s', (_name, index, offset, expected) => {
    expect(at(index, offset)).toBe(expected)
  })

  it('answers none without rows or row height, and sees at least 6 rows', () => {
    expect([scrollOffsetForRow(3, 0, 0, 480, 24), scrollOffsetForRow(3, 10, 0, 480, 0)]).toEqual([undefined, undefined])
    // A 10 px viewport still counts as 6 rows: row 4 is in view.
    expect(scrollOffsetForRow(4, 100, 0, 10, 24, 0)).toBeUndefined()
  })
})

describe('estimateRowHeight', () => {
  it.each([
    [12, 'normal', 25],
    [12, 'compact', 21],
    [12, 'relaxed', 29],
    [14, 'whatever', 28],
    [8, 'normal', 24],
    [undefined, 'normal', 25],
    [Number.NaN, 'normal', 25],
    [-3, 'compact', 21],
  ])('font %s, density %s: %s px', (size, density, height) => {
    expect(estimateRowHeight(size, density)).toBe(height)
  })
})
