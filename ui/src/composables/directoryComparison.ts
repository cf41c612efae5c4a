// One folder level of the local side against the same level of the remote side, by name.
import type { CSSProperties } from 'vue'

export type ComparisonStatus =
  'local_only' | 'remote_only' | 'local_newer' | 'remote_newer' | 'size_different' | 'identical'
export type CompareCriteria = 'size_and_time' | 'size_only'

export interface ComparisonRecord {
  status: ComparisonStatus
  counterpartSize?: number
  counterpartModified?: number
}

export interface ComparisonStats {
  identical: number
  localOnly: number
  remoteOnly: number
  sizeDifferent: number
  localNewer: number
  remoteNewer: number
  totalDiffs: number
}

export interface ComparisonResult {
  localMap: Map<string, ComparisonRecord>
  remoteMap: Map<string, ComparisonRecord>
  stats: ComparisonStats
}

interface Comparable {
  name: string
  is_dir: boolean
  size?: number
  modified?: number
}

// Times within this many seconds count as the same (file systems and servers round them).
const TIME_TOLERANCE_S = 2

function statusOf(local: Comparable, remote: Comparable, criteria: CompareCriteria): ComparisonStatus {
  if (local.is_dir && remote.is_dir) return 'identical'
  if (local.is_dir !== remote.is_dir) return 'size_different'
  if ((local.size ?? 0) !== (remote.size ?? 0)) return 'size_different'
  if (criteria === 'size_only') return 'identical'
  const diff = (local.modified ?? 0) - (remote.modified ?? 0)
  if (diff > TIME_TOLERANCE_S) return 'local_newer'
  if (diff < -TIME_TOLERANCE_S) return 'remote_newer'
  return 'identical'
}

const skipped = (name: string) => name === '.' || name === '..'

export function compareListings(
  localFiles: readonly Comparable[],
  remoteFiles: readonly Comparable[],
  criteria: CompareCriteria,
): ComparisonResult {
  const remoteByName = new Map<string, Comparable>()
  for (const r of remoteFiles) if (!skipped(r.name)) remoteByName.set(r.name, r)
  const localByName = new Map<string, Comparable>()
  const localMap = new Map<string, ComparisonRecord>()
  const remoteMap = new Map<string, ComparisonRecord>()
  const stats: ComparisonStats = {
    identical: 0,
    localOnly: 0,
    remoteOnly: 0,
    sizeDifferent: 0,
    localNewer: 0,
    remoteNewer: 0,
    totalDiffs: 0,
  }

  for (const local of localFiles) {
    if (skipped(local.name)) continue
    localByName.set(local.name, local)
    const remote = remoteByName.get(local.name)
    if (!remote) {
      localMap.set(local.name, { status: 'local_only' })
      stats.localOnly++
      continue
    }
    const status = statusOf(local, remote, criteria)
    localMap.set(local.name, { status, counterpartSize: remote.size ?? 0, counterpartModified: remote.modified ?? 0 })
    if (status === 'identical') stats.identical++
    else if (status === 'size_different') stats.sizeDifferent++
    else if (status === 'local_newer') stats.localNewer++
    else stats.remoteNewer++
  }
  for (const remote of remoteFiles) {
    if (skipped(remote.name)) continue
    const local = localByName.get(remote.name)
    if (!local) {
      remoteMap.set(remote.name, { status: 'remote_only' })
      stats.remoteOnly++
      continue
    }
    const status = localMap.get(remote.name)?.status ?? 'identical'
    remoteMap.set(remote.name, { status, counterpartSize: local.size ?? 0, counterpartModified: local.modified ?? 0 })
  }
  stats.totalDiffs = stats.localOnly + stats.remoteOnly + stats.sizeDifferent + stats.localNewer + stats.remoteNewer
  return { localMap, remoteMap, stats }
}

const UPLOAD_STATUSES: ReadonlySet<ComparisonStatus> = new Set(['local_only', 'local_newer', 'size_different'])
const DOWNLOAD_STATUSES: ReadonlySet<ComparisonStatus> = new Set(['remote_only', 'remote_newer', 'size_different'])

/** The entries, in listing order, that a sync in this direction sends. */
export function entriesToSync<E extends { name: string }>(
  entries: readonly E[],
  map: ReadonlyMap<string, ComparisonRecord>,
  direction: 'upload' | 'download',
): E[] {
  const wanted = direction === 'upload' ? UPLOAD_STATUSES : DOWNLOAD_STATUSES
  return entries.filter((e) => {
    const status = map.get(e.name)?.status
    return status !== undefined && wanted.has(status)
  })
}

const tint = (background: string, border: string): CSSProperties => ({ background, borderLeft: `3px solid ${border}` })
const GREEN = tint('rgba(16, 185, 129, 0.08)', '#10b981')
const BLUE = tint('rgba(59, 130, 246, 0.08)', '#3b82f6')
const AMBER = tint('rgba(245, 158, 11, 0.08)', '#f59e0b')
const SLATE = tint('rgba(100, 116, 139, 0.05)', '#64748b')
const ROSE = tint('rgba(239, 68, 68, 0.08)', '#ef4444')

/** The row style of an entry on one side during a comparison; undefined for none. */
export function rowCompareStyle(
  record: ComparisonRecord | undefined,
  pane: 'local' | 'remote',
  totalDiffs: number,
): CSSProperties | undefined {
  if (!record) return undefined
  switch (record.status) {
    case 'local_only':
      return pane === 'local' ? GREEN : undefined
    case 'remote_only':
      return pane === 'remote' ? BLUE : undefined
    case 'local_newer':
      return pane === 'local' ? AMBER : SLATE
    case 'remote_newer':
      return pane === 'remote' ? AMBER : SLATE
    case 'size_different':
      return ROSE
    case 'identical':
      return totalDiffs > 0 ? { opacity: 0.6 } : undefined
  }
}
