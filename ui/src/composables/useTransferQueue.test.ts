import { sftpCancelAllTransfers, sftpCancelTransfer, sftpResetCancelTransfers } from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from '@/bridge/fake'
import { TransferPump } from './transferPump'
import { formatLeft, formatSpeed, isStalled, rowReason, shownSpeed, STALL_MS } from '@/components/drawer/queueDrawer'
import {
  CANCEL_NOTES,
  CANCELLED_BY_USER,
  VIEW_FRAME_MS,
  useTransferQueue,
  workerCount,
  type TransferRow,
} from './useTransferQueue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

function row(id: string, extra: Partial<TransferRow> = {}): TransferRow {
  return {
    transfer_id: id,
    file_name: id,
    direction: 'upload',
    bytes_transferred: 0,
    total_bytes: 100,
    speed_bytes_per_sec: 0,
    is_complete: false,
    local_path: `/l/${id}`,
    remote_path: `/r/${id}`,
    session_id: 's',
    server_url: 'sftp://u@h',
    priority: 'Normal',
    started_at: 0,
    status: 'queued',
    ...extra,
  }
}

const ids = (rows: readonly TransferRow[]) => rows.map((r) => r.transfer_id)
const calls = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).length

type Q = ReturnType<typeof useTransferQueue>

function queue() {
  const clearFolderProgress = vi.fn()
  return { q: useTransferQueue({ clearFolderProgress }), clearFolderProgress }
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  fakeBridge.reset()
  for (const cmd of [
    sftpCancelTransfer.commandName,
    sftpCancelAllTransfers.commandName,
    sftpResetCancelTransfers.commandName,
  ])
    fakeBridge.handle(cmd, () => null)
})
afterEach(() => vi.useRealTimers())

describe('settings', () => {
  it.each([
    [null, 3, 3],
    ['0', 3, 3],
    ['many', 3, 3],
    ['1', 1, 1],
    ['7', 7, 7],
    ['15', 15, 10],
  ])('"quillora_max_transfers" %j gives %i, and %i workers', (stored, value, workers) => {
    if (stored !== null) localStorage.setItem('quillora_max_transfers', stored)
    const { q } = queue()
    expect(q.maxSimultaneousTransfers.value).toBe(value)
    expect(workerCount(q.maxSimultaneousTransfers.value)).toBe(workers)
  })

  it('writes changes back as text', () => {
    const { q } = queue()
    q.maxSimultaneousTransfers.value = 5
    q.autoRemoveSuccessful.value = true
    expect([
      localStorage.getItem('quillora_max_transfers'),
      localStorage.getItem('quillora_auto_remove_successful'),
    ]).toEqual(['5', 'true'])
  })

  it('ten workers run at most, whatever the stored count', async () => {
    localStorage.setItem('quillora_max_transfers', '15')
    const { q } = queue()
    const pump = new TransferPump()
    for (let i = 0; i < 30; i++) pump.push({ transferId: `j${i}` })
    pump.finishScanning()
    let running = 0
    let most = 0
    const done = pump.runWorkers(
      workerCount(q.maxSimultaneousTransfers.value),
      async () => {
        most = Math.max(most, ++running)
        await new Promise((r) => setTimeout(r, 5))
        running--
      },
      { shouldStop: () => false },
    )
    await vi.advanceTimersByTimeAsync(100)
    await done
    expect(most).toBe(10)
  })
})

describe('announced rows', () => {
  it('reach the active list in one burst after 60 ms; a row done by then never does', async () => {
    const { q } = queue()
    q.scheduleNewTransfersFlush(row('a'))
    q.scheduleNewTransfersFlush(row('b'))
    q.scheduleNewTransfersFlush(row('c'))
    q.startTransferItem('a')
    q.completeTransferItem('a', 100)
    q.failTransferItem('b', 'Read error during upload: gone')
    await vi.advanceTimersByTimeAsync(59)
    expect(q.activeTransfers.value).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(ids(q.activeTransfers.value)).toEqual(['c'])
    expect(ids(q.completedTransfers.value)).toEqual(['a'])
    expect(ids(q.failedTransfers.value)).toEqual(['b'])
  })

  it('announced during the 350 ms after a cancel-all are dropped, and accepted again after it', async () => {
    const { q } = queue()
    q.scheduleNewTransfersFlush(row('before'))
    await q.cancelAllTransfers()
    q.scheduleNewTransfersFlush(row('during'))
    await vi.advanceTimersByTimeAsync(349)
    q.flushNewTransfersNow()
    expect(q.transferMap.has('during')).toBe(false)
    expect([q.isCancellingAll.value, calls(sftpResetCancelTransfers.commandName)]).toEqual([true, 0])
    await vi.advanceTimersByTimeAsync(1)
    expect([q.isCancellingAll.value, calls(sftpResetCancelTransfers.commandName)]).toEqual([false, 1])
    q.scheduleNewTransfersFlush(row('after'))
    q.flushNewTransfersNow()
    expect(ids(q.activeTransfers.value)).toEqual(['after'])
    expect(q.failedTransfers.value.map((r) => [r.transfer_id, r.error])).toEqual([['before', CANCELLED_BY_USER]])
  })
})

describe('ending rows', () => {
  it('a progress error fails the row at once and moves it when its command ends', () => {
    const { q } = queue()
    q.addActiveRow(row('a'))
    q.applyProgress('a', { bytes_transferred: 0, total_bytes: 100, error: 'Skipped (file exists)' })
    expect([q.transferMap.get('a')!.status, ids(q.activeTransfers.value)]).toEqual(['failed', ['a']])
    q.completeTransferItem('a', 100)
    expect(q.failedTransfers.value.map((r) => [r.transfer_id, r.error, r.is_complete])).toEqual([
      ['a', 'Skipped (file exists)', true],
    ])
  })

  it('with automatic removal, successful rows vanish and failed, skipped and cancelled rows stay', async () => {
    const { q } = queue()
    q.autoRemoveSuccessful.value = true
    for (const id of ['ok', 'bad', 'skip', 'gone']) q.addActiveRow(row(id))
    q.completeTransferItem('ok', 100)
    q.failTransferItem('bad', 'Write error during upload: disk full')
    q.skipTransferItem('skip', 100)
    await q.cancelTransfer('gone')
    expect(q.transferMap.has('ok')).toBe(false)
    expect(q.completedTransfers.value).toEqual([])
    expect(ids(q.failedTransfers.value)).toEqual(['gone', 'skip', 'bad'])
  })

  it.each([
    ['completion', (q: ReturnType<typeof useTransferQueue>) => q.completeTransferItem('a', 100)],
    ['failure', (q: ReturnType<typeof useTransferQueue>) => q.failTransferItem('a', 'Transfer cancelled by user')],
    [
      'progress',
      (q: ReturnType<typeof useTransferQueue>) =>
        q.applyProgress('a', { bytes_transferred: 50, speed_bytes_per_sec: 9 }),
    ],
    ['a start', (q: ReturnType<typeof useTransferQueue>) => q.startTransferItem('a')],
  ])('a late %s changes nothing for a cancelled running row', async (_, late) => {
    const { q } = queue()
    q.addActiveRow(row('a'))
    q.startTransferItem('a')
    await q.cancelTransfer('a')
    late(q)
    expect(q.transfers.value.map((r) => [r.transfer_id, r.status, r.error, r.speed_bytes_per_sec])).toEqual([
      ['a', 'failed', CANCELLED_BY_USER, 0],
    ])
    expect(ids(q.cancelledTransfers.value)).toEqual(['a'])
    expect(q.activeRunningIds.size).toBe(0)
  })

  it('a finished row keeps its end', () => {
    const { q } = queue()
    q.addActiveRow(row('a'))
    q.completeTransferItem('a', 100)
    q.failTransferItem('a', 'late')
    q.applyProgress('a', { bytes_transferred: 1 })
    expect(q.transfers.value.map((r) => [r.status, r.error, r.bytes_transferred])).toEqual([
      ['completed', undefined, 100],
    ])
  })

  // "Remove selected" on a file on its way cancels it and keeps its row, saying what was left; a
  // row that never started only leaves the list. A late failure of the command changes nothing.
  it.each([
    ['a queued row', () => {}, [], []],
    [
      'a running new upload',
      (q: Q) => {
        q.startTransferItem('a')
        q.transferMap.get('a')!.target_existed = false
      },
      ['failed', `${CANCELLED_BY_USER} – ${CANCEL_NOTES.partialKept}`],
      ['a'],
    ],
    [
      'a running upload over an old file',
      (q: Q) => {
        q.startTransferItem('a')
        q.transferMap.get('a')!.target_existed = true
      },
      ['failed', `${CANCELLED_BY_USER} – ${CANCEL_NOTES.oldKept}`],
      ['a'],
    ],
  ])('removing %s cancels it on the backend', (_name, before, shown, failedIds) => {
    const { q } = queue()
    q.addActiveRow(row('a'))
    before(q)
    q.removeTransfer('a')
    q.failTransferItem('a', 'Transfer cancelled by user')
    expect(q.transfers.value.map((r) => [r.status, rowReason(r)])).toEqual(shown.length ? [shown] : [])
    expect(ids(q.failedTransfers.value)).toEqual(failedIds)
    expect(fakeBridge.calls.filter((c) => c.cmd === sftpCancelTransfer.commandName).map((c) => c.args)).toEqual([
      { transferId: 'a' },
    ])
  })
})

// What a cancelled row says was left, from what the queue knows of its destination.
describe('cancelled rows say what was left', () => {
  it.each([
    ['a queued row', 'upload', undefined, false, CANCEL_NOTES.notStarted],
    ['a new upload', 'upload', false, true, CANCEL_NOTES.partialKept],
    ['an upload over an old file', 'upload', true, true, CANCEL_NOTES.oldKept],
    ['an upload whose destination was not checked', 'upload', undefined, true, CANCEL_NOTES.uploadEither],
    ['a new download', 'download', false, true, CANCEL_NOTES.partialRemoved],
    ['a download over an old file', 'download', true, true, CANCEL_NOTES.oldKept],
    ['a download whose destination was not checked', 'download', undefined, true, CANCEL_NOTES.downloadEither],
  ] as const)('%s, by a cancel of one and by a cancel-all', async (_name, direction, existed, started, note) => {
    for (const how of ['one', 'all'] as const) {
      const { q } = queue()
      q.addActiveRow(row('a', { direction, target_existed: existed }))
      if (started) q.applyProgress('a', { bytes_transferred: 10, speed_bytes_per_sec: 5 })
      if (how === 'one') await q.cancelTransfer('a')
      else await q.cancelAllTransfers()
      expect([how, q.failedTransfers.value.map((r) => [r.error, r.cancel_note])]).toEqual([
        how,
        [[CANCELLED_BY_USER, note]],
      ])
    }
  })

  it('a file the backend ended whole before the cancel reached it says so', async () => {
    const { q } = queue()
    q.addActiveRow(row('a', { target_existed: false }))
    q.startTransferItem('a')
    await q.cancelTransfer('a')
    q.completeTransferItem('a', 100)
    expect(q.failedTransfers.value.map(rowReason)).toEqual([`${CANCELLED_BY_USER} – ${CANCEL_NOTES.arrivedWhole}`])
  })

  it('a requeued row forgets its cancel', async () => {
    const { q } = queue()
    q.addActiveRow(row('a', { target_existed: false }))
    q.startTransferItem('a')
    await q.cancelTransfer('a')
    q.requeueRows(q.failedTransfers.value, () => 'a2')
    expect(q.activeTransfers.value.map((r) => [r.transfer_id, r.error, r.cancel_note, r.target_existed])).toEqual([
      ['a2', undefined, undefined, undefined],
    ])
  })
})

// A row that has moved no byte for three seconds shows no speed and no time left until it moves.
describe('a stalled row', () => {
  it('shows its speed while bytes come, none after 3 s without one, and again once one comes', () => {
    const { q } = queue()
    q.addActiveRow(row('a', { total_bytes: 1000 }))
    q.startTransferItem('a')
    q.applyProgress('a', { bytes_transferred: 100, speed_bytes_per_sec: 50 })
    const r = q.transferMap.get('a')!
    const shown = () => [formatSpeed(shownSpeed(r, Date.now())), formatLeft(r, shownSpeed(r, Date.now()))]
    expect(shown()).toEqual(['50 B/s', '00:00:18 left'])
    vi.advanceTimersByTime(2000)
    // An event that moved nothing is no sign of life.
    q.applyProgress('a', { bytes_transferred: 100, speed_bytes_per_sec: 50 })
    expect(shown()).toEqual(['50 B/s', '00:00:18 left'])
    vi.advanceTimersByTime(1000)
    expect(shown()).toEqual(['0.0 B/s', '--:--:-- left'])
    vi.advanceTimersByTime(60_000)
    expect(shown()).toEqual(['0.0 B/s', '--:--:-- left'])
    q.applyProgress('a', { bytes_transferred: 200, speed_bytes_per_sec: 40 })
    expect(shown()).toEqual(['40 B/s', '00:00:20 left'])
  })

  it('a started file that never moved a byte stalls too', () => {
    const { q } = queue()
    q.addActiveRow(row('a'))
    q.startTransferItem('a')
    vi.advanceTimersByTime(STALL_MS)
    expect(isStalled(q.transferMap.get('a')!, Date.now())).toBe(true)
  })
})

describe('cancel-all', () => {
  it('cancels active and announced rows once each, newest batch first, and clears folder progress', async () => {
    const { q, clearFolderProgress } = queue()
    q.failTransferItem('x', 'ignored: unknown row')
    q.addFailedRow(row('old', { is_complete: true, status: 'failed', error: 'Skipped (file exists)' }))
    q.addActiveRow(row('a'))
    q.addActiveRow(row('b'))
    q.scheduleNewTransfersFlush(row('c'))
    q.startTransferItem('a')
    const before = q.cancelGeneration()
    await q.cancelAllTransfers()
    expect(q.cancelGeneration()).toBe(before + 1)
    expect(q.activeTransfers.value).toEqual([])
    expect(ids(q.failedTransfers.value)).toEqual(['c', 'b', 'a', 'old'])
    expect(ids(q.cancelledTransfers.value)).toEqual(['c', 'b', 'a'])
    expect([...q.cancelledTransferIds].sort()).toEqual(['a', 'b', 'c'])
    expect(new Set(q.failedTransfers.value.slice(0, 3).map((r) => r.completed_at)).size).toBe(1)
    expect([
      clearFolderProgress.mock.calls.length,
      q.activeRunningIds.size,
      calls(sftpCancelAllTransfers.commandName),
    ]).toEqual([1, 0, 1])
  })

  it('a failing cancel command still leaves the rows cancelled', async () => {
    const { q } = queue()
    fakeBridge.handle(sftpCancelAllTransfers, () => {
      throw 'bridge down'
    })
    q.addActiveRow(row('a'))
    await q.cancelAllTransfers()
    expect(q.failedTransfers.value.map((r) => r.error)).toEqual([CANCELLED_BY_USER])
  })

  it('wakes waiting workers and paused waiters', async () => {
    const { q } = queue()
    const notifier = vi.fn()
    q.activeWorkersNotifiers.add(notifier)
    q.pauseQueue()
    let released = false
    void q.waitIfQueuePaused().then(() => (released = true))
    await q.cancelAllTransfers()
    await Promise.resolve()
    expect([notifier.mock.calls.length, released]).toEqual([1, true])
  })
})

describe('pause', () => {
  it('lets running files finish and starts no new file until processing resumes', async () => {
    const { q } = queue()
    const pump = new TransferPump()
    for (let i = 0; i < 6; i++) pump.push({ transferId: `f${i}` })
    pump.finishScanning()
    const started: string[] = []
    const finished: string[] = []
    const done = pump.runWorkers(
      2,
      async (job) => {
        started.push(job.transferId)
        await new Promise((r) => setTimeout(r, 10))
        finished.push(job.transferId)
      },
      { shouldStop: () => false, beforeTask: q.waitIfQueuePaused },
    )
    await vi.advanceTimersByTimeAsync(1)
    q.pauseQueue()
    await vi.advanceTimersByTimeAsync(100)
    expect([started, finished]).toEqual([
      ['f0', 'f1'],
      ['f0', 'f1'],
    ])
    q.processQueue()
    await vi.advanceTimersByTimeAsync(100)
    await done
    expect(finished).toEqual(['f0', 'f1', 'f2', 'f3', 'f4', 'f5'])
  })

  it('"Stop and remove all" drops cancelled rows, keeps ended ones and leaves the queue paused', async () => {
    const { q } = queue()
    q.addActiveRow(row('done'))
    q.completeTransferItem('done', 100)
    q.addActiveRow(row('bad'))
    q.failTransferItem('bad', 'Read error during upload: x')
    q.addActiveRow(row('running'))
    q.scheduleNewTransfersFlush(row('announced'))
    await q.stopAndRemoveAllQueued()
    expect([ids(q.activeTransfers.value), ids(q.completedTransfers.value), ids(q.failedTransfers.value)]).toEqual([
      [],
      ['done'],
      ['bad'],
    ])
    expect([...q.transferMap.keys()].sort()).toEqual(['bad', 'done'])
    expect(q.isQueueProcessing.value).toBe(false)
    let waited = true
    await vi.advanceTimersByTimeAsync(400)
    void q.waitIfQueuePaused().then(() => (waited = false))
    await vi.advanceTimersByTimeAsync(0)
    expect(waited).toBe(true)
  })
})

describe('TransferPump', () => {
  it('runs a job pushed twice once, and workers wait for jobs while scanning', async () => {
    const pump = new TransferPump()
    const ran: string[] = []
    const done = pump.runWorkers(3, async (job) => void ran.push(job.transferId), { shouldStop: () => false })
    expect([pump.push({ transferId: 'a' }), pump.push({ transferId: 'a' })]).toEqual([true, false])
    await vi.advanceTimersByTimeAsync(0)
    pump.push({ transferId: 'b' })
    await vi.advanceTimersByTimeAsync(0)
    expect(ran).toEqual(['a', 'b'])
    pump.finishScanning()
    await done
  })

  it('a failing job goes to onTaskError and the worker goes on', async () => {
    const pump = new TransferPump()
    for (const id of ['a', 'b']) pump.push({ transferId: id })
    pump.finishScanning()
    const errors: string[] = []
    const ran: string[] = []
    await pump.runWorkers(
      1,
      async (job) => {
        if (job.transferId === 'a') throw new Error('boom')
        ran.push(job.transferId)
      },
      { shouldStop: () => false, onTaskError: (job, e) => errors.push(`${job.transferId}:${(e as Error).message}`) },
    )
    expect([errors, ran]).toEqual([['a:boom'], ['b']])
  })

  it('stays linear: 20,000 jobs drain without rescanning the queue', async () => {
    const pump = new TransferPump()
    for (let i = 0; i < 20_000; i++) pump.push({ transferId: `j${i}` })
    pump.finishScanning()
    let n = 0
    await pump.runWorkers(10, async () => void n++, { shouldStop: () => false })
    expect([n, pump.pending]).toEqual([20_000, 0])
  })
})

describe('totals and rebuild', () => {
  it('a rebuilt list sorts rows by their state; totals sum the running rows', () => {
    const { q } = queue()
    q.transfers.value = [
      row('a', { speed_bytes_per_sec: 10, bytes_transferred: 50, status: 'transferring' }),
      row('b', { bytes_transferred: 25 }),
      row('c', { is_complete: true, status: 'completed' }),
      row('d', { is_complete: true, status: 'failed', error: 'x' }),
    ]
    expect([ids(q.activeTransfers.value), ids(q.completedTransfers.value), ids(q.failedTransfers.value)]).toEqual([
      ['a', 'b'],
      ['c'],
      ['d'],
    ])
    expect([
      q.totalTransferSpeed.value,
      q.totalActiveBytes.value,
      q.totalTransferredBytes.value,
      q.overallProgressPercent.value,
    ]).toEqual([10, 200, 75, 38])
  })
})

describe('the view frame', () => {
  it('moves at once after a quiet spell, then once per frame through a burst; the lists stay current', async () => {
    const { q } = queue()
    const frames: number[] = []
    const seen = () => frames.push(q.viewFrame.value)
    q.addActiveRow(row('first'))
    seen()
    for (let i = 0; i < 500; i++) {
      q.addActiveRow(row(`r${i}`))
      q.completeTransferItem(`r${i}`, 100)
    }
    seen()
    // Readers that ask get every row at once; only the view's signal waits for the frame.
    expect([q.peek('active').length, q.peek('completed').length, q.activeRowCount.value]).toEqual([1, 500, 1])
    expect(ids(q.completedTransfers.value).slice(0, 2)).toEqual(['r499', 'r498'])
    await vi.advanceTimersByTimeAsync(VIEW_FRAME_MS)
    seen()
    await vi.advanceTimersByTimeAsync(VIEW_FRAME_MS * 4)
    seen()
    expect(frames).toEqual([1, 1, 2, 2])
  })
})
