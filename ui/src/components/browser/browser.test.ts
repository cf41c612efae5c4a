import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { FileEntry } from '@/composables/useBrowserListing'
import type { BatchReport } from '@/composables/transferTypes'
import {
  mayOfferSourceDeletion,
  quickLookStep,
  resolveTarget,
  type MoveOutcome,
  type TargetInputs,
} from './browserRules'
import { bannerTitle, useConnectionWatch } from './connectionWatch'

describe('connection watch', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  // Pings answer from the list in turn (true: alive); reconnects answer from theirs (an id or a failure).
  function watch(pings: boolean[], reconnects: (string | Error)[] = []) {
    let session = 's1'
    const log: string[] = []
    const w = useConnectionWatch({
      sessionId: () => session,
      ping: async () => {
        const ok = pings.shift() ?? true
        log.push(`ping ${ok ? 'ok' : 'fail'}`)
        return ok
      },
      reconnect: async () => {
        const next = reconnects.shift() ?? 's2'
        log.push(`reconnect ${next instanceof Error ? 'fails' : next}`)
        if (next instanceof Error) throw next
        session = next
      },
      now: () => Date.now(),
    })
    return { w, log }
  }
  const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms)

  it.each<[string, boolean[], number, string[], boolean]>([
    ['a healthy tick pings once', [true], 25_000, ['ping ok'], false],
    [
      'a failed ping is tried again 1.5 s later and shows the banner',
      [false, false],
      25_000 + 1_500,
      ['ping fail', 'ping fail'],
      true,
    ],
    ['a failed ping that recovers shows nothing', [false, true], 25_000 + 1_500, ['ping fail', 'ping ok'], false],
  ])('%s', async (_name, pings, ms, expected, banner) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { w, log } = watch(pings)
    w.start()
    await advance(ms)
    expect(log).toEqual(expected)
    expect(w.shown.value).toBe(banner)
    w.stop()
  })

  it('a gap over 40 s (sleep) pings twice even when the first answers', async () => {
    const { w, log } = watch([true, false])
    w.start()
    // The computer sleeps: the clock jumps 60 s between two ticks.
    vi.setSystemTime(Date.now() + 60_000)
    const tick = w.tick()
    await advance(1_500)
    await tick
    expect(log).toEqual(['ping ok', 'ping fail'])
    expect(w.shown.value).toBe(true)
    expect(w.countdown.value).toBe(5)
    w.stop()
  })

  it('counts down 5 s, reconnects to a new id, and hides the banner', async () => {
    const { w, log } = watch([false, false], ['s2'])
    w.start()
    await advance(25_000 + 1_500)
    await advance(4_000)
    expect(w.countdown.value).toBe(1)
    await advance(1_000)
    expect(log).toEqual(['ping fail', 'ping fail', 'reconnect s2'])
    expect(w.shown.value).toBe(false)
    w.stop()
  })

  it('a server that stays down is retried every 10 s until dismissed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { w, log } = watch(Array(40).fill(false), [new Error('down'), new Error('down'), new Error('down')])
    w.start()
    await advance(25_000 + 1_500 + 5_000)
    expect(log.filter((l) => l.startsWith('reconnect'))).toEqual(['reconnect fails'])
    expect(w.countdown.value).toBe(10)
    await advance(10_000)
    await advance(10_000)
    expect(log.filter((l) => l.startsWith('reconnect'))).toHaveLength(3)
    w.dismiss()
    await advance(20_000)
    expect(log.filter((l) => l.startsWith('reconnect'))).toHaveLength(3)
    expect(w.shown.value).toBe(false)
    // The next failed tick shows it again.
    await advance(5_500)
    expect(w.shown.value).toBe(true)
    w.stop()
  })

  it('the online event reconnects at once when the ping fails, and a running reconnect blocks another', async () => {
    let release: () => void = () => {}
    let calls = 0
    const w = useConnectionWatch({
      sessionId: () => 's1',
      ping: async () => false,
      reconnect: () =>
        new Promise<void>((r) => {
          calls++
          release = r
        }),
    })
    const first = w.online()
    await advance(0)
    void w.reconnect()
    void w.online()
    await advance(0)
    expect(calls).toBe(1)
    release()
    await first
  })

  it.each([
    ['sftp', 'SFTP'],
    ['ftp', 'FTP'],
    ['ftps', 'FTPS'],
    [undefined, 'SFTP'],
  ])('banner of %s', (p, label) => expect(bannerTitle(p)).toBe(`${label} Connection Dropped`))
})

describe('target rule', () => {
  const base: TargetInputs = {
    pane: 'remote',
    menuOpen: false,
    menuPane: 'remote',
    leftSessionId: null,
    currentSessionId: 's1',
    localFolder: '/home/u',
    leftFolder: '/left',
    rightFolder: '/srv',
  }
  it.each<[string, Partial<TargetInputs>, ReturnType<typeof resolveTarget>]>([
    ['a left action on the local file system', { pane: 'local' }, { kind: 'local', folder: '/home/u' }],
    [
      'a left action on a left session',
      { pane: 'local', leftSessionId: 's2' },
      { kind: 'remote', sessionId: 's2', folder: '/left', left: true },
    ],
    ['a right action', {}, { kind: 'remote', sessionId: 's1', folder: '/srv', left: false }],
    [
      'a right action naming its session',
      { sessionId: 's3' },
      { kind: 'remote', sessionId: 's3', folder: '/srv', left: false },
    ],
    ['a right action without a session', { currentSessionId: null }, null],
    [
      'a menu action while the menu is open on the left',
      { fromMenu: true, menuOpen: true, menuPane: 'local', leftSessionId: 's2' },
      { kind: 'remote', sessionId: 's2', folder: '/left', left: true },
    ],
    [
      'a menu pane that is closed does not count',
      { fromMenu: true, menuOpen: false, menuPane: 'local' },
      { kind: 'remote', sessionId: 's1', folder: '/srv', left: false },
    ],
    [
      'a key action keeps its own pane',
      { fromMenu: false, menuOpen: true, menuPane: 'local' },
      { kind: 'remote', sessionId: 's1', folder: '/srv', left: false },
    ],
  ])('%s', (_name, inputs, target) => expect(resolveTarget({ ...base, ...inputs })).toEqual(target))
})

describe('F6: offering to delete the sources', () => {
  const files: FileEntry[] = ['a', 'b', 'c'].map((n) => ({ name: n, path: `/l/${n}`, is_dir: false }))
  const report = (outcomes: string[], cancelled = false): BatchReport => ({
    cancelled,
    rows: new Map(outcomes.map((o, i) => [`id${i}`, { source: files[i].path, outcome: o as 'completed' }])),
  })
  const ok: MoveOutcome = {
    cancelSeen: false,
    cancellingNow: false,
    lastCancelAt: 0,
    notedAt: 100,
    failedBefore: 2,
    failedAfter: 2,
    files,
    reports: [report(['completed', 'completed', 'completed'])],
    removed: new Set(),
  }
  it.each<[string, Partial<MoveOutcome>, boolean]>([
    ['every file arrived', {}, true],
    ['one upload failed', { reports: [report(['completed', 'failed', 'completed'])], failedAfter: 3 }, false],
    ['one was skipped (failed count unchanged)', { reports: [report(['completed', 'skipped', 'completed'])] }, false],
    ['one row is missing', { reports: [report(['completed', 'completed'])] }, false],
    ['the failed count grew elsewhere', { failedAfter: 3 }, false],
    ['a cancel-all was seen', { cancelSeen: true }, false],
    ['a cancel-all is under way', { cancellingNow: true }, false],
    ['a cancel happened after the start', { lastCancelAt: 101 }, false],
    ['the batch was cancelled', { reports: [report(['completed', 'completed', 'completed'], true)] }, false],
    ['a row was removed by the user', { removed: new Set(['id1']) }, false],
    ['nothing was sent', { reports: [] }, false],
  ])('%s', (_name, change, offered) => expect(mayOfferSourceDeletion({ ...ok, ...change })).toBe(offered))
})

describe('quick look steps', () => {
  const rows = [{ is_dir: true }, { is_dir: false }, { is_dir: true }, { is_dir: false }, { is_dir: false }]
  it.each<[number, 1 | -1, number | null]>([
    [1, 1, 3],
    [3, 1, 4],
    [4, 1, 1],
    [1, -1, 4],
    [3, -1, 1],
    [0, 1, 1],
  ])('from %s by %s lands on %s, skipping folders and wrapping', (from, step, to) =>
    expect(quickLookStep(rows, from, step)).toBe(to),
  )
  it('a list of folders has no file to land on', () => expect(quickLookStep([{ is_dir: true }], 0, 1)).toBeNull())
})
