// The transfer queue: the rows of the drawer, how many files move at once, pausing, cancelling one
// or all transfers, and the totals. Rows are plain records kept in insertion-ordered maps, so adding,
// ending or removing one row costs the same with ten rows or with fifty thousand; the lists the
// drawer reads are built from them only when something changed.
import { computed, ref, shallowRef, watch } from 'vue'
import { sftpCancelAllTransfers, sftpCancelTransfer, sftpResetCancelTransfers } from '@/bridge/commands'

export type TransferDirection = 'download' | 'upload'
export type TransferStatus = 'queued' | 'transferring' | 'completed' | 'failed'

export interface TransferRow {
  transfer_id: string
  file_name: string
  direction: TransferDirection
  bytes_transferred: number
  total_bytes: number
  speed_bytes_per_sec: number
  is_complete: boolean
  local_path: string
  remote_path: string
  session_id: string
  server_url: string
  priority: string
  started_at: number
  status: TransferStatus
  error?: string
  completed_at?: number
  src_session_id?: string
  is_dir?: boolean
  /** When the row last moved a byte (or started): a row still for a while shows no speed. */
  moved_at?: number
  /** Whether the destination held a file before this one was sent; unknown when nothing checked. */
  target_existed?: boolean
  /** What a cancel left at the destination, beside `error` "Cancelled by user". */
  cancel_note?: string
}

export const MAX_TRANSFERS_KEY = 'quillora_max_transfers'
export const AUTO_REMOVE_KEY = 'quillora_auto_remove_successful'
export const CANCELLED_BY_USER = 'Cancelled by user'
export const SKIPPED_FILE_EXISTS = 'Skipped (file exists)'
// What a cancel leaves, as the backend ends a stopped file: a download's partial file goes and a
// file it was to replace stays; an upload's partial file stays (a resume continues it) and a file
// it was to replace stays.
export const CANCEL_NOTES = {
  notStarted: 'nothing was written',
  oldKept: 'the old file was kept',
  partialKept: 'partial file kept for resume',
  partialRemoved: 'partial file removed',
  uploadEither: 'an old file was kept, a new one stays partial',
  downloadEither: 'an old file was kept, a new one was removed',
  arrivedWhole: 'it had already arrived whole',
} as const

/** What a cancel of this row left at its destination. */
export function cancelNote(row: TransferRow): string {
  if (row.status !== 'transferring' && !(row.bytes_transferred > 0)) return CANCEL_NOTES.notStarted
  if (row.target_existed === true) return CANCEL_NOTES.oldKept
  if (row.direction === 'download')
    return row.target_existed === false ? CANCEL_NOTES.partialRemoved : CANCEL_NOTES.downloadEither
  return row.target_existed === false ? CANCEL_NOTES.partialKept : CANCEL_NOTES.uploadEither
}

export const ANNOUNCE_FLUSH_MS = 60
export const CANCEL_RESET_MS = 350
const REPAINT_FALLBACK_MS = 40
/** How often the drawn lists follow a busy queue: each redraw repaints the window. */
export const VIEW_FRAME_MS = 250
export const MAX_WORKERS = 10

/** The number of files moved at once as the workers use it: 1 to 10, 3 when unset. */
export const workerCount = (value: number | undefined | null): number =>
  Math.max(1, Math.min(Number(value) || 3, MAX_WORKERS))

function readMaxTransfers(): number {
  const n = Number(localStorage.getItem(MAX_TRANSFERS_KEY) ?? '')
  return n || 3
}

/** Rows in insertion order; `rows` is the list the drawer reads, newest first where asked. */
class RowList {
  private readonly map = new Map<string, TransferRow>()
  private readonly version = shallowRef(0)
  private cache: TransferRow[] | null = null
  /** The number of rows: cheap to follow where the rows themselves are not needed. */
  readonly count = shallowRef(0)
  readonly rows = computed<TransferRow[]>(() => {
    void this.version.value
    return this.now()
  })

  constructor(
    private readonly newestFirst: boolean,
    private readonly onChange: () => void,
  ) {}

  get size(): number {
    return this.map.size
  }
  has(id: string): boolean {
    return this.map.has(id)
  }
  values(): IterableIterator<TransferRow> {
    return this.map.values()
  }
  /** The list as it stands, read without subscribing to it; built once per change. */
  now(): TransferRow[] {
    if (!this.cache) {
      const list = Array.from(this.map.values())
      this.cache = this.newestFirst ? list.reverse() : list
    }
    return this.cache
  }
  /** Appends, or for a newest-first list puts in front. */
  add(row: TransferRow): void {
    this.put(row)
    this.changed()
  }
  /** Appends many rows with one change for their followers. */
  addAll(rows: readonly TransferRow[]): void {
    for (const row of rows) this.put(row)
    if (rows.length) this.changed()
  }
  private put(row: TransferRow): void {
    this.map.delete(row.transfer_id)
    this.map.set(row.transfer_id, row)
  }
  remove(id: string): boolean {
    const removed = this.map.delete(id)
    if (removed) this.changed()
    return removed
  }
  clear(): void {
    if (!this.map.size) return
    this.map.clear()
    this.changed()
  }
  changed(): void {
    this.cache = null
    this.count.value = this.map.size
    this.version.value++
    this.onChange()
  }
}

export type RowListName = 'active' | 'completed' | 'failed' | 'cancelled'

export interface TransferQueueOptions {
  clearFolderProgress: () => void
  /** Called at every cancel-all, after the cancel generation moved on. */
  onCancelAll?: () => void
}

export function useTransferQueue(options: TransferQueueOptions) {
  // Views that draw the lists follow `viewFrame`: it moves at once after a quiet spell, else at
  // most once per VIEW_FRAME_MS, however many rows change meanwhile. Reading the lists through
  // `peek` then costs one rebuild and one repaint per frame rather than per finished file.
  const viewFrame = shallowRef(0)
  let framePending = false
  let lastFrameAt = -Infinity
  function showFrame() {
    framePending = false
    lastFrameAt = Date.now()
    viewFrame.value++
  }
  function noteChange() {
    if (framePending) return
    if (Date.now() - lastFrameAt >= VIEW_FRAME_MS) return showFrame()
    framePending = true
    setTimeout(showFrame, VIEW_FRAME_MS)
  }

  const active = new RowList(false, noteChange)
  const completed = new RowList(true, noteChange)
  const failed = new RowList(true, noteChange)
  const cancelled = new RowList(true, noteChange)
  const lists: Record<RowListName, RowList> = { active, completed, failed, cancelled }
  /** A list as it stands, without subscribing to it (views pair it with `viewFrame`). */
  const peek = (name: RowListName): readonly TransferRow[] => lists[name].now()

  const cancelledTransferIds = new Set<string>()
  const transferMap = new Map<string, TransferRow>()
  const activeRunningIds = new Set<string>()
  const activeWorkersNotifiers = new Set<() => void>()
  const removalListeners = new Set<(ids: readonly string[]) => void>()
  const cancelListeners = new Set<(id: string) => void>()
  // The cancel-all window, from a cancel-all until its reset (at its timer, or early when new work
  // starts); every cancel-all moves the generation on, and work that captured an older one stops.
  const cancelWindow = {
    open: ref(false),
    /** When the last cancel, of one row or of all, happened. */
    lastAt: ref(0),
    generation: 0,
    resetTimer: null as ReturnType<typeof setTimeout> | null,
  }
  const { open: isCancellingAll, lastAt: lastCancelAt } = cancelWindow
  const isQueueProcessing = ref(true)
  const maxSimultaneousTransfers = ref(readMaxTransfers())
  const autoRemoveSuccessful = ref(localStorage.getItem(AUTO_REMOVE_KEY) === 'true')
  watch(maxSimultaneousTransfers, (n) => localStorage.setItem(MAX_TRANSFERS_KEY, String(n)), { flush: 'sync' })
  watch(autoRemoveSuccessful, (on) => localStorage.setItem(AUTO_REMOVE_KEY, on ? 'true' : 'false'), { flush: 'sync' })

  let announced: TransferRow[] = []
  let flushTimer: ReturnType<typeof setTimeout> | null = null
  let repaintPending = false
  let pausedWaiters: (() => void)[] = []

  const activeTransfers = active.rows
  const completedTransfers = completed.rows
  const failedTransfers = failed.rows
  const cancelledTransfers = cancelled.rows

  const transfers = computed<TransferRow[]>({
    get: () => [...activeTransfers.value, ...completedTransfers.value, ...failedTransfers.value],
    set: (list) => {
      transferMap.clear()
      activeRunningIds.clear()
      active.clear()
      completed.clear()
      failed.clear()
      const done: TransferRow[] = []
      for (const row of list) {
        transferMap.set(row.transfer_id, row)
        if (!row.is_complete) {
          active.add(row)
          if (row.status === 'transferring' || row.speed_bytes_per_sec > 0) activeRunningIds.add(row.transfer_id)
        } else {
          done.push(row)
        }
      }
      // The given list is newest first; the lists keep their newest row last inside.
      for (let i = done.length - 1; i >= 0; i--) (done[i].error ? failed : completed).add(done[i])
    },
  })

  const totalTransferSpeed = computed(() => {
    const rows = activeTransfers.value
    if (activeRunningIds.size) {
      let sum = 0
      for (const id of activeRunningIds) sum += transferMap.get(id)?.speed_bytes_per_sec ?? 0
      return sum
    }
    return rows.reduce((sum, row) => sum + (row.speed_bytes_per_sec || 0), 0)
  })
  const totalActiveBytes = computed(() => activeTransfers.value.reduce((sum, row) => sum + (row.total_bytes || 0), 0))
  const totalTransferredBytes = computed(() =>
    activeTransfers.value.reduce((sum, row) => sum + (row.bytes_transferred || 0), 0),
  )
  const overallProgressPercent = computed(() => {
    const total = totalActiveBytes.value
    if (total <= 0) return 0
    return Math.min(100, Math.round((totalTransferredBytes.value / total) * 100))
  })

  function stopFlushTimer() {
    if (flushTimer !== null) clearTimeout(flushTimer)
    flushTimer = null
  }

  function scheduleNewTransfersFlush(row: TransferRow) {
    if (isCancellingAll.value) return
    transferMap.set(row.transfer_id, row)
    announced.push(row)
    if (flushTimer === null) flushTimer = setTimeout(flushNewTransfersNow, ANNOUNCE_FLUSH_MS)
  }

  function flushNewTransfersNow() {
    stopFlushTimer()
    const rows = announced
    announced = []
    if (isCancellingAll.value) return
    active.addAll(rows.filter((row) => !row.is_complete && !cancelledTransferIds.has(row.transfer_id)))
  }

  function scheduleProgressFlush() {
    if (repaintPending) return
    repaintPending = true
    const repaint = () => {
      repaintPending = false
      active.changed()
    }
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(repaint)
    else setTimeout(repaint, REPAINT_FALLBACK_MS)
  }

  /** A row is past changing once it is cancelled or has ended. */
  const isSettled = (id: string) => cancelledTransferIds.has(id) || transferMap.get(id)?.is_complete === true

  function endRow(row: TransferRow, status: TransferStatus, at = Date.now()) {
    row.status = status
    row.is_complete = true
    row.completed_at = at
    row.speed_bytes_per_sec = 0
    active.remove(row.transfer_id)
  }

  /** A new row of the running pipeline, shown at once. */
  function addActiveRow(row: TransferRow) {
    transferMap.set(row.transfer_id, row)
    active.add(row)
    scheduleProgressFlush()
  }

  /** A row that ended before it started (skipped, ignored, crawl errors), first in the failed list. */
  function addFailedRow(row: TransferRow) {
    transferMap.set(row.transfer_id, row)
    failed.add(row)
    scheduleProgressFlush()
  }

  function skipTransferItem(id: string, size: number) {
    const row = transferMap.get(id)
    if (!row || isSettled(id)) return
    row.error = SKIPPED_FILE_EXISTS
    row.bytes_transferred = size
    endRow(row, 'failed')
    failed.add(row)
    scheduleProgressFlush()
  }

  function startTransferItem(id: string) {
    const row = transferMap.get(id)
    if (!row || isSettled(id)) return
    row.status = 'transferring'
    row.started_at = Date.now()
    row.moved_at = row.started_at
    activeRunningIds.add(id)
    scheduleProgressFlush()
  }

  function applyProgress(
    id: string,
    progress: { bytes_transferred?: number; total_bytes?: number; speed_bytes_per_sec?: number; error?: string | null },
  ) {
    const row = transferMap.get(id)
    if (!row || isSettled(id)) return
    activeRunningIds.add(id)
    if (row.status !== 'transferring' || (progress.bytes_transferred ?? 0) > row.bytes_transferred)
      row.moved_at = Date.now()
    row.status = 'transferring'
    row.bytes_transferred = progress.bytes_transferred ?? row.bytes_transferred
    row.speed_bytes_per_sec = progress.speed_bytes_per_sec ?? 0
    if (progress.total_bytes) row.total_bytes = progress.total_bytes
    if (progress.error) {
      row.error = progress.error
      row.status = 'failed'
    }
    scheduleProgressFlush()
  }

  function completeTransferItem(id: string, size?: number) {
    activeRunningIds.delete(id)
    const row = transferMap.get(id)
    // The backend ended the file before the cancel reached it: the row says so.
    if (row && row.cancel_note && cancelledTransferIds.has(id)) {
      row.cancel_note = CANCEL_NOTES.arrivedWhole
      failed.changed()
    }
    if (!row || isSettled(id)) return
    if (row.error) {
      endRow(row, 'failed')
      failed.add(row)
    } else {
      row.bytes_transferred = row.total_bytes || size || 0
      endRow(row, 'completed')
      if (autoRemoveSuccessful.value) transferMap.delete(id)
      else completed.add(row)
    }
    scheduleProgressFlush()
  }

  function failTransferItem(id: string, message: string) {
    activeRunningIds.delete(id)
    const row = transferMap.get(id)
    if (!row || isSettled(id)) return
    row.error = message
    endRow(row, 'failed')
    failed.add(row)
    scheduleProgressFlush()
  }

  function releasePausedWaiters() {
    const waiters = pausedWaiters
    pausedWaiters = []
    for (const resume of waiters) resume()
  }

  function waitIfQueuePaused(): Promise<void> {
    if (isQueueProcessing.value || isCancellingAll.value) return Promise.resolve()
    return new Promise((resolve) => pausedWaiters.push(resolve))
  }

  function pauseQueue() {
    isQueueProcessing.value = false
  }
  function processQueue() {
    isQueueProcessing.value = true
    releasePausedWaiters()
  }
  function toggleProcessQueue() {
    if (isQueueProcessing.value) pauseQueue()
    else processQueue()
  }

  async function runWithConcurrency<T>(
    items: readonly T[],
    limit: number,
    fn: (item: T) => Promise<unknown>,
  ): Promise<void> {
    const generation = cancelWindow.generation
    const stopped = () => isCancellingAll.value || generation !== cancelWindow.generation
    let next = 0
    const worker = async () => {
      while (next < items.length && !stopped()) {
        const item = items[next++]
        try {
          await fn(item)
        } catch (error) {
          console.error('Error in concurrent transfer:', error)
        }
      }
    }
    const count = Math.min(workerCount(limit), items.length)
    await Promise.all(Array.from({ length: count }, worker))
  }

  function notifyRemoved(ids: string[]) {
    if (!ids.length) return
    for (const listener of removalListeners) listener(ids)
  }

  /** Hears every row the user takes off the lists (not rows removed automatically on success). */
  function onRowsRemoved(listener: (ids: readonly string[]) => void): () => void {
    removalListeners.add(listener)
    return () => removalListeners.delete(listener)
  }

  /** Hears every id cancelled on its own (a cancel-all reaches the workers' notifiers instead). */
  function onTransferCancelled(listener: (id: string) => void): () => void {
    cancelListeners.add(listener)
    return () => cancelListeners.delete(listener)
  }

  function dropList(list: RowList) {
    const ids = [...list.values()].map((row) => row.transfer_id)
    for (const id of ids) transferMap.delete(id)
    list.clear()
    notifyRemoved(ids)
  }
  const clearCompletedTransfers = () => dropList(completed)
  const clearFailedTransfers = () => dropList(failed)
  function clearAllTransfers() {
    clearCompletedTransfers()
    clearFailedTransfers()
  }

  function removeTransfers(ids: readonly string[]) {
    const removed: string[] = []
    for (const id of ids) {
      const row = transferMap.get(id)
      // A file on its way is cancelled and stays in the failed list, saying what it left.
      if (row && !row.is_complete && cancelNote(row) !== CANCEL_NOTES.notStarted) {
        void cancelTransfer(id)
        continue
      }
      if (row && !row.is_complete) void cancelTransfer(id)
      removed.push(id)
      transferMap.delete(id)
      activeRunningIds.delete(id)
      active.remove(id)
      completed.remove(id)
      failed.remove(id)
    }
    notifyRemoved(removed)
  }
  const removeTransfer = (id: string) => removeTransfers([id])

  async function cancelTransfer(id: string): Promise<void> {
    cancelledTransferIds.add(id)
    lastCancelAt.value = Date.now()
    activeRunningIds.delete(id)
    if (announced.some((row) => row.transfer_id === id)) announced = announced.filter((row) => row.transfer_id !== id)
    const row = transferMap.get(id)
    if (row && !row.is_complete) {
      row.error = CANCELLED_BY_USER
      row.cancel_note = cancelNote(row)
      endRow(row, 'failed')
      failed.add(row)
      if (!cancelled.has(id)) cancelled.add(row)
      scheduleProgressFlush()
    }
    for (const listener of cancelListeners) listener(id)
    try {
      await sftpCancelTransfer({ transferId: id })
    } catch (error) {
      console.error(`Failed to invoke ${sftpCancelTransfer.commandName}:`, error)
    }
  }

  async function cancelAllTransfers(): Promise<void> {
    isCancellingAll.value = true
    cancelWindow.generation++
    lastCancelAt.value = Date.now()
    stopFlushTimer()
    const aside = announced
    announced = []
    for (const notify of [...activeWorkersNotifiers]) {
      try {
        notify()
      } catch {
        // a worker that cannot be woken ends on its own check
      }
    }
    releasePausedWaiters()
    options.onCancelAll?.()
    try {
      await sftpCancelAllTransfers()
    } catch (error) {
      console.error(`Failed to invoke ${sftpCancelAllTransfers.commandName}:`, error)
    }
    stopFlushTimer()
    aside.push(...announced)
    announced = []
    activeRunningIds.clear()
    options.clearFolderProgress()

    const at = Date.now()
    const seen = new Set<string>()
    for (const row of [...active.values(), ...aside]) {
      if (seen.has(row.transfer_id) || row.is_complete) continue
      seen.add(row.transfer_id)
      cancelledTransferIds.add(row.transfer_id)
      row.error = CANCELLED_BY_USER
      row.cancel_note = cancelNote(row)
      row.status = 'failed'
      row.is_complete = true
      row.completed_at = at
      row.speed_bytes_per_sec = 0
      failed.add(row)
      cancelled.add(row)
    }
    active.clear()
    scheduleProgressFlush()

    if (cancelWindow.resetTimer !== null) clearTimeout(cancelWindow.resetTimer)
    cancelWindow.resetTimer = setTimeout(() => {
      cancelWindow.resetTimer = null
      void endCancelWindow()
    }, CANCEL_RESET_MS)
  }

  /** Ends the cancel-all window (at its timer, or early when new work starts). */
  async function endCancelWindow(): Promise<void> {
    if (cancelWindow.resetTimer !== null) clearTimeout(cancelWindow.resetTimer)
    cancelWindow.resetTimer = null
    isCancellingAll.value = false
    try {
      await sftpResetCancelTransfers()
    } catch {
      // a failed reset only leaves the backend's old marks until the next one
    }
  }

  function setPriority(ids: readonly string[], label: string) {
    for (const id of ids) {
      const row = transferMap.get(id)
      if (row) row.priority = label
    }
    completed.changed()
    failed.changed()
    scheduleProgressFlush()
  }

  async function stopAndRemoveAllQueued(): Promise<void> {
    pauseQueue()
    stopFlushTimer()
    announced = []
    await cancelAllTransfers()
    stopFlushTimer()
    announced = []
    const dropped: string[] = []
    for (const row of [...failed.values()]) {
      if (row.error === CANCELLED_BY_USER) {
        failed.remove(row.transfer_id)
        dropped.push(row.transfer_id)
      }
    }
    active.clear()
    activeRunningIds.clear()
    transferMap.clear()
    for (const row of completed.values()) transferMap.set(row.transfer_id, row)
    for (const row of failed.values()) transferMap.set(row.transfer_id, row)
    notifyRemoved(dropped)
  }

  /** Takes ended rows back into the active list as queued, in the given order. */
  function requeueRows(rows: readonly TransferRow[], renameCancelled: (row: TransferRow) => string) {
    const now = Date.now()
    for (const row of rows) {
      completed.remove(row.transfer_id)
      failed.remove(row.transfer_id)
      // The backend keeps a cancelled id until its next reset: such a row goes again under a new one.
      if (cancelledTransferIds.has(row.transfer_id)) {
        transferMap.delete(row.transfer_id)
        row.transfer_id = renameCancelled(row)
      }
      row.is_complete = false
      delete row.error
      delete row.cancel_note
      delete row.target_existed
      delete row.completed_at
      row.bytes_transferred = 0
      row.speed_bytes_per_sec = 0
      row.started_at = now
      row.status = 'queued'
      transferMap.set(row.transfer_id, row)
      active.add(row)
    }
    scheduleProgressFlush()
  }

  return {
    activeTransfers,
    completedTransfers,
    failedTransfers,
    cancelledTransfers,
    transfers,
    cancelledTransferIds,
    transferMap,
    activeRunningIds,
    activeWorkersNotifiers,
    lastCancelAt,
    isCancellingAll,
    isQueueProcessing,
    maxSimultaneousTransfers,
    autoRemoveSuccessful,
    totalTransferSpeed,
    totalActiveBytes,
    totalTransferredBytes,
    overallProgressPercent,
    activeCount: () => active.size,
    activeRowCount: active.count,
    viewFrame,
    peek,
    cancelGeneration: () => cancelWindow.generation,
    scheduleNewTransfersFlush,
    flushNewTransfersNow,
    scheduleProgressFlush,
    addActiveRow,
    addFailedRow,
    startTransferItem,
    applyProgress,
    skipTransferItem,
    completeTransferItem,
    failTransferItem,
    waitIfQueuePaused,
    pauseQueue,
    processQueue,
    toggleProcessQueue,
    runWithConcurrency,
    clearCompletedTransfers,
    clearFailedTransfers,
    clearAllTransfers,
    removeTransfer,
    removeTransfers,
    onRowsRemoved,
    onTransferCancelled,
    cancelTransfer,
    cancelAllTransfers,
    endCancelWindow,
    setPriority,
    stopAndRemoveAllQueued,
    requeueRows,
  }
}

export type TransferQueue = ReturnType<typeof useTransferQueue>
