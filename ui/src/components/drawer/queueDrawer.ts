// The transfer drawer's rules, apart from its drawing: the row window over long lists, the
// grouping by server, selection, the formats of a running row, the export text and when the
// queue's completion action runs.
import type { TransferRow } from '@/composables/useTransferQueue'

export type DrawerTab = 'active' | 'failed' | 'completed'
export type CompletionAction = 'nothing' | 'play_sound' | 'disconnect' | 'close'

export const DRAWER_HEIGHT_KEY = 'quillora_drawer_height'
export const COL_WIDTHS_KEY = 'quillora_queue_col_widths'
export const COMPLETION_ACTION_KEY = 'quillora_queue_completion_action'
export const DEFAULT_DRAWER_HEIGHT = 180
export const MIN_DRAWER_HEIGHT = 80
export const GROUP_ROW_PX = 25
export const ITEM_ROW_PX = 25
export const RUNNING_ROW_PX = 48
export const OVERSCAN = 8
export const DEFAULT_SERVER = 'sftp://remote'

export interface ColumnDef {
  key: string
  header: string
  width: number
  min: number
  tabs: readonly DrawerTab[]
}

const ALL: readonly DrawerTab[] = ['active', 'failed', 'completed']
export const COLUMNS: readonly ColumnDef[] = [
  { key: 'local', header: 'Server/Local file', width: 420, min: 180, tabs: ALL },
  { key: 'direction', header: 'Direction', width: 60, min: 45, tabs: ALL },
  { key: 'remote', header: 'Remote file', width: 280, min: 120, tabs: ALL },
  { key: 'size', header: 'Size', width: 95, min: 60, tabs: ALL },
  { key: 'priority', header: 'Priority', width: 75, min: 50, tabs: ALL },
  { key: 'status', header: 'Status', width: 120, min: 70, tabs: ['active'] },
  { key: 'time', header: 'Time', width: 120, min: 70, tabs: ['failed', 'completed'] },
  { key: 'reason', header: 'Reason', width: 180, min: 90, tabs: ['failed'] },
]
export const columnMin = (key: string) => COLUMNS.find((c) => c.key === key)?.min ?? 50
export const defaultWidths = (): Record<string, number> => Object.fromEntries(COLUMNS.map((c) => [c.key, c.width]))

/** Stored widths laid over the defaults; anything unreadable keeps the defaults. */
export function readColumnWidths(text: string | null): Record<string, number> {
  const widths = defaultWidths()
  if (!text) return widths
  try {
    const parsed: unknown = JSON.parse(text)
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return widths
    for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof value === 'number' && Number.isFinite(value)) widths[key] = value
    }
  } catch {
    // defaults
  }
  return widths
}

/** A stored height counts only when it is a number of at least 80. */
export function readDrawerHeight(text: string | null): number {
  const n = Number(text ?? '')
  return text !== null && text.trim() !== '' && Number.isFinite(n) && n >= MIN_DRAWER_HEIGHT ? n : DEFAULT_DRAWER_HEIGHT
}

export const clampDrawerHeight = (height: number, windowHeight: number) =>
  Math.max(MIN_DRAWER_HEIGHT, Math.min(Math.max(200, windowHeight * 0.75), Math.round(height)))

export function readCompletionAction(text: string | null): CompletionAction {
  return text === 'play_sound' || text === 'disconnect' || text === 'close' ? text : 'nothing'
}

// ---- display list ------------------------------------------------------------------------------

export type DisplayRow =
  { type: 'group'; id: string; label: string; count: number } | { type: 'item'; id: string; row: TransferRow }

export function rowServer(row: TransferRow, labelOf: (sessionId?: string | null) => string): string {
  return row.server_url || labelOf(row.session_id) || DEFAULT_SERVER
}

/** Groups by server in the order each server first appears; each group keeps list order. */
export function buildDisplayList(
  rows: readonly TransferRow[],
  labelOf: (sessionId?: string | null) => string,
): DisplayRow[] {
  const groups = new Map<string, TransferRow[]>()
  for (const row of rows) {
    const label = rowServer(row, labelOf)
    let list = groups.get(label)
    if (!list) groups.set(label, (list = []))
    list.push(row)
  }
  const out: DisplayRow[] = []
  for (const [label, list] of groups) {
    out.push({ type: 'group', id: `group-${label}`, label, count: list.length })
    for (const row of list) out.push({ type: 'item', id: row.transfer_id, row })
  }
  return out
}

export const isRunning = (row: TransferRow) =>
  !row.is_complete && (row.status === 'transferring' || row.speed_bytes_per_sec > 0 || row.bytes_transferred > 0)

export function rowHeight(entry: DisplayRow, tab: DrawerTab): number {
  if (entry.type === 'group') return GROUP_ROW_PX
  return tab === 'active' && isRunning(entry.row) ? RUNNING_ROW_PX : ITEM_ROW_PX
}

/** Offsets of every row's top, with the total height as the last element. */
export function prefixSums(heights: readonly number[]): number[] {
  const sums = new Array<number>(heights.length + 1)
  sums[0] = 0
  for (let i = 0; i < heights.length; i++) sums[i + 1] = sums[i] + heights[i]
  return sums
}

/** The last index whose top is not beyond `offset` (0 for an empty list). */
function indexAt(sums: readonly number[], offset: number): number {
  let lo = 0
  let hi = sums.length - 2
  if (hi < 0) return 0
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1
    if (sums[mid] <= offset) lo = mid
    else hi = mid - 1
  }
  return lo
}

export interface RowWindow {
  start: number
  /** Exclusive. */
  end: number
  top: number
  bottom: number
}

export function rowWindow(sums: readonly number[], scrollTop: number, viewHeight: number): RowWindow {
  const count = sums.length - 1
  if (count <= 0) return { start: 0, end: 0, top: 0, bottom: 0 }
  const first = Math.max(0, indexAt(sums, scrollTop) - OVERSCAN)
  const last = Math.min(count - 1, indexAt(sums, scrollTop + viewHeight) + OVERSCAN)
  return { start: first, end: last + 1, top: sums[first], bottom: sums[count] - sums[last + 1] }
}

// ---- selection ---------------------------------------------------------------------------------

export interface SelectionState {
  selected: Set<string>
  anchor: string | null
}

/** A click on a row: alone, toggled with Ctrl/Cmd, or the range from the anchor in list order. */
export function clickSelect(
  state: SelectionState,
  id: string,
  list: readonly TransferRow[],
  mods: { ctrl: boolean; shift: boolean },
): SelectionState {
  if (mods.shift && state.anchor !== null) {
    const from = list.findIndex((r) => r.transfer_id === state.anchor)
    const to = list.findIndex((r) => r.transfer_id === id)
    if (from >= 0 && to >= 0) {
      const [a, b] = from <= to ? [from, to] : [to, from]
      return { selected: new Set(list.slice(a, b + 1).map((r) => r.transfer_id)), anchor: state.anchor }
    }
  }
  if (mods.ctrl) {
    const selected = new Set(state.selected)
    if (selected.has(id)) selected.delete(id)
    else selected.add(id)
    return { selected, anchor: id }
  }
  return { selected: new Set([id]), anchor: id }
}

// ---- formats -----------------------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, '0')
export function hms(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds))
  return `${two(Math.floor(s / 3600))}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`
}

export function formatElapsed(row: TransferRow, now: number): string {
  if (!row.started_at) return '00:00:00 elapsed'
  return `${hms((now - row.started_at) / 1000)} elapsed`
}

/** A running row that has moved no byte for this long shows no speed and no time left. */
export const STALL_MS = 3000

export const isStalled = (row: TransferRow, now: number) =>
  isRunning(row) && row.moved_at !== undefined && now - row.moved_at >= STALL_MS

/** The speed a row shows: its last reported one, or none while it stalls. */
export const shownSpeed = (row: TransferRow, now: number) => (isStalled(row, now) ? 0 : row.speed_bytes_per_sec || 0)

export function formatLeft(row: TransferRow, speed = row.speed_bytes_per_sec || 0): string {
  const total = row.total_bytes || 0
  const done = row.bytes_transferred || 0
  if (!total || done >= total) return '00:00:00 left'
  if (speed <= 0) return '--:--:-- left'
  return `${hms(Math.ceil((total - done) / speed))} left`
}

export function progressPercent(row: TransferRow): number {
  const total = row.total_bytes || 0
  if (!total) return row.is_complete ? 100 : 0
  return Math.max(0, Math.min(100, ((row.bytes_transferred || 0) / total) * 100))
}
export const formatPercent = (row: TransferRow) => `${progressPercent(row).toFixed(1)}%`

export function formatSpeed(bytesPerSec?: number | null): string {
  const v = bytesPerSec || 0
  if (v <= 0) return '0.0 B/s'
  if (v < 1024) return `${Math.floor(v)} B/s`
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KiB/s`
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MiB/s`
  return `${(v / 1024 ** 3).toFixed(2)} GiB/s`
}

/** The status bar's remaining bytes: "empty" for none. */
export function formatQueueBytes(bytes: number): string {
  const v = Math.max(0, bytes)
  if (v === 0) return 'empty'
  if (v < 1024) return `${Math.floor(v)} B`
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KiB`
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MiB`
  return `${(v / 1024 ** 3).toFixed(2)} GiB`
}

export const formatCount = (n: number) => Math.round(n || 0).toLocaleString()

export function formatRowTime(row: TransferRow): string {
  const at = row.completed_at || row.started_at
  if (!at) return '-'
  return new Date(at).toLocaleString(undefined, {
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
    second: '2-digit',
    hour12: true,
  })
}

/** The reason a failed row shows and exports: a cancel also says what it left. */
export const rowReason = (row: TransferRow) =>
  row.error && row.cancel_note ? `${row.error} – ${row.cancel_note}` : row.error || 'Transfer failed'

export const isSkipLike = (error?: string | null) =>
  !!error && (error.startsWith('Ignored') || error.startsWith('Skipped'))

/** Amber when every failed row was only skipped or ignored, else red. */
export function failedTabColour(failed: readonly TransferRow[]): string {
  return failed.length > 0 && failed.every((r) => isSkipLike(r.error)) ? '#d97706' : '#dc2626'
}

// ---- export ------------------------------------------------------------------------------------

export function exportText(tab: DrawerTab, rows: readonly TransferRow[], now: Date): string {
  const lines = [
    `Quillora Transfer Queue Export - Tab: ${tab} - Date: ${now.toISOString()}`,
    '-'.repeat(80),
    'Server | Direction | Local File | Remote File | Size | Priority | Status/Error',
  ]
  for (const r of rows) {
    const status = r.error ? rowReason(r) : r.is_complete ? 'Complete' : 'Queued'
    lines.push(
      [
        r.server_url || DEFAULT_SERVER,
        r.direction,
        r.local_path || '-',
        r.remote_path || '-',
        r.total_bytes || 0,
        r.priority || 'Normal',
        status,
      ].join(' | '),
    )
  }
  return lines.join('\n')
}

export const exportFileName = (tab: DrawerTab, ms: number) => `quillora-${tab}-transfers-${ms}.txt`

// ---- completion --------------------------------------------------------------------------------

export interface CompletionInputs {
  previous: number | null
  current: number
  isCancellingAll: boolean
  isScanning: boolean
  isQueueProcessing: boolean
  removalInProgress: boolean
}

/** The last active row left on its own: no cancel-all, no crawl scanning, not paused, no menu removal. */
export const shouldRunCompletion = (c: CompletionInputs) =>
  (c.previous ?? 0) > 0 &&
  c.current === 0 &&
  !c.isCancellingAll &&
  !c.isScanning &&
  c.isQueueProcessing &&
  !c.removalInProgress

/** How the queue ended, counted over the rows of this run: its own failed and skipped rows. */
export function completionMessage(failedOrSkipped: number): string {
  return failedOrSkipped > 0
    ? `Queue finished – ${failedOrSkipped} failed or skipped`
    : 'All transfers completed successfully!'
}

export const COMPLETION_CHOSEN: Record<CompletionAction, [string, number]> = {
  play_sound: ['Action after queue: Play notification sound', 2500],
  disconnect: ['Action after queue: Disconnect from server', 2500],
  close: ['Action after queue: Close Quillora', 2500],
  nothing: ['Action after queue: Do nothing', 2000],
}

export const COMPLETION_BADGE: Record<Exclude<CompletionAction, 'nothing'>, string> = {
  play_sound: '🔔 Sound on complete',
  disconnect: '🔌 Disconnect on complete',
  close: '🚪 Close on complete',
}

export const FTP_MODE_LABEL = { auto: 'Auto', binary: 'Binary', ascii: 'ASCII' } as const
export const FTP_MODE_HINT = {
  auto: 'Auto-detects ionCube, encoded PHP & binary files as Binary',
  binary: 'Forces Binary TYPE I for all files',
  ascii: 'Forces ASCII TYPE A for all files',
} as const
export const FTP_MODE_TOAST = {
  auto: 'Auto (ionCube & binary files use Binary)',
  binary: 'Binary (TYPE I for all files)',
  ascii: 'ASCII (TYPE A line-ending conversion)',
} as const

/** The lock only for an encrypted session (SFTP or FTPS); plain FTP gets the open mark. */
export function connectionMark(protocol?: string | null): { secure: boolean; title: string } | null {
  if (!protocol) return null
  if (protocol === 'ftp') return { secure: false, title: 'Unencrypted FTP connection' }
  return { secure: true, title: 'Secure SFTP connection active' }
}
