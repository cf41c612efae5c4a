// Two rules of the browser window: which side, session and folder an action on files acts on,
// and when a move (F6) may offer to delete its sources.
import { entriesToDelete } from '@/composables/useFileOperations'
import type { FileEntry } from '@/composables/useBrowserListing'
import type { BatchReport } from '@/composables/transferTypes'

export type PaneName = 'local' | 'remote'

export type ActionTarget =
  { kind: 'local'; folder: string } | { kind: 'remote'; sessionId: string; folder: string; left: boolean }

export interface TargetInputs {
  pane: PaneName
  /** The action comes from the context menu. */
  fromMenu?: boolean
  menuOpen: boolean
  menuPane: PaneName
  /** The session the action names, if any. */
  sessionId?: string | null
  leftSessionId: string | null
  currentSessionId: string | null
  localFolder: string
  leftFolder: string
  rightFolder: string
}

/** Left-pane actions on a left session go to that session in the left folder; others as named. */
export function resolveTarget(t: TargetInputs): ActionTarget | null {
  const isLeft = t.pane === 'local' || (!!t.fromMenu && t.menuOpen && t.menuPane === 'local')
  if (isLeft && t.leftSessionId) return { kind: 'remote', sessionId: t.leftSessionId, folder: t.leftFolder, left: true }
  if (isLeft) return { kind: 'local', folder: t.localFolder }
  const session = t.sessionId || t.currentSessionId
  return session ? { kind: 'remote', sessionId: session, folder: t.rightFolder, left: false } : null
}

export interface MoveOutcome {
  /** A cancel-all was raised at some point while the copy ran. */
  cancelSeen: boolean
  cancellingNow: boolean
  lastCancelAt: number
  notedAt: number
  failedBefore: number
  failedAfter: number
  files: readonly FileEntry[]
  reports: readonly BatchReport[]
  removed: ReadonlySet<string>
}

/** Only when every moved item arrived whole (the rule a cut follows) and nothing was cancelled. */
export function mayOfferSourceDeletion(m: MoveOutcome): boolean {
  if (m.cancelSeen || m.cancellingNow || m.lastCancelAt > m.notedAt || m.failedAfter !== m.failedBefore) return false
  if (!m.files.length || !m.reports.length || m.reports.some((r) => r.cancelled)) return false
  const merged: BatchReport = { cancelled: false, rows: new Map(m.reports.flatMap((r) => [...r.rows])) }
  const deletable = entriesToDelete(m.files, merged, m.removed)
  return m.files.every((f) => deletable.has(f))
}

/** Quick look's previous or next file: the nearest file that way, around the list, past folders. */
export function quickLookStep(rows: readonly { is_dir: boolean }[], current: number, step: 1 | -1): number | null {
  const n = rows.length
  if (!n) return null
  for (let k = 1; k <= n; k++) {
    const i = (((current + step * k) % n) + n) % n
    if (!rows[i].is_dir) return i
  }
  return null
}
