// Sending rows of the drawer again: a retry takes a failed row off and starts it anew, a requeue
// takes ended rows back into the active list and sends them under their own ids. A file row goes
// back through the single-file road it came by, a folder row through the folder batch.
import { useSshStore } from '@/stores/ssh'
import { parentFolder } from '@/utils/paths'
import type { FileEntry } from './useBrowserListing'
import type { TransferBatch } from './useConflictResolver'
import type { TransferRow } from './useTransferQueue'
import { rowIdPrefix } from './transferRows'
import type { FileStarters, FolderStarters, PipelineDeps, StartOptions, TransferHelpers } from './transferTypes'

export interface ResendDeps extends PipelineDeps {
  helpers: TransferHelpers
  files: FileStarters
  folders: FolderStarters
}

export function useTransferResend(deps: ResendDeps) {
  const { queue, resolver, listing, helpers, files, folders } = deps
  const { ensureTransferReady, makeId } = helpers
  const ssh = useSshStore()

  /** A folder row goes again through the folder transfer, into the folder it was headed for. */
  async function resendFolder(row: TransferRow): Promise<void> {
    const entry: FileEntry = {
      name: row.file_name,
      path: row.direction === 'download' ? row.remote_path : row.local_path,
      is_dir: true,
      size: 0,
    }
    const batchOptions = { noIgnoreFilter: true }
    if (row.direction === 'download') {
      await folders.startBatchDownload(row.session_id, [entry], parentFolder(row.local_path), batchOptions)
    } else if (row.src_session_id) {
      await folders.startBatchRemoteToRemoteTransfer(
        row.src_session_id,
        row.session_id,
        [entry],
        parentFolder(row.remote_path) || '/',
        batchOptions,
      )
    } else {
      await folders.startBatchUpload(row.session_id, [entry], parentFolder(row.remote_path) || '/', batchOptions)
    }
  }

  async function sendAgain(row: TransferRow, batch: TransferBatch, preEnqueuedTransferId?: string): Promise<void> {
    if (!row.session_id) return
    // The session a reconnect replaced is gone: its rows follow the new one.
    row.session_id = ssh.currentSessionId(row.session_id)
    if (row.src_session_id) row.src_session_id = ssh.currentSessionId(row.src_session_id)
    if (row.is_dir) return resendFolder(row)
    const options: StartOptions = { skipRefresh: true, batch, preEnqueuedTransferId }
    const size = row.total_bytes
    // Any remote-to-remote row, also a copy inside one server, goes back the same road.
    if (row.src_session_id && row.local_path) {
      const entry: FileEntry = { name: row.file_name, path: row.local_path, is_dir: false, size }
      await files.transferRemoteToRemote(row.src_session_id, row.session_id, entry, undefined, {
        ...options,
        exactDestPath: row.remote_path,
      })
    } else if (row.direction === 'download' && row.remote_path) {
      const entry: FileEntry = { name: row.file_name, path: row.remote_path, is_dir: false, size, modified: 0 }
      await files.startDownload(
        row.session_id,
        entry,
        row.local_path ? parentFolder(row.local_path) : undefined,
        options,
      )
    } else if (row.direction === 'upload' && row.local_path) {
      const entry: FileEntry = { name: row.file_name, path: row.local_path, is_dir: false, size }
      const folder = parentFolder(row.remote_path)
      await files.startUpload(row.session_id, entry, folder === undefined ? undefined : folder || '/', options)
    }
  }

  async function refreshPanes() {
    const local = listing.localPath.value
    if (local) {
      listing.invalidateLocalCache(local)
      await listing.fetchLocalDir(local, { force: true })
    }
    const session = listing.currentSessionId.value
    const remote = listing.remotePath.value
    if (session && remote) {
      listing.invalidateRemoteCache(session, remote)
      await listing.fetchRemoteDir(session, remote, { force: true })
    }
  }

  async function retryTransfer(row: TransferRow): Promise<void> {
    queue.removeTransfer(row.transfer_id)
    ensureTransferReady()
    await sendAgain(row, resolver.createBatch())
  }

  async function retryAllFailed(): Promise<void> {
    const rows = [...queue.failedTransfers.value]
    if (!rows.length) return
    queue.removeTransfers(rows.map((row) => row.transfer_id))
    ensureTransferReady()
    const batch = resolver.createBatch()
    await queue.runWithConcurrency(rows, queue.maxSimultaneousTransfers.value, (row) =>
      sendAgain(row, batch).catch((error) => console.error('Failed to retry transfer:', error)),
    )
    await refreshPanes()
  }

  /** Resets file rows into the active list (a cancelled one under a new id); folder rows leave the lists. */
  function takeBack(rows: readonly TransferRow[]) {
    const folderRows = rows.filter((row) => row.is_dir)
    if (folderRows.length) queue.removeTransfers(folderRows.map((row) => row.transfer_id))
    queue.requeueRows(
      rows.filter((row) => !row.is_dir),
      (row) => makeId(rowIdPrefix(row)),
    )
  }

  async function requeueOne(row: TransferRow, batch: TransferBatch): Promise<void> {
    await queue.waitIfQueuePaused()
    await sendAgain(row, batch, row.is_dir ? undefined : row.transfer_id)
  }

  async function requeueTransfer(row: TransferRow): Promise<void> {
    takeBack([row])
    ensureTransferReady()
    try {
      await requeueOne(row, resolver.createBatch())
    } catch (error) {
      console.error('Failed to requeue transfer:', error)
    }
  }

  async function requeueTransfers(rows: readonly TransferRow[]): Promise<void> {
    if (!rows.length) return
    const list = [...rows]
    takeBack(list)
    ensureTransferReady()
    const batch = resolver.createBatch()
    await queue.runWithConcurrency(list, queue.maxSimultaneousTransfers.value || 3, (row) =>
      requeueOne(row, batch).catch((error) => console.error('Failed to execute requeued transfer:', error)),
    )
    await refreshPanes()
  }

  function requeueAll(which: 'failed' | 'successful' | 'all' = 'all'): Promise<void> {
    const failed = queue.failedTransfers.value
    const done = queue.completedTransfers.value
    const rows = which === 'failed' ? failed : which === 'successful' ? done : [...failed, ...done]
    return requeueTransfers(rows)
  }

  return { retryTransfer, retryAllFailed, requeueTransfer, requeueTransfers, requeueAll }
}
