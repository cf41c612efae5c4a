import { describe, expect, it } from 'vitest'
import type { TransferRow } from '@/composables/useTransferQueue'
import {
  buildDisplayList,
  clickSelect,
  completionMessage,
  connectionMark,
  exportText,
  failedTabColour,
  formatElapsed,
  formatLeft,
  formatPercent,
  formatQueueBytes,
  formatSpeed,
  prefixSums,
  readColumnWidths,
  readDrawerHeight,
  rowHeight,
  rowWindow,
  shouldRunCompletion,
  type DisplayRow,
} from './queueDrawer'

function row(id: string, extra: Partial<TransferRow> = {}): TransferRow {
  return {
    transfer_id: id,
    file_name: `${id}.bin`,
    direction: 'upload',
    bytes_transferred: 0,
    total_bytes: 100,
    speed_bytes_per_sec: 0,
    is_complete: false,
    local_path: `/l/${id}`,
    remote_path: `/r/${id}`,
    session_id: 's1',
    server_url: 'sftp://u@h',
    priority: 'Normal',
    started_at: 0,
    status: 'queued',
    ...extra,
  }
}
const label = () => 'sftp://remote'

describe('row window', () => {
  // 20,000 rows, every 50th running (48 px) on the active tab, a group row in front.
  const rows = Array.from({ length: 20_000 }, (_, i) =>
    row(`t${i}`, i % 50 === 0 ? { status: 'transferring', bytes_transferred: 1 } : {}),
  )
  const list = buildDisplayList(rows, label)
  const heights = list.map((e) => rowHeight(e, 'active'))
  const sums = prefixSums(heights)

  it('sums 25 px rows and 48 px running rows', () => {
    expect(heights[0]).toBe(25)
    expect(heights[1]).toBe(48)
    expect(heights[2]).toBe(25)
    expect(sums[sums.length - 1]).toBe(25 + 400 * 48 + 19_600 * 25)
    expect(rowHeight(list[1], 'completed')).toBe(25)
  })

  it.each([
    ['the top', 0, 250, 0],
    ['the middle', 250_000, 250, undefined],
    ['the end', 1e9, 250, undefined],
  ])('renders about the visible rows plus 8 either side at %s', (_name, scroll, view, start) => {
    const top = Math.min(scroll, sums[sums.length - 1])
    const w = rowWindow(sums, top, view)
    if (start !== undefined) expect(w.start).toBe(start)
    expect(w.end - w.start).toBeLessThanOrEqual(Math.ceil(view / 25) + 1 + 16 + 1)
    expect(w.top).toBe(sums[w.start])
    expect(w.top + (sums[w.end] - sums[w.start]) + w.bottom).toBe(sums[sums.length - 1])
    // The row under the top edge is rendered.
    const first = sums.findIndex((s, i) => s <= top && sums[i + 1] > top)
    if (first >= 0) expect(w.start <= first && first < w.end).toBe(true)
  })

  it('handles an empty list', () => {
    expect(rowWindow(prefixSums([]), 0, 250)).toEqual({ start: 0, end: 0, top: 0, bottom: 0 })
  })
})

describe('running row formats', () => {
  it.each<[string, Partial<TransferRow>, number, string, string, string]>([
    ['no start time', { started_at: 0 }, 5000, '00:00:00 elapsed', '--:--:-- left', '0.0%'],
    [
      'an hour in',
      { started_at: 1000, bytes_transferred: 50, speed_bytes_per_sec: 3 },
      1000 + 3_723_000,
      '01:02:03 elapsed',
      '00:00:17 left',
      '50.0%',
    ],
    [
      'size reached',
      { started_at: 1, bytes_transferred: 100, speed_bytes_per_sec: 9 },
      1,
      '00:00:00 elapsed',
      '00:00:00 left',
      '100.0%',
    ],
    ['unknown size', { total_bytes: 0, started_at: 1 }, 1, '00:00:00 elapsed', '00:00:00 left', '0.0%'],
    [
      'unknown size, complete',
      { total_bytes: 0, is_complete: true, started_at: 1 },
      1,
      '00:00:00 elapsed',
      '00:00:00 left',
      '100.0%',
    ],
    ['over the size', { bytes_transferred: 250 }, 0, '00:00:00 elapsed', '00:00:00 left', '100.0%'],
  ])('%s', (_name, extra, now, elapsed, left, percent) => {
    const r = row('x', extra)
    expect(formatElapsed(r, now)).toBe(elapsed)
    expect(formatLeft(r)).toBe(left)
    expect(formatPercent(r)).toBe(percent)
  })

  it.each([
    [0, '0.0 B/s'],
    [undefined, '0.0 B/s'],
    [1023.7, '1023 B/s'],
    [1024, '1.0 KiB/s'],
    [1536, '1.5 KiB/s'],
    [1024 ** 2 * 2.25, '2.3 MiB/s'],
    [1024 ** 3 * 1.5, '1.50 GiB/s'],
  ])('speed %s is %s', (v, text) => expect(formatSpeed(v)).toBe(text))

  it.each([
    [0, 'empty'],
    [-5, 'empty'],
    [512, '512 B'],
    [2048, '2.0 KiB'],
    [1024 ** 2 * 3, '3.0 MiB'],
    [1024 ** 3 * 2, '2.00 GiB'],
  ])('queue remaining %s is %s', (v, text) => expect(formatQueueBytes(v)).toBe(text))
})

describe('export', () => {
  const at = new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 6))
  it('an empty tab gives exactly the three header lines', () => {
    const lines = exportText('failed', [], at).split('\n')
    expect(lines).toEqual([
      'Quillora Transfer Queue Export - Tab: failed - Date: 2026-01-02T03:04:05.006Z',
      '-'.repeat(80),
      'Server | Direction | Local File | Remote File | Size | Priority | Status/Error',
    ])
  })
  it('writes one line per row with its fallbacks', () => {
    const text = exportText(
      'active',
      [
        row('a', { server_url: '', local_path: '', total_bytes: 0, priority: '' }),
        row('b', { is_complete: true }),
        row('c', { is_complete: true, error: 'Skipped (file exists)', direction: 'download' }),
      ],
      at,
    )
    expect(text.split('\n').slice(3)).toEqual([
      'sftp://remote | upload | - | /r/a | 0 | Normal | Queued',
      'sftp://u@h | upload | /l/b | /r/b | 100 | Normal | Complete',
      'sftp://u@h | download | /l/c | /r/c | 100 | Normal | Skipped (file exists)',
    ])
  })
})

describe('grouping and selection', () => {
  const rows = [
    row('a', { server_url: 'sftp://x' }),
    row('b', { server_url: 'ftp://y' }),
    row('c', { server_url: 'sftp://x' }),
    row('d', { server_url: '', session_id: 'gone' }),
  ]
  it('groups by server in first-appearance order, each in list order', () => {
    const list = buildDisplayList(rows, () => '')
    expect(list.map((e: DisplayRow) => (e.type === 'group' ? `${e.label}:${e.count}` : e.id))).toEqual([
      'sftp://x:2',
      'a',
      'c',
      'ftp://y:1',
      'b',
      'sftp://remote:1',
      'd',
    ])
  })
  it('Shift-click selects by list order across groups; Ctrl toggles; a click selects one', () => {
    let s = clickSelect({ selected: new Set(), anchor: null }, 'a', rows, { ctrl: false, shift: false })
    s = clickSelect(s, 'c', rows, { ctrl: false, shift: true })
    // "b" lies between a and c in the list, though in another group on screen.
    expect([...s.selected]).toEqual(['a', 'b', 'c'])
    expect(s.anchor).toBe('a')
    s = clickSelect(s, 'b', rows, { ctrl: true, shift: false })
    expect([...s.selected].sort()).toEqual(['a', 'c'])
    expect(s.anchor).toBe('b')
    s = clickSelect(s, 'd', rows, { ctrl: false, shift: false })
    expect([...s.selected]).toEqual(['d'])
  })
})

describe('completion', () => {
  const base = {
    previous: 3,
    current: 0,
    isCancellingAll: false,
    isScanning: false,
    isQueueProcessing: true,
    removalInProgress: false,
  }
  it.each([
    ['the last row finished', {}, true],
    ['rows still active', { current: 1 }, false],
    ['nothing was active', { previous: 0 }, false],
    ['at start', { previous: null }, false],
    ['during a cancel-all', { isCancellingAll: true }, false],
    ['while a crawl scans', { isScanning: true }, false],
    ['while the queue is paused', { isQueueProcessing: false }, false],
    ['after a removal from the menu', { removalInProgress: true }, false],
  ])('%s', (_name, change, runs) => expect(shouldRunCompletion({ ...base, ...change })).toBe(runs))

  it('says how the queue ended', () => {
    expect(completionMessage(0)).toBe('All transfers completed successfully!')
    expect(completionMessage(2)).toBe('Queue finished – 2 failed or skipped')
  })
})

describe('status bar and stored values', () => {
  it.each([
    ['sftp', true],
    ['ftps', true],
    ['ftp', false],
  ])('the connection mark of %s is secure: %s', (protocol, secure) => {
    const mark = connectionMark(protocol)!
    expect(mark.secure).toBe(secure)
    expect(mark.title === 'Secure SFTP connection active').toBe(secure)
  })
  it('colours the failed tab amber only when every row was skipped or ignored', () => {
    expect(
      failedTabColour([row('a', { error: 'Skipped (file exists)' }), row('b', { error: 'Ignored by pattern' })]),
    ).toBe('#d97706')
    expect(failedTabColour([row('a', { error: 'Skipped (file exists)' }), row('b', { error: 'Write error' })])).toBe(
      '#dc2626',
    )
    expect(failedTabColour([])).toBe('#dc2626')
  })
  it.each([
    [null, 180],
    ['79', 180],
    ['80', 80],
    ['500', 500],
    ['x', 180],
    ['', 180],
  ])('stored height %s gives %s', (text, h) => expect(readDrawerHeight(text)).toBe(h))
  it('lays stored widths over the defaults', () => {
    expect(readColumnWidths('{"local":300,"bogus":"x"}')).toMatchObject({ local: 300, remote: 280, size: 95 })
    expect(readColumnWidths('not json').local).toBe(420)
    expect(readColumnWidths('[1,2]').local).toBe(420)
  })
})
