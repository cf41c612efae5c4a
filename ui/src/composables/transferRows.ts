// Transfer ids, the spec a row is made from, and the rows themselves.
import type { TransferDirection, TransferRow } from './useTransferQueue'
import { SKIPPED_FILE_EXISTS } from './useTransferQueue'
import type { SessionEntry } from '@/stores/ssh'

export interface TransferSpec {
  id: string
  name: string
  direction: TransferDirection
  size: number
  /** The local file; for a remote-to-remote copy the source path on the source server. */
  localPath: string
  /** The remote file; for a remote-to-remote copy the destination path. */
  remotePath: string
  /** The remote side; for a remote-to-remote copy the destination session. */
  sessionId: string
  srcSessionId?: string
  serverUrl: string
}

/** Transfer and crawl ids: prefix, clock, up to five random base-36 characters, a counter. */
export function createIdMaker(): (prefix: string) => string {
  let counter = 0
  return (prefix) => `${prefix}-${Date.now()}-${Math.random().toString(36).slice(2, 7)}-${counter++}`
}

/** The label rows are grouped and exported by: "sftp://user@host", with the port unless 21 or 22. */
export function serverLabel(sessions: readonly SessionEntry[], sessionId?: string | null): string {
  const session = sessionId ? sessions.find((s) => s.sessionId === sessionId) : undefined
  if (!session) return 'sftp://remote'
  const port = session.port && session.port !== 22 && session.port !== 21 ? `:${session.port}` : ''
  return `${session.protocol || 'sftp'}://${session.username}@${session.host}${port}`
}

export function makeRow(spec: TransferSpec, kind: 'queued' | 'skipped', extra: Partial<TransferRow> = {}): TransferRow {
  const now = Date.now()
  const row: TransferRow = {
    transfer_id: spec.id,
    file_name: spec.name,
    direction: spec.direction,
    bytes_transferred: 0,
    total_bytes: spec.size,
    speed_bytes_per_sec: 0,
    is_complete: false,
    local_path: spec.localPath,
    remote_path: spec.remotePath,
    session_id: spec.sessionId,
    server_url: spec.serverUrl,
    priority: 'Normal',
    started_at: now,
    status: 'queued',
  }
  if (spec.srcSessionId !== undefined) row.src_session_id = spec.srcSessionId
  if (kind === 'skipped') {
    Object.assign(row, {
      bytes_transferred: spec.size,
      is_complete: true,
      error: SKIPPED_FILE_EXISTS,
      completed_at: now,
      status: 'failed',
    })
  }
  return Object.assign(row, extra)
}

/** A row born ended: ignored items and folders whose crawl or creation failed. */
export function makeEndedRow(spec: TransferSpec, error: string, isDir: boolean): TransferRow {
  return makeRow(spec, 'skipped', { error, is_dir: isDir, bytes_transferred: spec.size })
}

/** The id prefix of a row's kind of transfer. */
export const rowIdPrefix = (row: TransferRow): string =>
  row.src_session_id ? 'r2r' : row.direction === 'download' ? 'dl' : 'ul'
